// fwflash on several ports at once: the children, their progress and the
// summary table.
#include "fwflash_many.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history.h"
#include "json_events.h"
#include "platform.h"

// The parent's environment, copied into each child's environment with its FLASHWRIGHT_ROOT entry
// replaced.
extern char** environ;

namespace fwflash {

namespace {

namespace fs = std::filesystem;

// The child gets this number as --progress-fd, and StartChild places the write end of the progress
// pipe on it before the exec.
constexpr int kEventFd = 3;              // the child's progress descriptor
constexpr uint32_t kRedraw_ms = 100;     // the terminal's lines are redrawn at most this often
constexpr int kBarWidth = 20;
constexpr size_t kDefaultColumns = 80;
// A device path, used only when --logs is empty; RunMany turns it into a host path with
// plat::HostPath.
constexpr const wchar_t kDefaultLogs[] = L"\\My Documents\\fwflash-ports";

// The children, for the signal watcher.
std::mutex g_children_mutex;
// The pids of the started children not yet forgotten, guarded by g_children_mutex.
// ForwardStopSignal signals each one of them.
std::vector<pid_t> g_children;
std::atomic<bool> g_forwarding{false};
// The first stop signal handed on, or 0 until one comes. It is set once by compare-and-exchange.
// StartChild sends it to children started later, and RunMany turns it into the exit status.
std::atomic<int> g_first_signal{0};


// The count passed by the latest ForwardStopSignal, which is the number of stop signals received
// so far.
std::atomic<int> g_signal_count{0};
// Where ForwardStopSignal writes a wake byte. At -1, it prints its own message on stderr instead.
std::atomic<int> g_wake_fd{-1};

}  // namespace

// "/dev/ttyUSB0" -> "ttyUSB0"; a COM link ".../COM2:" -> "COM2".
std::string PortName(const std::string& path) {
  // This takes the last path component, so "/dev/ttyUSB0" gives "ttyUSB0". A path ending in '/'
  // gives an empty name here.
  std::string name = fs::path(path).filename().string();
  // Every ':' is dropped, not only a trailing one, so "COM2:" gives "COM2".
  name.erase(std::remove(name.begin(), name.end(), ':'), name.end());
  // An empty result, for example from "/dev/" or ":", becomes "port", so the log folder always has
  // a name.
  return name.empty() ? "port" : name;
}

namespace {

// A file name for the child: the child's device root is its own, so a
// device path is handed over as the host path it names here.
std::string HostFile(const std::string& file) { return file.empty() ? file : plat::HostPath(file.c_str()); }

// The child's command line. The engine, driver, image, port, progress descriptor and history are
// always passed. Other options go on only when they differ from their defaults, and every file is
// given as a host path.
std::vector<std::string> ChildArgs(const Options& o, const Port& port, const std::string& history) {
  std::vector<std::string> args = {"fwflash", "--engine", o.engine, "--driver", HostFile(o.driver),
                                   "--image", HostFile(o.image), "--port", port.path,
                                   "--progress-fd", std::to_string(kEventFd), "--history-file", history};
  // The name the user typed travels with the host path, so the child's history record and events
  // use it.
  if (!port.given.empty()) args.insert(args.end(), {"--port-name", port.given});
  if (!port.label.empty()) args.insert(args.end(), {"--label", port.label});
  if (o.erase_timeout_s != 0) args.insert(args.end(), {"--erase-timeout", std::to_string(o.erase_timeout_s)});
  if (o.if_changed) args.push_back("--if-changed");
  if (!o.manifest.empty()) args.insert(args.end(), {"--manifest", HostFile(o.manifest)});
  for (const std::string& key : o.trust) args.insert(args.end(), {"--trust", HostFile(key)});
  if (o.require_manifest) args.push_back("--require-manifest");
  if (o.retry > 0) args.insert(args.end(), {"--retry", std::to_string(o.retry)});
  if (o.mode == Mode::kDryRun) args.push_back("--dry-run");
  // --baud is forwarded only when the user gave a nonzero rate, so a defaulted rate is left to the
  // child's own default.
  if (!o.baud_defaulted && o.baud != 0) args.insert(args.end(), {"--baud", std::to_string(o.baud)});
  if (!o.psoc_image.empty()) {
    args.insert(args.end(), {"--psoc-driver", HostFile(o.psoc_driver), "--psoc-image", HostFile(o.psoc_image)});
  }
  if (o.mode == Mode::kCheck) args.push_back("--check");
  return args;
}

}  // namespace

bool StartChild(const std::string& exe, const Options& o, const std::string& history, Port* port,
                std::string* error) {
  std::error_code ec;
  // This creates the port's device root together with its My Documents folder, where the child
  // keeps its log and results.
  fs::create_directories(port->folder + "/My Documents", ec);
  if (ec) {
    *error = "cannot create " + port->folder + ": " + ec.message();
    return false;
  }
  const std::string out_path = port->folder + "/fwflash.out";
  // Everything the child needs is made before the fork: after it, only calls
  // that are safe in a child of a threaded process.
  std::vector<std::string> args = ChildArgs(o, *port, history);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // FLASHWRIGHT_ROOT is put first, and any inherited entry is skipped below. 17 is the length of
  // "FLASHWRIGHT_ROOT=", so only entries with exactly that name are dropped.
  std::vector<std::string> env_text = {"FLASHWRIGHT_ROOT=" + port->folder};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "FLASHWRIGHT_ROOT=", 17) != 0) env_text.push_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Both ends are close-on-exec, so no other child inherits this pipe. The child gets only its
  // write end, and only as descriptor kEventFd.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // The child's stdout and stderr go to this file, truncated on each start. Its stdin reads
  // /dev/null.
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) {
    *error = "cannot create " + out_path + ": " + std::strerror(errno);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (out_fd >= 0) ::close(out_fd);
    if (null_fd >= 0) ::close(null_fd);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group: a Ctrl-C on the terminal reaches the parent
    // alone, which hands it on once.
    ::setpgid(0, 0);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    // When the write end is not already 3, dup2 makes a copy at 3 that does not carry
    // close-on-exec, so it survives the execve.
    if (pipe_fds[1] == kEventFd) {
      ::fcntl(kEventFd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else {
      ::dup2(pipe_fds[1], kEventFd);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(out_fd);
  ::close(null_fd);
  // The parent has already closed its write end, so the read end reports end-of-file once the
  // child closes descriptor 3. On a fork failure, the read end is closed here as well.
  if (pid < 0) {
    ::close(pipe_fds[0]);
    *error = std::string("cannot start a process: ") + std::strerror(errno);
    return false;
  }
  port->pid = pid;
  port->fd = pipe_fds[0];
  // The pid is added under the lock that ForwardStopSignal holds while it signals, so a signal
  // arriving now either finds the pid in the list or has already set g_first_signal.
  std::lock_guard<std::mutex> lock(g_children_mutex);
  g_children.push_back(pid);
  // A signal that came while the children were being started reaches this one too.
  if (const int signo = g_first_signal.load(); signo != 0) ::kill(pid, signo);
  return true;
}

namespace {

// One progress event from a child: "KIND\tTEXT"; with --json, handed on as
// a JSON event of the port.
void OnEvent(Port* port, const std::string& event, cli::JsonEvents* json) {
  // The kind is the text up to the first tab. With no tab, the whole event is the kind and the
  // text is empty.
  const size_t tab = event.find('\t');
  const std::string kind = event.substr(0, tab);
  const std::string text = tab == std::string::npos ? "" : event.substr(tab + 1);
  if (kind == "line") {
    port->line = text;
    port->bar_newer = false;
    if (json != nullptr) json->Phase(text);
  } else if (kind == "bar") {
    // DONE TOTAL RATE LEFT_MS
    std::vector<std::string> fields;
    // The text is split at every tab. "40\t200\t" gives "40", "200" and "", and resize(4) then
    // adds one more empty field.
    for (size_t at = 0;;) {
      const size_t next = text.find('\t', at);
      fields.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    fields.resize(4);
    // A JSON progress event goes out only when the whole percent changes. With a total of 200,
    // done 40 and 41 both give 20%, so only 42 (21%) emits again.
    const int percent_before = port->total > 0 ? port->done * 100 / port->total : -1;
    port->done = std::atoi(fields[0].c_str());
    port->total = std::atoi(fields[1].c_str());
    port->rate = std::strtoull(fields[2].c_str(), nullptr, 10);
    // An empty fourth field means the time left is not known yet. -1 hides it in PortLine.
    port->left_ms = fields[3].empty() ? -1 : std::strtoll(fields[3].c_str(), nullptr, 10);
    port->bar_newer = true;
    const int percent = port->total > 0 ? port->done * 100 / port->total : -1;
    if (json != nullptr && percent != percent_before) json->Progress(port->done, port->total, port->rate, port->left_ms);
  } else if (kind == "record") {
    if (json != nullptr) json->ResultLine(text);
  } else if (kind == "action") {
    port->action = text;
  } else if (kind == "engine") {
    port->engine = text;
  } else if (kind == "version") {
    port->version = text;
  } else if (kind == "summary") {
    port->summary = text;
  } else if (kind == "reflash") {
    port->reflash = true;
  } else if (kind == "time") {
    port->time_ms = text;
  }
}

}  // namespace

// Each call makes one read of at most 4096 bytes. EINTR and EAGAIN count as still open, while
// end-of-file and other errors count as ended. A trailing partial event is kept in port->pending
// for the next read.
bool ReadEvents(Port* port, std::vector<std::string>* lines, cli::JsonEvents* json) {
  char buffer[4096];
  const ssize_t n = ::read(port->fd, buffer, sizeof(buffer));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  port->pending.append(buffer, static_cast<size_t>(n));
  for (size_t end = port->pending.find('\n'); end != std::string::npos; end = port->pending.find('\n')) {
    const std::string event = port->pending.substr(0, end);
    port->pending.erase(0, end + 1);
    OnEvent(port, event, json);
    // Only "line" events are returned. Their text follows the five-character "line\t" prefix.
    if (event.rfind("line\t", 0) == 0) lines->push_back(event.substr(5));
  }
  return true;
}

namespace {

std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// Columns of the terminal on standard output; a line longer would wrap and
// throw the redrawing off.
size_t TerminalColumns() {
  winsize size{};
  // If the ioctl fails (standard output is not a terminal) or reports a width of 1 or less,
  // kDefaultColumns is used.
  return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : kDefaultColumns;
}

// The port's line on a terminal.
std::string PortLine(const Port& p, size_t name_width) {
  std::string state = p.line;
  // The bar replaces the text line only while the latest event was a bar with a known total. A
  // later "line" event clears bar_newer.
  if (p.bar_newer && p.total > 0) {
    const int percent = std::clamp(p.done * 100 / p.total, 0, 100);
    // At 45%, this gives 45 * 20 / 100 = 9 '#' followed by 11 '.'.
    const int filled = percent * kBarWidth / 100;
    state = "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '.') +
            "] " + std::to_string(percent) + "%  block " + std::to_string(p.done) + " of " + std::to_string(p.total);
    if (p.left_ms >= 0) state += "  " + MinutesSeconds(p.left_ms) + " left";
  }
  // A closed pipe with a status means the child has been reaped. A port that failed to start also
  // has fd -1 and status 1, so it shows "FAILED:".
  if (p.fd < 0 && p.status >= 0) state = p.status == 0 ? "done: " + state : "FAILED: " + state;
  std::string line = Pad(p.name, name_width + 2) + Pad(p.engine, 6) + state;
  // One column is left free so the line never reaches the terminal's last column and wraps.
  const size_t columns = TerminalColumns() - 1;
  if (line.size() > columns) line.resize(columns);
  return line;
}

void Redraw(const std::vector<Port>& ports, size_t name_width, bool first) {
  // Except on the first draw, the cursor moves up one line per port so the table is overwritten in
  // place. \033[K clears what is left of each old line.
  if (!first) std::printf("\033[%zuA", ports.size());
  for (const Port& p : ports) std::printf("\r%s\033[K\n", PortLine(p, name_width).c_str());
  std::fflush(stdout);
}

}  // namespace

// A dry run's action takes precedence over the summary. Any nonzero status adds the exit code, as
// in "failed (exit 3)".
std::string ResultText(const Port& p) {
  if (!p.action.empty()) return p.status == 0 ? p.action : p.action + " (exit " + std::to_string(p.status) + ")";
  if (p.status == 0) return p.summary.empty() ? "success" : p.summary;
  const std::string why = p.summary.empty() ? "failed" : p.summary;
  return why + " (exit " + std::to_string(p.status) + ")";
}

namespace {

void PrintSummary(FILE* out, const std::vector<Port>& ports, const std::string& logs, bool recorded) {
  std::vector<std::vector<std::string>> rows = {{"PORT", "ENGINE", "RESULT", "TIME", "FIRMWARE VERSION"}};
  for (const Port& p : ports) {
    char time_text[32] = "-";
    // time_ms holds milliseconds as text. "12345" is shown as "12.3 s", and a port with no time
    // shows "-".
    if (!p.time_ms.empty()) std::snprintf(time_text, sizeof(time_text), "%.1f s", std::atof(p.time_ms.c_str()) / 1000.0);
    rows.push_back({p.name, p.engine.empty() ? "-" : p.engine, ResultText(p), time_text,
                    p.version.empty() ? "-" : p.version});
  }
  // Each column is as wide as its longest cell. Every column but the last is padded to that width
  // plus two spaces.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::fprintf(out, "\n");
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += i + 1 < row.size() ? Pad(row[i], widths[i] + 2) : row[i];
    std::fprintf(out, "%s\n", line.c_str());
  }
  std::fprintf(out, "Logs: %s/<port>/ (My Documents/flwright.log, My Documents/KPXResults.xml, fwflash.out)\n",
               logs.c_str());
  // The history line is printed only when the caller says a history was recorded; RunMany passes
  // true in flash mode only.
  if (recorded) std::fprintf(out, "History: %s/%s\n", logs.c_str(), kHistoryFileName);
  std::fflush(out);
}

}  // namespace

std::string MinutesSeconds(int64_t ms) {
  // This rounds up to the whole second: 61001 ms becomes 62 s, shown as "1:02", and 0 ms shows as
  // "0:00".
  const int64_t seconds = (ms + 999) / 1000;
  char text[32];
  std::snprintf(text, sizeof(text), "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

int ExitStatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child killed by a signal reports 128 plus the signal number, the way shells do, so SIGKILL
  // (9) gives 137. Any other wait status gives 1.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

void ForgetChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  // Every entry equal to pid is removed.
  g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

void SetForwardingStopSignals(bool on, int wake_fd) {
  g_wake_fd.store(wake_fd);
  g_forwarding.store(on);
}

int StopSignalCount() { return g_signal_count.load(); }

int FirstStopSignal() { return g_first_signal.load(); }

bool ForwardingStopSignals() { return g_forwarding.load(); }

// Only the first signal is kept as g_first_signal, while the count is always updated. Every
// registered child gets the signal, and under the lock, so StartChild cannot add a pid in between.
void ForwardStopSignal(int signo, int count) {
  int expected = 0;
  g_first_signal.compare_exchange_strong(expected, signo);
  g_signal_count.store(count);
  {
    std::lock_guard<std::mutex> lock(g_children_mutex);
    for (pid_t pid : g_children) ::kill(pid, signo);
  }
  // With a wake descriptor, one byte is written and nothing is printed. Without one, the message
  // below depends on whether this is the first signal.
  if (const int fd = g_wake_fd.load(); fd >= 0) {
    // The station tells its own story of the stop.
    const char byte = 1;
    // The write's result is ignored.
    if (::write(fd, &byte, 1) < 0) {
    }
    return;
  }
  std::fprintf(stderr,
               count == 1 ? "\nfwflash: interrupted (%s); every port stops once the exchange on its line is complete. "
                            "Interrupt again to end them at once.\n"
                          : "\nfwflash: interrupted again (%s); every port ends at once.\n",
               strsignal(signo));
  std::fflush(stderr);
}

namespace {

// The ports of the batch, each named for its log folder (a name taken twice
// gets its place in the list); *name_width: the longest name's width.
std::vector<Port> BatchPorts(const Options& o, const std::string& logs, size_t* name_width) {
  // A name that repeats an earlier one gets a suffix of its 1-based position in the list. Two
  // "/dev/ttyUSB0" entries become "ttyUSB0" and "ttyUSB0-2".
  std::vector<Port> ports;
  for (const std::string& path : o.ports) {
    Port p;
    p.path = path;
    // Port names pair with ports by position. When fewer names are given, the remaining ports keep
    // given as "".
    if (ports.size() < o.port_names.size()) p.given = o.port_names[ports.size()];
    p.name = PortName(path);
    for (const Port& other : ports) {
      if (other.name == p.name) p.name += "-" + std::to_string(ports.size() + 1);
    }
    p.folder = logs + "/" + p.name;
    // With automatic detection, the engine column shows "?" until the child reports an "engine"
    // event.
    p.engine = o.engine == kEngineAuto ? "?" : o.engine;
    p.line = "starting";
    *name_width = std::max(*name_width, p.name.size());
    ports.push_back(std::move(p));
  }
  return ports;
}

// Every port's log folder is made, and found writable, before any engine
// is touched: a --logs that cannot hold them is named, and nothing runs.
bool MakeLogFolders(const std::vector<Port>& ports) {
  std::error_code ec;
  for (const Port& p : ports) {
    const std::string folder = p.folder + "/My Documents";
    fs::create_directories(folder, ec);
    // A folder that exists but cannot be written to fails here too, with access's errno as the
    // reason.
    if (!ec && ::access(folder.c_str(), W_OK) != 0) ec.assign(errno, std::generic_category());
    if (ec) {
      std::fprintf(stderr, "fwflash: --logs: cannot make the log folder %s (%s); no engine was touched\n",
                   folder.c_str(), ec.message().c_str());
      return false;
    }
  }
  return true;
}

// Reads every child's events until each has ended, showing them as lines
// or, on a terminal, as the table redrawn.
void WatchChildren(std::vector<Port>& ports, const std::vector<std::unique_ptr<cli::JsonEvents>>& events, FILE* human,
                   bool terminal, size_t name_width) {
  // Each pass polls only the ports whose pipes are still open. The loop ends when none are left.
  // The poll timeout lets a pending redraw happen within about kRedraw_ms, even when no more
  // events come.
  uint64_t last_draw_ms = 0;
  bool changed = false;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Port*> owners;
    std::vector<cli::JsonEvents*> owner_events;
    for (size_t i = 0; i < ports.size(); ++i) {
      if (ports[i].fd < 0) continue;
      fds.push_back({ports[i].fd, POLLIN, 0});
      owners.push_back(&ports[i]);
      owner_events.push_back(events[i].get());
    }
    if (fds.empty()) break;
    // If poll fails, for example when interrupted by a stop signal, ready is not positive. No port
    // is read, and the loop builds its set again.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kRedraw_ms));
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Port* p = owners[i];
      std::vector<std::string> lines;
      const bool open = ReadEvents(p, &lines, owner_events[i]);
      changed = true;
      if (!terminal) {
        for (const std::string& l : lines) std::fprintf(human, "%s: %s\n", p->name.c_str(), l.c_str());
        std::fflush(human);
      }
      if (!open) {
        ::close(p->fd);
        p->fd = -1;
        int wait_status = 0;
        // The child is reaped only after its pipe has ended. waitpid is retried when a signal
        // interrupts it.
        while (::waitpid(p->pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        p->status = ExitStatusOf(wait_status);
        if (!terminal) {
          std::fprintf(human, "%s: %s\n", p->name.c_str(), ResultText(*p).c_str());
          std::fflush(human);
        }
      }
    }
    // Redraws are throttled to one per kRedraw_ms and happen only after something has changed.
    if (terminal && changed && plat::NowMs() - last_draw_ms >= kRedraw_ms) {
      Redraw(ports, name_width, false);
      last_draw_ms = plat::NowMs();
      changed = false;
    }
  }
}

// The batch's exit status: 0 when every port succeeded.
int BatchStatus(const Options& o, const std::vector<Port>& ports) {
  // In a dry run, any port reporting kExitBoardNotSupported makes that the batch's status.
  // Otherwise, any nonzero port status gives kExitFailure.
  if (o.mode == Mode::kDryRun) {
    // A refusal outweighs every other verdict of a dry run.
    for (const Port& p : ports) {
      if (p.status == kExitBoardNotSupported) return kExitBoardNotSupported;
    }
  }
  for (const Port& p : ports) {
    if (p.status != 0) return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

int RunMany(const Options& o, const char* argv0) {
  // A given --logs is made absolute, so the folders and history paths passed to the children do
  // not depend on a working directory.
  const std::string logs = o.logs.empty() ? plat::HostPath(kDefaultLogs) : fs::absolute(o.logs).string();
  std::error_code ec;
  // The children run the same executable as this process, read from /proc/self/exe. If that link
  // cannot be read, argv0 is used instead.
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) exe = argv0;

  // Names take at least 4 columns in the terminal lines.
  size_t name_width = 4;
  std::vector<Port> ports = BatchPorts(o, logs, &name_width);
  if (!MakeLogFolders(ports)) return kExitFailure;
  // With --json, standard output carries the events alone.
  FILE* human = o.json ? stderr : stdout;
  std::fprintf(human, "%s %zu engines at once (%s); logs in %s/<port>/\n",
               o.mode == Mode::kDryRun ? "Looking at" : "Flashing", ports.size(),
               o.mode == Mode::kCheck ? "check only" : o.mode == Mode::kDryRun ? "dry run, nothing erased"
                                       : o.engine == kEngineAuto              ? "engines identified"
                                                                              : o.engine.c_str(),
               logs.c_str());
  std::fflush(human);
  // One history for the batch, beside the ports' folders.
  const std::string history = logs + "/" + kHistoryFileName;
  std::vector<std::unique_ptr<cli::JsonEvents>> events;
  // Events name each port as the user did, as its history record does.
  for (const Port& p : ports) {
    // There is one JSON writer per port, or null without --json. Each writer names the port as the
    // user did, falling back to its path.
    events.push_back(o.json ? std::make_unique<cli::JsonEvents>(stdout, p.given.empty() ? p.path : p.given) : nullptr);
  }

  // Forwarding is switched on before the first child starts, so a signal during startup reaches
  // the children already running and, through g_first_signal, those started later. A wake
  // descriptor of -1 makes ForwardStopSignal print the message itself.
  SetForwardingStopSignals(true, -1);
  for (size_t i = 0; i < ports.size(); ++i) {
    Port& p = ports[i];
    if (events[i]) events[i]->Start("fwflash", o.engine, p.given.empty() ? p.path : p.given, o.baud, o.image);
    std::string error;
    // A port that fails to start keeps fd -1 and gets status 1, so the watcher skips it and the
    // table and exit status count it as failed.
    if (!StartChild(exe, o, history, &p, &error)) {
      p.line = error;
      p.summary = "not started";
      p.status = 1;
      std::fprintf(stderr, "fwflash: %s: %s\n", p.name.c_str(), error.c_str());
    }
  }

  // The table is redrawn in place only on a console and without --json. Otherwise, each line is
  // printed prefixed with its port's name.
  const bool terminal = !o.json && plat::IsConsole(stdout);
  if (terminal) Redraw(ports, name_width, true);
  WatchChildren(ports, events, human, terminal, name_width);
  // A final draw shows every port's ended state, which the throttle may have left out.
  if (terminal) Redraw(ports, name_width, false);
  SetForwardingStopSignals(false, -1);

  PrintSummary(human, ports, logs, o.mode == Mode::kFlash);
  // A stop signal outweighs every port's result: SIGINT (2) gives 130.
  if (const int signo = g_first_signal.load(); signo != 0) return 128 + signo;
  return BatchStatus(o, ports);
}

}  // namespace fwflash
