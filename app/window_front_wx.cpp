// The window front of the Flashwright program: the dialog in its wxWidgets
// window, on the display DISPLAY (or WAYLAND_DISPLAY) names.
#include <wx/app.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trace_log.h"
#include "upgrade_window.h"
#include "window_front.h"

namespace {

// The toolkit, started by the first WindowFrontAvailable that found a
// display, until RunWindowFront is done with it.
bool g_toolkitStarted = false;

bool DisplayNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

bool WindowFrontAvailable() {
  if (g_toolkitStarted) return true;
  if (!DisplayNamed()) return false;
  std::string error;
  g_toolkitStarted = StartWindowToolkit("flashwright", nullptr, &error);
  if (!g_toolkitStarted) {
    TraceMsg(false, ZONE_WARNING, "WindowFrontAvailable - no window: %s\r\n", error.c_str());
    std::fprintf(stderr, "flashwright: %s; using the console\n", error.c_str());
  }
  return g_toolkitStarted;
}

int RunWindowFront(CUpgradeDlg& dialog) {
  if (!WindowFrontAvailable()) return kEndCodeFailure;
  auto* window = new CUpgradeWindow(dialog);
  const int code = window->RunModal();
  // The worker may still be changing the view (a worker that ended the
  // dialog enables the controls afterwards): it is joined, its calls
  // carried out, before the window goes.
  window->JoinWorker(dialog.Worker());
  window->Destroy();
  StopWindowToolkit();
  g_toolkitStarted = false;
  return code;
}
