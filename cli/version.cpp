// The --version line of the programs: the project's version and the git
// revision of the build.
#include "command_line.h"

namespace cli {

// In the source the build writes (build_revision.cpp): "" when the build was
// not made from a git checkout.
extern const char kBuildRevision[];

std::string VersionLine(const char* program) {
  std::string line = std::string(program) + " " + FLASHWRIGHT_VERSION;
  if (kBuildRevision[0] != '\0') line += std::string(" (git ") + kBuildRevision + ")";
  return line + "\n";
}

}  // namespace cli
