// fwstatus: sets the status text of a running Flashwright dialog from
// another process, as the handheld's copy-data message does.
//
//   fwstatus TEXT
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"
#include "status_message.h"

namespace {

constexpr int kExitUsage = 64;

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "fwstatus: %s\n", problem);
  std::fprintf(problem != nullptr ? stderr : stdout,
               "Usage: fwstatus TEXT\n"
               "Sends TEXT to the Flashwright dialog running on the device root (FLASHWRIGHT_ROOT,\n"
               "default ~/.flashwright). A text beginning with \"$\" sets the dialog's status text to\n"
               "the rest of the text; one beginning with \"%%\" is accepted and ignored, as is any\n"
               "other text. Example: fwstatus '$Updating, please wait'\n"
               "Exit status: 0 sent, 1 no dialog is running or the text could not be sent\n"
               "(longer than %zu bytes), 64 bad command line.\n",
               kStatusMessageMaxBytes);
  return problem != nullptr ? kExitUsage : 0;
}

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return Usage(nullptr);
  if (argc != 2) return Usage("expected one TEXT argument");
  std::string error;
  if (!PostStatusMessage(plat::Widen(argv[1]), &error)) {
    std::fprintf(stderr, "fwstatus: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
