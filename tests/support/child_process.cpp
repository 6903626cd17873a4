// Runs the built command-line tools as child processes for the tool tests.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Declared here so that Spawn can pass the test's own environment unchanged to each child.
extern char** environ;

namespace childproc {

namespace {

// Finish calls ReadMore with this while it retries waitpid without blocking, so output is still
// taken from the pipe between checks.
constexpr int kPoll_ms = 2;       // how often a child's exit is looked for
// Bounds the reading after the child is reaped. Any other process that still holds the pipe's
// write end keeps it from closing, and this stops Finish from waiting on it forever.
constexpr int kDrain_ms = 1000;   // for the rest of an ended child's output

// The programs the build puts in <build>/bin.
const char* const kTools[] = {"fwflash", "fwinfo", "fwsample", "fwstatus", "fwsim", "flashwright", "fwreport"};

// Real milliseconds: the children run on the real clock whatever clock the
// test has installed, so their bounds do too.
int64_t RealNowMs() {
  // The steady clock never steps back, so deadlines built here stay valid when compared with later
  // values from this same function.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts `tool` with its standard output and error on the given descriptors,
// and its standard input on in_fd unless that is -1 (then it is ours).
// The child's pid, or -1 (a test failure).
pid_t Spawn(const std::string& tool, const std::vector<std::string>& args, int out_fd, int err_fd, int in_fd = -1) {
  // The string must outlive the posix_spawn call below, because argv holds pointers into it.
  const std::string binary = ToolPath(tool);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 runs in the child. The originals carry O_CLOEXEC and close at exec, while the copies
  // on descriptors 0 to 2 have no such flag and survive.
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << strerror(spawned);
    return -1;
  }
  return pid;
}

// Reads both streams until they close. False if the deadline passed first.
bool Drain(int out_fd, int err_fd, int64_t deadline_ms, ChildResult* result) {
  struct Stream {
    int fd;
    std::string* text;
  } streams[2] = {{out_fd, &result->out}, {err_fd, &result->err}};
  for (;;) {
    pollfd fds[2];
    int n = 0;
    for (const Stream& s : streams) {
      // n counts only streams still open, so fds[i] need not line up with streams[i]. The inner
      // loop below matches them by descriptor for that reason.
      if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
    }
    // Both streams have been closed, so all of the output has been taken.
    if (n == 0) return true;
    const int64_t now = RealNowMs();
    // A timeout (0) and a poll error (negative, EINTR included) both end the drain. The ends still
    // open are closed here, so the caller never has to close them.
    if (now >= deadline_ms || poll(fds, static_cast<nfds_t>(n), static_cast<int>(deadline_ms - now)) <= 0) {
      for (const Stream& s : streams) {
        if (s.fd >= 0) close(s.fd);
      }
      return false;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      for (Stream& s : streams) {
        if (s.fd != fds[i].fd) continue;
        char buffer[4096];
        // Each ready stream gets one read of up to 4096 bytes per round; larger output comes in
        // over several rounds.
        ssize_t got = read(s.fd, buffer, sizeof(buffer));
        if (got > 0) {
          s.text->append(buffer, static_cast<size_t>(got));
        } else {  // end of a pipe, or EIO once a pseudo-terminal's last user is gone
          close(s.fd);
          s.fd = -1;
        }
      }
    }
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ChildResult& result) {
  return out << "exit status " << result.status << "\n--- standard output\n"
             << result.out << "\n--- standard error\n" << result.err;
}

std::string ToolPath(const std::string& tool) {
  for (const char* name : kTools) {
    // The path is built only for a name in kTools.
    if (tool == name) return std::string(FLASHWRIGHT_BIN_DIR) + "/bin/" + name;
  }
  ADD_FAILURE() << "no tool named " << tool;
  // An unknown name is returned as it stands, and posix_spawn then takes it as a path relative to
  // the current folder.
  return tool;
}

namespace {

// An unlinked temporary file holding `text`, positioned at its start; -1 on
// failure (a test failure).
int TextFile(const std::string& text) {
  // mkostemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
  std::string name = (std::filesystem::temp_directory_path() / "fwtool-in-XXXXXX").string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a file for the standard input";
    return -1;
  }
  // Unlinking at once lets the file vanish with its last descriptor, while the open one stays
  // usable.
  unlink(name.c_str());
  // The child's standard input is a copy of this descriptor and shares its offset, so it must be
  // rewound to the start. A short write counts as a failure.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    ADD_FAILURE() << "cannot write the standard input's file";
    close(fd);
    return -1;
  }
  return fd;
}

ChildResult Run(const std::string& tool, const std::vector<std::string>& args, bool on_terminal, int in_fd,
                int deadline_ms, int columns = 0) {
  ChildResult result;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (on_terminal) {
    termios raw{};
    // Raw mode turns off output processing, so "\n" is not turned into "\r\n".
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    // With columns 0, no size is passed. out[0] is the side the test reads, and out[1] is the side
    // the child writes.
    EXPECT_EQ(openpty(&out[0], &out[1], nullptr, &raw, columns > 0 ? &size : nullptr), 0);
    // openpty sets no close-on-exec flag, so it is set here. Without it, other children spawned
    // later would inherit these ends.
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    fcntl(out[1], F_SETFD, FD_CLOEXEC);
  } else {
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  }
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = Spawn(tool, args, out[1], err[1], in_fd);
  // The test's write ends must close. While they are open, the pipe never reaches its end and
  // Drain would wait until the deadline.
  close(out[1]);
  close(err[1]);
  // On a failed start the result keeps status -1 and empty streams.
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  if (!Drain(out[0], err[0], RealNowMs() + deadline_ms, &result)) {
    ADD_FAILURE() << tool << " did not finish within " << deadline_ms << " ms; output so far:\n"
                  << result.out << result.err;
    // A killed child never counts as exited, so status stays -1.
    kill(pid, SIGKILL);
  }
  int wstatus = 0;
  // This blocks until the child has ended and reaps it.
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

}  // namespace

ChildResult RunTool(const std::string& tool, const std::vector<std::string>& args, bool on_terminal, int deadline_ms) {
  return Run(tool, args, on_terminal, -1, deadline_ms);
}

ChildResult RunToolOnTerminal(const std::string& tool, const std::vector<std::string>& args, int columns,
                              int deadline_ms) {
  return Run(tool, args, true, -1, deadline_ms, columns);
}

ChildResult RunToolWithInput(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                             int deadline_ms) {
  const int in_fd = TextFile(input);
  if (in_fd < 0) return {};
  ChildResult result = Run(tool, args, false, in_fd, deadline_ms);
  // The child read its own copy of the file; this closes the test's copy.
  close(in_fd);
  return result;
}

Background::Background(const std::string& tool, const std::vector<std::string>& args, bool hold_input)
    : tool_(tool) {
  int out[2] = {-1, -1};
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  int in[2] = {-1, -1};
  if (hold_input) {
    // Without hold_input, in stays {-1, -1}. Spawn then leaves standard input alone, and in_fd_
    // ends up -1.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  }
  std::string name = (std::filesystem::temp_directory_path() / "fwtool-err-XXXXXX").string();
  err_fd_ = mkostemp(name.data(), O_CLOEXEC);
  EXPECT_GE(err_fd_, 0) << "cannot create a file for the standard error";
  if (err_fd_ >= 0) unlink(name.c_str());
  pid_ = Spawn(tool, args, out[1], err_fd_, in[0]);
  // Closing the test's write end lets the child's exit show as the pipe's end. Closing in[0]
  // leaves the child as the only reader of its input.
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  out_fd_ = out[0];
  in_fd_ = in[1];
}

Background::~Background() {
  // Kill reaps the child through Finish before the descriptors are closed below.
  if (pid_ > 0) Kill();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

void Background::ReadMore(int64_t wait_ms) {
  if (out_fd_ < 0) {
    // With no output left, this only sleeps wait_ms, so callers looping on it still wait instead
    // of spinning.
    poll(nullptr, 0, static_cast<int>(wait_ms));
    return;
  }
  pollfd fd = {out_fd_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(wait_ms)) <= 0) return;
  char buffer[4096];
  const ssize_t got = read(out_fd_, buffer, sizeof(buffer));
  // A read error is treated as the end of output too.
  if (got <= 0) {  // the child has closed its standard output (it has ended)
    close(out_fd_);
    out_fd_ = -1;
    return;
  }
  out_.append(buffer, static_cast<size_t>(got));
  // out_ keeps everything for Finish, and pending_ keeps only the tail not yet returned.
  pending_.append(buffer, static_cast<size_t>(got));
}

void Background::CloseOutput() {
  // After this, ReadMore only sleeps, and Finish keeps just the output read before.
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

bool Background::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = RealNowMs() + timeout_ms;
  for (;;) {
    // Buffered lines come first, even past the deadline or after the end. For example, a pending_
    // of "ab\ncd" gives "ab" and keeps "cd". A last line without "\n" is never returned.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const int64_t now = RealNowMs();
    if (out_fd_ < 0 || now >= deadline) return false;
    ReadMore(deadline - now);
  }
}

bool Background::WaitForLine(const std::string& wanted, int timeout_ms) {
  const int64_t deadline = RealNowMs() + timeout_ms;
  std::string line;
  // The time left is recomputed each round and held at 0 or above. Lines that do not match are
  // dropped from pending_ but stay in out_.
  while (ReadLine(&line, static_cast<int>(std::max<int64_t>(deadline - RealNowMs(), 0)))) {
    if (line == wanted) return true;
  }
  return false;
}

// After Finish, pid_ is -1, so no signal goes to a pid already reaped.
bool Background::Signal(int signal_number) { return pid_ > 0 && kill(pid_, signal_number) == 0; }

bool Background::SendInput(const std::string& text) {
  if (in_fd_ < 0) return false;
  // A child that has ended makes the write fail with EPIPE; the SIGPIPE that
  // comes with it is held back and taken here, so the test lives on.
  sigset_t pipe_set;
  sigset_t previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // This blocks SIGPIPE only in the calling thread, which is the thread the failed write raises it
  // in.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  size_t sent = 0;
  bool whole = true;
  while (sent < text.size()) {
    const ssize_t n = write(in_fd_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also ends the loop, so it cannot spin.
    if (n <= 0) {
      whole = false;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  const timespec now = {0, 0};
  // With a zero timeout, every pending SIGPIPE is taken without waiting, so restoring the mask
  // delivers none.
  while (sigtimedwait(&pipe_set, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return whole;
}

ChildResult Background::Finish(int timeout_ms) {
  ChildResult result;
  if (pid_ <= 0) return result;
  const int64_t deadline = RealNowMs() + timeout_ms;
  int wstatus = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &wstatus, WNOHANG)) == 0 && RealNowMs() < deadline) ReadMore(kPoll_ms);
  if (done == 0) {
    ADD_FAILURE() << tool_ << " did not exit within " << timeout_ms << " ms";
    kill(pid_, SIGKILL);
    waitpid(pid_, &wstatus, 0);
  }
  // A second Finish or Kill now returns an empty result.
  pid_ = -1;
  // The rest of the output: its write end closed with the child.
  const int64_t drained = RealNowMs() + kDrain_ms;
  while (out_fd_ >= 0 && RealNowMs() < drained) ReadMore(kPoll_ms);
  // After the SIGKILL path, done is still 0, so status stays -1.
  if (WIFEXITED(wstatus) && done != 0) result.status = WEXITSTATUS(wstatus);
  result.out = out_;
  // The child's writes moved the shared file offset to the end, so the file is rewound before
  // reading.
  if (err_fd_ >= 0 && lseek(err_fd_, 0, SEEK_SET) == 0) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err_fd_, buffer, sizeof(buffer))) > 0) result.err.append(buffer, static_cast<size_t>(got));
  }
  return result;
}

ChildResult Background::Kill() {
  // Waits up to the guard deadline for the killed child to be reaped.
  Signal(SIGKILL);
  return Finish(kChildDeadline_ms);
}

}  // namespace childproc
