// fwflash --station: the watch, the units' children, the board, the stop.
#include "fwflash_station.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fwflash_many.h"
#include "fwflash_ports.h"
#include "history.h"
#include "history_print.h"
#include "platform.h"
#include "port_watch.h"
#include "station_board.h"

namespace fwflash {

namespace {

namespace fs = std::filesystem;

// The default log folder, turned into a host path by plat::HostPath.
constexpr const wchar_t kDefaultLogs[] = L"\\My Documents\\fwflash-ports";
constexpr int kBoardTick_ms = 250;  // the time left is redrawn this often while an engine is flashed

// The station's whole state, read and changed only by the single loop in RunStation and the
// handlers it calls.
struct Station {
  const Options* options = nullptr;
  std::string exe;
  std::string logs;
  std::string history;
  std::unique_ptr<PortWatch> watch;
  std::unique_ptr<StationBoard> board;
  std::vector<StationPort> ports;
  std::deque<size_t> asking;  // ports waiting for their label, in the order they were plugged in
  std::string input;          // typed text not yet a whole line
  bool input_open = true;
  int units_done = 0;
  int failed = 0;
  bool stopping = false;
  int signals_seen = 0;
  // The wake pipe: its write end receives forwarded stop signals, and its read end is polled.
  int wake[2] = {-1, -1};
};

// OnPlugged and OnInput call TakeLabels before its definition.
void TakeLabels(Station& s);

// An unknown name is appended as a new port; since appending can move the vector's elements,
// callers take their reference from the returned index.
size_t FindPort(Station& s, const std::string& name) {
  for (size_t i = 0; i < s.ports.size(); ++i) {
    if (s.ports[i].port.name == name) return i;
  }
  StationPort p;
  p.port.name = name;
  s.ports.push_back(std::move(p));
  return s.ports.size() - 1;
}

// Only the first unit in the queue is asked; the next is prompted once it has its label or leaves.
void Prompt(Station& s) {
  if (s.asking.empty()) return;
  s.board->Note(s.ports, "Label of the unit on " + s.ports[s.asking.front()].port.name +
                             " (type or scan it, then Enter):");
}

// The Port is reset while its name, path and label are kept, so nothing from the last unit's run
// carries over to the new one.
void StartUnit(Station& s, StationPort& p) {
  Port& c = p.port;
  const std::string label = c.label;
  const std::string name = c.name;
  const std::string path = c.path;
  c = Port{};
  c.name = name;
  c.path = path;
  c.label = label;
  c.folder = s.logs + "/" + name;
  c.engine = s.options->engine == kEngineAuto ? "?" : s.options->engine;
  c.line = "starting";
  std::string error;
  // A child that cannot be started counts as a unit done and failed, just as a failed flash does.
  if (!StartChild(s.exe, *s.options, s.history, &c, &error)) {
    c.summary = "not started: " + error;
    c.status = 1;
    p.state = UnitState::kFail;
    ++s.failed;
    ++s.units_done;
  } else {
    p.state = UnitState::kFlashing;
  }
  s.board->Changed(s.ports, p);
}

void OnPlugged(Station& s, const PortEvent& e) {
  if (e.kind != PortEvent::Kind::kAdded) return;
  StationPort& p = s.ports[FindPort(s, e.name)];
  // A second "added" event for a port already plugged is ignored.
  if (p.plugged) return;
  p.plugged = true;
  p.plugged_ms = plat::NowMs();
  p.port.path = e.path;
  p.adapter = !e.serial.empty() ? e.serial : AdapterSerial(e.path);
  // A unit still being flashed from before its unplugging is not started twice.
  if (p.state == UnitState::kFlashing || s.stopping) return;
  p.port.label.clear();
  if (s.options->ask_label && s.input_open) {
    p.state = UnitState::kLabel;
    s.board->Changed(s.ports, p);
    // The index comes from the element's position in ports; the prompt is shown only when this
    // unit is the first in the queue, and TakeLabels uses any line already typed ahead.
    s.asking.push_back(static_cast<size_t>(&p - s.ports.data()));
    if (s.asking.size() == 1) Prompt(s);
    TakeLabels(s);
    return;
  }
  StartUnit(s, p);
}

void OnUnplugged(Station& s, const PortEvent& e) {
  StationPort& p = s.ports[FindPort(s, e.name)];
  p.plugged = false;
  const size_t index = static_cast<size_t>(&p - s.ports.data());
  for (auto it = s.asking.begin(); it != s.asking.end(); ++it) {
    if (*it != index) continue;
    const bool first = it == s.asking.begin();
    s.asking.erase(it);
    // If the unit leaving was being asked, the prompt moves on to the next one.
    if (first) Prompt(s);
    break;
  }
  if (p.state == UnitState::kFlashing) return;  // its child tells how the flash ended
  // A finished unit's result is kept in last for the board before it goes back to waiting.
  if (p.state == UnitState::kPass || p.state == UnitState::kFail) p.last = StateText(p);
  p.state = UnitState::kWaiting;
  s.board->Changed(s.ports, p);
}

// Text typed or scanned: the labels of the units asking.
void OnInput(Station& s) {
  char buffer[512];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
  // An interrupted read is simply tried again when poll next reports input.
  if (n < 0 && errno == EINTR) return;
  // End of input or a read error closes input for good: lines already typed are used first, then
  // every unit still asking is started without a label.
  if (n <= 0) {
    s.input_open = false;
    TakeLabels(s);
    if (!s.asking.empty()) s.board->Note(s.ports, "fwflash: standard input ended; units are flashed without a label");
    while (!s.asking.empty()) {
      StationPort& p = s.ports[s.asking.front()];
      s.asking.pop_front();
      StartUnit(s, p);
    }
    return;
  }
  s.input.append(buffer, static_cast<size_t>(n));
  TakeLabels(s);
}

// Each whole line typed goes to the first unit asking, in the order they
// were plugged in.
void TakeLabels(Station& s) {
  // Each whole line goes to one asking unit, and a partial line stays in input until its newline
  // arrives; trailing CRs and blanks are removed, so "AB12 \r" becomes "AB12".
  for (size_t end = s.input.find('\n'); end != std::string::npos && !s.asking.empty(); end = s.input.find('\n')) {
    std::string label = s.input.substr(0, end);
    s.input.erase(0, end + 1);
    while (!label.empty() && (label.back() == '\r' || label.back() == ' ')) label.pop_back();
    StationPort& p = s.ports[s.asking.front()];
    s.asking.pop_front();
    p.port.label = label;
    // While the station is stopping, the label is taken but the unit is not started.
    if (!s.stopping) StartUnit(s, p);
    Prompt(s);
  }
}

void OnChildEnded(Station& s, StationPort& p) {
  Port& c = p.port;
  ::close(c.fd);
  c.fd = -1;
  int wait_status = 0;
  while (::waitpid(c.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  ForgetChild(c.pid);
  c.status = ExitStatusOf(wait_status);
  // A unit stopped at once by a second signal that ended with an error is marked to be flashed
  // again.
  if (p.stopped_at_once && c.status != 0) {
    // Ended mid-exchange: whatever its flash holds, it is flashed again.
    if (c.summary.empty()) c.summary = "stopped at once";
    c.reflash = true;
  }
  p.state = c.status == 0 ? UnitState::kPass : UnitState::kFail;
  if (c.status != 0) ++s.failed;
  ++s.units_done;
  // A unit unplugged while it was being flashed shows its outcome once and is then returned to
  // waiting.
  if (!p.plugged) {
    p.last = StateText(p);
    s.board->Changed(s.ports, p);
    p.state = UnitState::kWaiting;
  }
  s.board->Changed(s.ports, p);
  // With a unit limit (units > 0), reaching it stops the station as a first signal would, and the
  // note is given only once.
  if (s.options->units > 0 && s.units_done >= s.options->units && !s.stopping) {
    s.stopping = true;
    s.board->Note(s.ports, "Station: " + std::to_string(s.units_done) + " units done; stopping.");
  }
}

void OnSignal(Station& s) {
  char bytes[16];
  // The pipe is non-blocking, so the drain ends as soon as it is empty.
  while (::read(s.wake[0], bytes, sizeof(bytes)) > 0) {
  }
  const int count = StopSignalCount();
  // Several wakes for the same signal count are handled only once.
  if (count == s.signals_seen) return;
  s.signals_seen = count;
  s.stopping = true;
  std::vector<std::string> flashing;
  for (StationPort& p : s.ports) {
    if (p.state != UnitState::kFlashing) continue;
    flashing.push_back(p.port.name);
    // Only a second signal marks the units being flashed to be stopped at once.
    p.stopped_at_once = count > 1;
  }
  std::string names;
  for (const std::string& n : flashing) names += (names.empty() ? "" : ", ") + n;
  if (count == 1) {
    s.board->Note(s.ports, "\nfwflash: interrupted; the station starts no new unit" +
                               (flashing.empty() ? std::string(" and ends.")
                                                 : " and ends once " + names +
                                                       " stop at their next safe point (a flash that stops after its "
                                                       "erase must be done again). Interrupt again to stop them at "
                                                       "once."));
  } else {
    s.board->Note(s.ports, "\nfwflash: interrupted again; stopping at once." +
                               (flashing.empty() ? std::string()
                                                 : " Must be flashed again before use: " + names + "."));
  }
}

bool Running(const Station& s) {
  for (const StationPort& p : s.ports) {
    if (p.state == UnitState::kFlashing) return true;
  }
  return false;
}

// One wait for whatever comes first: a port, a child's progress, a line
// typed, a signal.
void Step(Station& s) {
  // fds[0] is always the wake pipe; after it come the watch, stdin and the children's fds in that
  // order, and the index at must step through them in exactly the same order.
  std::vector<pollfd> fds = {{s.wake[0], POLLIN, 0}};
  const int watch_fd = s.watch->Fd();
  if (!s.stopping && watch_fd >= 0) fds.push_back({watch_fd, POLLIN, 0});
  const bool asking = !s.asking.empty() && s.input_open;
  if (asking) fds.push_back({STDIN_FILENO, POLLIN, 0});
  std::vector<size_t> owners;
  for (size_t i = 0; i < s.ports.size(); ++i) {
    if (s.ports[i].port.fd < 0) continue;
    fds.push_back({s.ports[i].port.fd, POLLIN, 0});
    owners.push_back(i);
  }
  int timeout = -1;
  // Without a watch fd, poll times out every kPollFallback_ms and the watch is asked for events on
  // every step; a terminal board with children running is redrawn every kBoardTick_ms.
  if (!s.stopping && watch_fd < 0) timeout = kPollFallback_ms;
  if (s.board->terminal() && !owners.empty()) timeout = kBoardTick_ms;
  const int ready = ::poll(fds.data(), fds.size(), timeout);
  // On a poll error other than EINTR this step does nothing, and the loop calls Step again.
  if (ready < 0 && errno != EINTR) return;
  if (fds[0].revents != 0) OnSignal(s);
  size_t at = 1;
  // No port events are taken while stopping, so no new unit can start.
  if (!s.stopping && watch_fd >= 0 && fds[at++].revents == 0) {
    // nothing came or went
  } else if (!s.stopping) {
    for (const PortEvent& e : s.watch->Take()) {
      if (e.kind == PortEvent::Kind::kAdded) OnPlugged(s, e);
      if (e.kind == PortEvent::Kind::kRemoved) OnUnplugged(s, e);
    }
  }
  if (asking && fds[at++].revents != 0) OnInput(s);
  for (size_t k = 0; k < owners.size(); ++k, ++at) {
    if (fds[at].revents == 0) continue;
    StationPort& p = s.ports[owners[k]];
    std::vector<std::string> lines;
    // A child whose event stream has closed has ended and is reaped now; without a terminal board
    // its lines are printed with the port name in front.
    const bool open = ReadEvents(&p.port, &lines, nullptr);
    if (!s.board->terminal()) {
      for (const std::string& l : lines) std::printf("%s: %s\n", p.port.name.c_str(), Printable(l).c_str());
      std::fflush(stdout);
    }
    if (!open) OnChildEnded(s, p);
  }
  s.board->Redraw(s.ports, false);
}

// Without --watch-dir, udev is tried first, then a folder: FLASHWRIGHT_DEV when set and non-empty,
// otherwise /dev.
std::unique_ptr<PortWatch> OpenWatch(const Options& o, std::string* error) {
  if (o.watch_dir.empty()) {
    std::string why;
    if (std::unique_ptr<UdevSource> udev = OpenUdev(&why)) return WatchUdev(std::move(udev));
    const char* dev = std::getenv("FLASHWRIGHT_DEV");
    return WatchFolder(dev != nullptr && *dev != '\0' ? dev : "/dev", error);
  }
  return WatchFolder(fs::absolute(o.watch_dir).string(), error);
}

void PrintDay(const Station& s) {
  std::printf("\nStation: %d unit%s done, %d failed. History: %s\n", s.units_done, s.units_done == 1 ? "" : "s",
              s.failed, s.history.c_str());
  std::fflush(stdout);
}

}  // namespace

int RunStation(const Options& o, const char* argv0) {
  Station s;
  s.options = &o;
  s.logs = o.logs.empty() ? plat::HostPath(kDefaultLogs) : fs::absolute(o.logs).string();
  s.history = s.logs + "/" + kHistoryFileName;
  std::error_code ec;
  // Children run the binary from /proc/self/exe when it can be read, else argv0.
  s.exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) s.exe = argv0;
  fs::create_directories(s.logs, ec);
  // The folder must also be writable; a failed check sets ec from errno, so both failures share
  // the report below.
  if (!ec && ::access(s.logs.c_str(), W_OK) != 0) ec.assign(errno, std::generic_category());
  if (ec) {
    std::fprintf(stderr, "fwflash: --logs: cannot make the log folder %s (%s); no engine was touched\n",
                 s.logs.c_str(), ec.message().c_str());
    return kExitFailure;
  }
  std::string error;
  s.watch = OpenWatch(o, &error);
  if (!s.watch) {
    std::fprintf(stderr, "fwflash: --station: cannot watch for adapters: %s\n", error.c_str());
    return kExitFailure;
  }
  // The pipe is non-blocking so OnSignal's drain cannot block, and close-on-exec so the children
  // do not inherit it.
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "fwflash: --station: cannot make a pipe: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  s.board = std::make_unique<StationBoard>(stdout, plat::IsConsole(stdout));
  std::printf("Station: flashing %s with %s; watching %s for adapters; logs in %s/<port>/\n",
              o.engine == kEngineAuto ? "each engine identified" : o.engine.c_str(), o.image.c_str(),
              s.watch->Describe().c_str(), s.logs.c_str());
  std::printf("Plug an engine in to flash it; unplug it when it is done. Ctrl-C ends the station.\n");
  std::fflush(stdout);
  // From here on, stop signals are forwarded to the wake pipe, where poll sees them.
  SetForwardingStopSignals(true, s.wake[1]);
  // The adapters plugged in before the station started are units too.
  for (const PortEvent& e : s.watch->Take()) OnPlugged(s, e);
  while (!s.stopping || Running(s)) Step(s);
  // Forwarding is turned off before the pipe is closed.
  SetForwardingStopSignals(false, -1);
  s.board->Redraw(s.ports, true);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  PrintDay(s);
  // An interrupted station exits with 128 plus the first stop signal, whatever the units' results.
  if (s.signals_seen > 0) return 128 + FirstStopSignal();
  return s.failed == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace fwflash
