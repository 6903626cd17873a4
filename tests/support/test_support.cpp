// Helpers shared by the test executables.
#include "test_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

// Any FLASHWRIGHT_ROOT already set is saved first, so the destructor can put back exactly what was
// there, including the case where nothing was set.
TempDeviceRoot::TempDeviceRoot(bool with_folders) {
  if (const char* prev = std::getenv("FLASHWRIGHT_ROOT")) {
    had_previous_root_ = true;
    previous_root_ = prev;
  }
  std::string tmpl = (fs::temp_directory_path() / "fwroot-XXXXXX").string();
  // mkdtemp fills in the six X's in tmpl's own buffer, so path_ is taken from tmpl after the call.
  // A null result is recorded as a failure, but the constructor still goes on.
  char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << "cannot create a temporary device root";
  path_ = tmpl;
  if (with_folders) {
    fs::create_directories(path_ + "/My Documents");
    fs::create_directories(path_ + "/Windows");
  }
  setenv("FLASHWRIGHT_ROOT", path_.c_str(), 1);
}

// The environment is restored before the folder is removed, so FLASHWRIGHT_ROOT never names a
// deleted folder.
TempDeviceRoot::~TempDeviceRoot() {
  if (had_previous_root_) {
    setenv("FLASHWRIGHT_ROOT", previous_root_.c_str(), 1);
  } else {
    unsetenv("FLASHWRIGHT_ROOT");
  }
  std::error_code ec;
  // The error_code overload is used so that a failed removal does not throw out of a destructor.
  fs::remove_all(path_, ec);
}

// This needs the Windows folder, which is made only when the root is built with with_folders. It
// uses the throwing overload of copy_file, so a missing folder or a missing library throws.
void TempDeviceRoot::InstallEventLogLibrary() const {
  fs::copy_file(std::string(FLASHWRIGHT_SIMLIB_DIR) + "/QZTEventLog.dll",
                path_ + "/Windows/QZTEventLog.dll", fs::copy_options::overwrite_existing);
}

struct DebugCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> messages;
};

DebugCapture::DebugCapture() : state_(new State) {
  // The previous sink and its context are saved here and reinstalled by the destructor before
  // state_ is deleted, so no later message can reach a freed State.
  plat::SetDebugSink(&DebugCapture::Sink, this, &previous_sink_, &previous_context_);
}

DebugCapture::~DebugCapture() {
  plat::SetDebugSink(previous_sink_, previous_context_);
  delete state_;
}

// The text is narrowed outside the lock, so the lock is held only for the push.
void DebugCapture::Sink(void* context, const wchar_t* text) {
  auto* self = static_cast<DebugCapture*>(context);
  std::string narrow = plat::Narrow(text);
  std::lock_guard<std::mutex> lock(self->state_->mutex);
  self->state_->messages.push_back(std::move(narrow));
}

// This returns a copy made under the lock, so Text and Count work on a snapshot while Sink may
// still append.
std::vector<std::string> DebugCapture::Messages() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->messages;
}

std::string DebugCapture::Text() const {
  std::string all;
  for (const auto& m : Messages()) all += m;
  return all;
}

bool DebugCapture::Contains(const std::string& needle) const { return Count(needle) > 0; }

// This counts messages, not occurrences: a message that holds the needle twice counts once.
int DebugCapture::Count(const std::string& needle) const {
  int n = 0;
  for (const auto& m : Messages()) {
    if (m.find(needle) != std::string::npos) ++n;
  }
  return n;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->messages.clear();
}

// joined lives on the constructor's stack. The thread touches it only once, to set it, and the
// constructor waits for that, so the reference never outlives it. The participant exists before
// joined is set.
ClockThread::ClockThread(std::function<void()> body) {
  std::atomic<bool> joined{false};
  thread_ = std::thread([this, &joined, body = std::move(body)] {
    plat::ClockParticipant participant;
    joined = true;
    body();
    finished_ = true;
  });
  while (!joined) std::this_thread::yield();
}

ClockThread::~ClockThread() {
  if (thread_.joinable()) Join();
}

// This polls finished_ with plat::SleepMs instead of blocking in join. The join then waits only
// for the participant to be destroyed.
void ClockThread::Join() {
  while (!finished_) plat::SleepMs(10);
  thread_.join();
}

// A file that cannot be opened reads as an empty string, which WaitForProgramStarts counts as zero
// starts.
std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteHostFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool HostFileExists(const std::string& path) { return fs::exists(path); }

// The deadline is checked only after a read, so even a zero timeout reads the record once. Lines
// are counted by '\n', so a line still being written does not count.
std::string WaitForProgramStarts(const std::string& root, size_t count, int timeout_ms) {
  const std::string record = root + "/program-starts.txt";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::string text = ReadHostFile(record);
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (lines >= count || std::chrono::steady_clock::now() >= deadline) {
      // The newline is part of caller, so "session 12\n" does not match a line ending "session
      // 123\n".
      const std::string caller = "session " + std::to_string(getsid(0)) + "\n";
      std::string told;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        line += "\n";
        const size_t at = line.rfind("session ");
        // rfind takes the last "session ", so an argument that contains the word does not cut the
        // line early.
        if (at != std::string::npos) line = line.substr(0, at) + (line.substr(at) == caller ? "caller's session\n" : "own session\n");
        told += line;
      }
      return told;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void InstallProgramStandin(const std::string& root) {
  fs::create_directories(root + "/Windows");
  const fs::path link = root + "/Windows/Flashwright.exe";
  std::error_code ec;
  // Any earlier link is removed first, because create_symlink fails when the link already exists.
  // The error_code ignores a link that is absent.
  fs::remove(link, ec);
  fs::create_symlink(FLASHWRIGHT_STANDIN_PROGRAM, link);
}

}  // namespace testsupport
