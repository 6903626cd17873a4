// The --version line of the programs (the project's version and the git
// revision of the build), and their answer to --help and --version.
#include <cstdio>
#include <cstring>

#include "command_line.h"

namespace cli {

// In the source the build writes (build_revision.cpp): "" when the build was
// not made from a git checkout.
extern const char kBuildRevision[];

std::string VersionText() {
  std::string text = FLASHWRIGHT_VERSION;
  if (kBuildRevision[0] != '\0') text += std::string(" (git ") + kBuildRevision + ")";
  return text;
}

std::string VersionLine(const char* program) { return std::string(program) + " " + VersionText() + "\n"; }

bool AnswerHelpOrVersion(const std::string& option, const char* program, const std::string& usage) {
  if (option == "help") {
    std::fputs(usage.c_str(), stdout);
    return true;
  }
  if (option == "version") {
    std::fputs(VersionLine(program).c_str(), stdout);
    return true;
  }
  return false;
}

bool AnswerHelpOrVersionArgument(const char* argument, const char* program, const std::string& usage) {
  if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
    return AnswerHelpOrVersion("help", program, usage);
  }
  if (std::strcmp(argument, "--version") == 0) return AnswerHelpOrVersion("version", program, usage);
  return false;
}

}  // namespace cli
