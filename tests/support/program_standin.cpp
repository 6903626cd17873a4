// A stand-in for the upgrade utility in tests: it records that it was
// started, with its arguments and its session id, as one line appended to the
// device root's "program-starts.txt".
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("FLASHWRIGHT_ROOT");
  if (root == nullptr) return 1;
  std::string line = "started with " + std::to_string(argc - 1) + " arguments";
  for (int i = 1; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  line += ", session " + std::to_string(getsid(0)) + "\n";
  const std::string record = std::string(root) + "/program-starts.txt";
  const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  // One write: lines of starts that run at the same time never interleave.
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written ? 0 : 1;
}
