// Maps the simulated handheld's shared state file. Plain POSIX: the simulated
// outside libraries link this without the platform layer.
#include "handheld_state.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>

namespace sim {

namespace {

std::string RootFolder(const char* root) {
  if (root != nullptr && root[0] != '\0') return root;
  return SimDeviceRoot();
}

std::mutex g_lock;

// One mapping per state file, kept for the process. Keyed by device and
// inode, so a file created anew (a fresh device root) gets a fresh mapping.
struct Mapping {
  dev_t device;
  ino_t inode;
  HandheldState* state;
};
// A mapping keeps its file's inode alive, so its number cannot come back for
// another file while the entry exists. Plain storage: nothing to allocate or
// destroy, in a library that may be unloaded. A test process lays out a
// fresh device root for each of several hundred tests.
constexpr size_t kMaxMappings = 4096;
Mapping g_mappings[kMaxMappings];
size_t g_mapping_count = 0;

HandheldState* MapFile(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(HandheldState)) return nullptr;
  for (size_t i = 0; i < g_mapping_count; ++i) {
    if (g_mappings[i].device == st.st_dev && g_mappings[i].inode == st.st_ino) return g_mappings[i].state;
  }
  if (g_mapping_count == kMaxMappings) return nullptr;
  void* address = mmap(nullptr, sizeof(HandheldState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return nullptr;
  auto* state = static_cast<HandheldState*>(address);
  g_mappings[g_mapping_count++] = {st.st_dev, st.st_ino, state};
  return state;
}

}  // namespace

bool SimDeviceRoot(char* out, size_t capacity) {
  const char* env = getenv("FLASHWRIGHT_ROOT");
  int length = 0;
  if (env != nullptr && env[0] != '\0') {
    length = snprintf(out, capacity, "%s", env);
  } else {
    const char* home = getenv("HOME");
    passwd entry{};
    passwd* user = nullptr;
    char strings[1024];
    if (home == nullptr || home[0] == '\0') {
      const bool found = getpwuid_r(getuid(), &entry, strings, sizeof(strings), &user) == 0 && user != nullptr;
      home = found && user->pw_dir != nullptr ? user->pw_dir : "/tmp";
    }
    length = snprintf(out, capacity, "%s/.flashwright", home);
  }
  return length > 0 && static_cast<size_t>(length) < capacity;
}

std::string SimDeviceRoot() {
  char root[4096];
  return SimDeviceRoot(root, sizeof(root)) ? std::string(root) : std::string();
}

HandheldState* MapHandheldState(const char* root) {
  const std::string path = RootFolder(root) + "/" + kHandheldStateFile;
  std::lock_guard<std::mutex> lock(g_lock);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  HandheldState* state = MapFile(fd);
  close(fd);
  if (state == nullptr) return nullptr;
  if (state->magic != kHandheldStateMagic || state->version != kHandheldStateVersion ||
      state->size != sizeof(HandheldState)) {
    return nullptr;
  }
  return state;
}

HandheldState* CreateHandheldState(const char* root) {
  const std::string path = RootFolder(root) + "/" + kHandheldStateFile;
  std::lock_guard<std::mutex> lock(g_lock);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  if (ftruncate(fd, static_cast<off_t>(sizeof(HandheldState))) != 0) {
    close(fd);
    return nullptr;
  }
  HandheldState* state = MapFile(fd);
  close(fd);
  if (state == nullptr) return nullptr;
  // A fresh record: every word zero, then the header.
  std::memset(static_cast<void*>(state), 0, sizeof(HandheldState));
  state->size = sizeof(HandheldState);
  state->version = kHandheldStateVersion;
  state->magic = kHandheldStateMagic;
  return state;
}

void RecordViolation(HandheldState* state, const char* format, ...) {
  if (state == nullptr) return;
  const uint32_t index = state->violations.count.fetch_add(1);
  if (index < kViolationCapacity) {
    ViolationEntry& entry = state->violations.entries[index];
    va_list args;
    va_start(args, format);
    std::vsnprintf(entry.text, sizeof(entry.text), format, args);
    va_end(args);
    entry.ready.store(1, std::memory_order_release);
  }
  NoteChange(state);
}

std::vector<std::string> ViolationTexts(const HandheldState* state) {
  std::vector<std::string> texts;
  if (state == nullptr) return texts;
  const uint32_t count = std::min(state->violations.count.load(), kViolationCapacity);
  for (uint32_t i = 0; i < count; ++i) {
    const ViolationEntry& entry = state->violations.entries[i];
    // A writer that took the slot is still formatting: its text follows.
    while (entry.ready.load(std::memory_order_acquire) == 0) sched_yield();
    texts.emplace_back(entry.text, strnlen(entry.text, sizeof(entry.text)));
  }
  return texts;
}

void WaitWord(const Word& word, uint32_t seen, uint32_t timeout_ms) {
  // A word of a shared mapping: the futex is keyed on the file, so a wake
  // from another process reaches it.
  timespec limit{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000L};
  auto* address = reinterpret_cast<uint32_t*>(const_cast<Word*>(&word));
  (void)syscall(SYS_futex, address, FUTEX_WAIT, seen, &limit, nullptr, 0);
}

void WakeWord(Word& word) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

bool AwaitWarmBoot(HandheldState* state) {
  // How often the wait makes sure that the handheld's process still runs.
  constexpr uint32_t kRestarterCheckMs = 200;
  const uint32_t boot = state->hal.warm_boots.fetch_add(1) + 1;
  NoteChange(state);
  WakeWord(state->hal.warm_boots);
  for (;;) {
    const uint32_t done = state->hal.warm_boots_done.load();
    if (static_cast<int32_t>(done - boot) >= 0) return true;
    const auto restarter = static_cast<pid_t>(state->hal.restarter_pid.load());
    if (restarter == 0 || (kill(restarter, 0) != 0 && errno == ESRCH)) return false;
    WaitWord(state->hal.warm_boots_done, done, kRestarterCheckMs);
  }
}

void StartRestarting(HandheldState* state) {
  state->hal.warm_boots_done.store(state->hal.warm_boots.load());
  state->hal.restarter_pid.store(static_cast<uint32_t>(getpid()));
}

void StopRestarting(HandheldState* state) {
  uint32_t self = static_cast<uint32_t>(getpid());
  (void)state->hal.restarter_pid.compare_exchange_strong(self, 0);
  WakeWord(state->hal.warm_boots_done);
}

void WarmBootsDone(HandheldState* state, uint32_t boots) {
  state->hal.warm_boots_done.store(boots);
  WakeWord(state->hal.warm_boots_done);
}

}  // namespace sim
