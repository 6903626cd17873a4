// The window front of the Flashwright program: the dialog in a window where a
// display is present. A build without a window toolkit has none, and the
// program then uses the console front.
#pragma once

#include "upgrade_dlg.h"

// Whether this build has a window front and a display to show it on.
bool WindowFrontAvailable();

// Runs the dialog in its window until it ends, joining its worker before it
// returns. Returns the code the dialog ended with.
int RunWindowFront(CUpgradeDlg& dialog);
