// Process start-up (the locale that makes "%ls" and wide conversions in the C
// library handle text beyond ASCII, and no death by a closed pipe), the
// process id and the program's own path.
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <clocale>
#include <cstring>

#include "platform_internal.h"

namespace plat {

namespace {

bool LocaleIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

}  // namespace

void InitProcess() {
  // A reader of our output that goes away (fwflash ... | head) must not kill
  // the process in the middle of a flash: the write fails with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  if (std::setlocale(LC_ALL, "") != nullptr && LocaleIsUtf8()) return;
  // The environment names no locale, or one that is not UTF-8: the program's
  // narrow text is UTF-8 whatever the host's settings.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "en_US.UTF-8");
}

namespace {

std::mutex g_program_path_lock;
std::wstring g_program_path_override;

}  // namespace

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

void SetProgramPathOverride(const wchar_t* path) {
  std::lock_guard<std::mutex> lock(g_program_path_lock);
  g_program_path_override = path != nullptr ? path : L"";
}

std::wstring ProgramPath() {
  {
    std::lock_guard<std::mutex> lock(g_program_path_lock);
    if (!g_program_path_override.empty()) return g_program_path_override;
  }
  char host[4096];
  const ssize_t n = ::readlink("/proc/self/exe", host, sizeof(host) - 1);
  if (n <= 0) return {};
  host[n] = '\0';
  std::string path(host);
  const std::string root = DeviceRoot();
  if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    std::string device = path.substr(root.size());
    for (char& c : device) {
      if (c == '/') c = '\\';
    }
    return Widen(device);
  }
  return Widen(path);
}

}  // namespace plat
