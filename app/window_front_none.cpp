// The window front of a build without a window toolkit: there is none.
#include "window_front.h"

bool WindowFrontAvailable() { return false; }

int RunWindowFront(CUpgradeDlg&) { return kEndCodeFailure; }
