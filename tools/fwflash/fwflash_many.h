// fwflash on several ports at once: one child process per port (the
// protocol, the transport and the trace log are one per process), each with
// a device root of its own under the logs folder; one progress line per port
// and a summary table. Private to tools/fwflash.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fwflash_options.h"

namespace cli {
class JsonEvents;
}

namespace fwflash {

// One port's child and what it told.
struct Port {
  std::string path;     // host path handed to the child
  std::string given;    // the port as the user named it ("COM3:"), for the history; "" for path
  std::string label;    // the unit's label, or ""
  std::string name;     // its folder and its name in the table: "ttyUSB0", "COM2"
  std::string folder;   // the child's device root
  pid_t pid = -1;
  int fd = -1;          // read end of the child's progress pipe; -1 once it ended
  std::string pending;  // progress text not yet a whole line
  std::string engine;
  std::string line;     // the last line the child showed
  int done = -1;        // write progress, once known
  int total = 0;
  bool bar_newer = false;
  std::string version;
  std::string summary;
  std::string time_ms;
  std::string action;   // --dry-run: what a run would do
  int status = -1;
  uint64_t rate = 0;    // the write's bytes per second, once known
  int64_t left_ms = -1; // the write's time left, once steady
  bool reflash = false;  // the engine's flash was touched and not written whole
};

// "/dev/ttyUSB0" -> "ttyUSB0"; a COM link ".../COM2:" -> "COM2".
std::string PortName(const std::string& path);
// Starts the child fwflash of one port (its device root port->folder, its
// history `history`); false with a message in *error. The child is one of
// those a stop signal is handed on to until ForgetChild.
bool StartChild(const std::string& exe, const Options& o, const std::string& history, Port* port,
                std::string* error);
// Takes what the child wrote (each whole "line" event into *lines); false
// once its pipe has ended.
bool ReadEvents(Port* port, std::vector<std::string>* lines, cli::JsonEvents* json);
// The port's result in words: "success", "link detection failed (exit 5)".
std::string ResultText(const Port& p);
// A time left as "m:ss", rounded up to the second.
std::string MinutesSeconds(int64_t ms);
// A child's exit status from waitpid's.
int ExitStatusOf(int wait_status);
void ForgetChild(pid_t pid);

// Flashes (or checks) an engine on each of options.ports (host paths) and
// returns the exit status: 0 when every engine succeeded, 128 + n when
// signal n stopped the run, else 1.
int RunMany(const Options& options, const char* argv0);

// True while RunMany or the station runs: the stop signals are then the
// children's. With wake_fd (a pipe's write end, or -1) a byte is written
// there on each signal, and the caller tells the technician of the stop.
void SetForwardingStopSignals(bool on, int wake_fd);
bool ForwardingStopSignals();
// How many stop signals were handed on so far.
int StopSignalCount();
// The first of them, or 0.
int FirstStopSignal();
// Hands a stop signal (the count-th received) on to every child: each stops
// at its next safe point, or at once on its second.
void ForwardStopSignal(int signo, int count);

}  // namespace fwflash
