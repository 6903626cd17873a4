// fwwindow-demo: the Flashwright dialog window flashing a simulated engine,
// driven by the demonstration logic until the program's own logic drives it.
//
//   fwwindow-demo [--image-kib N] [--pace BAUD] [--auto] [--hold-at PERCENT]
#include <wx/app.h>
#include <wx/msgdlg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform.h"
#include "upgrade_window.h"
#include "window_demo.h"

namespace {

// Returned for a bad command line; --help returns 0 instead.
constexpr int kExitUsage = 64;

// With a problem, prints the problem and then the usage to stderr and returns 64; with nullptr
// (--help), prints the usage to stdout and returns 0.
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "fwwindow-demo: %s\n", problem);
  std::fprintf(problem != nullptr ? stderr : stdout,
               "Usage: fwwindow-demo [--image-kib N] [--pace BAUD] [--auto] [--hold-at PERCENT]\n"
               "Shows the Flashwright dialog for a simulated QA71 engine; Start flashes a sample\n"
               "firmware of N KiB (default 64) into it, paced at BAUD (default: unpaced). The files\n"
               "go to the device root's \"My Documents\" (FLASHWRIGHT_ROOT, default ~/.flashwright).\n"
               "  --auto            press Start at once, answer OK to the caution box and No to the\n"
               "                    warm-boot question (the dialog then ends)\n"
               "  --hold-at PERCENT when the bar first reaches PERCENT, print \"holding\" and hold\n"
               "                    the worker for 5 seconds (for a screenshot)\n"
               "Exit status: the dialog's end code (5 after a declined warm boot, 2 closed), 1 the\n"
               "sample files could not be written or the display could not be opened, 64 bad\n"
               "command line.\n");
  return problem != nullptr ? kExitUsage : 0;
}

// Command-line settings, handed to DemoApp::OnInit through g_options; a holdAt of -1 means no hold
// and a pace of 0 means unpaced.
struct DemoOptions {
  unsigned long imageKib = 64;
  unsigned long pace = 0;
  bool automatic = false;
  long holdAt = -1;
};

// Accepts only text whose first character is a digit, so signs, blanks and empty text are refused.
// The whole text must be consumed and the value must not exceed max; "12x" and "-1" both fail. On
// overflow strtoul yields ULONG_MAX, which is above every max used here.
bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  if (text == nullptr || *text < '0' || *text > '9') return false;
  *value = std::strtoul(text, &end, 10);
  return *end == '\0' && *value <= max;
}

// Filled by main before the toolkit starts and read by OnInit; g_exitCode carries the dialog's end
// code back to main.
DemoOptions g_options;
int g_exitCode = 0;

class DemoApp final : public wxApp {
 public:
  bool OnInit() override {
    DemoSettings settings;
    const std::string folder = plat::HostPath("\\My Documents");
    std::error_code ec;
    // Errors from create_directories are ignored through ec; a folder that cannot be made shows up
    // when PrepareDemoFiles fails.
    std::filesystem::create_directories(folder, ec);
    if (!PrepareDemoFiles(folder, static_cast<uint32_t>(g_options.imageKib), &settings)) {
      std::fprintf(stderr, "fwwindow-demo: cannot write the sample files into %s\n", folder.c_str());
      g_exitCode = 1;
      return false;
    }
    // These are set after PrepareDemoFiles, so they take precedence over anything it put into the
    // same fields.
    settings.editText = L"\\My Documents\\demo.bin";
    settings.engineConfig.flash_size = 1024 * 1024;
    settings.engineConfig.pace_baud = static_cast<uint32_t>(g_options.pace);
    if (g_options.holdAt >= 0) {
      // The lambda keeps its own held flag, so it sleeps at most once, on the first position at or
      // past holdAt; the sleep blocks whichever thread reports progress.
      settings.onProgress = [held = false](int position) mutable {
        if (held || position < g_options.holdAt) return;
        held = true;
        std::printf("holding\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(5));
      };
    }
    CDemoDialogLogic logic(settings);
    // The window lives on the heap and is ended with Destroy, not delete.
    auto* window = new CUpgradeWindow(logic);
    if (g_options.automatic) {
      // Under --auto every message box is answered without a person: boxes with Yes/No buttons get
      // No, every other box gets OK.
      window->SetMessageBoxStandIn([](wxMessageDialog& box) -> int {
        return (box.GetMessageDialogStyle() & wxYES_NO) != 0 ? wxID_NO : wxID_OK;
      });
      // CallAfter defers the Start click until the event loop runs, that is, after RunModal has
      // begun.
      window->CallAfter([window] { window->Click(IDC_BUTTON_START); });
    }
    g_exitCode = window->RunModal();
    // Waits for the upgrade worker before the window goes; logic is a local and ends when OnInit
    // returns, so the worker must not outlive it.
    window->JoinWorker(logic.Worker());
    window->Destroy();
    // Returning false from OnInit makes wxWidgets skip the main loop and end the program.
    return false;  // the dialog was the program
  }
};

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  // Arguments are read left to right; an option given without its value falls through to the last
  // branch and is reported as an unknown argument.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    unsigned long value = 0;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return Usage(nullptr);
    if (std::strcmp(arg, "--auto") == 0) {
      g_options.automatic = true;
    } else if (std::strcmp(arg, "--image-kib") == 0 && i + 1 < argc) {
      // A value of 0 is refused here because ParseNumber itself accepts 0.
      if (!ParseNumber(argv[++i], 900, &value) || value == 0) return Usage("--image-kib takes 1 to 900");
      g_options.imageKib = value;
    } else if (std::strcmp(arg, "--pace") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 4000000, &value)) return Usage("--pace takes a baud rate");
      g_options.pace = value;
    } else if (std::strcmp(arg, "--hold-at") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 100, &value)) return Usage("--hold-at takes 0 to 100");
      g_options.holdAt = static_cast<long>(value);
    } else {
      return Usage((std::string("unknown argument ") + arg).c_str());
    }
  }
  // Returns 1 when StartWindowToolkit fails; otherwise the exit status is the end code that OnInit
  // stored.
  if (!StartWindowToolkit("fwwindow-demo", new DemoApp)) return 1;
  StopWindowToolkit();
  return g_exitCode;
}
