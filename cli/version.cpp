// The --version line of the programs: the project's version and the git
// revision of the build.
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

}  // namespace cli
