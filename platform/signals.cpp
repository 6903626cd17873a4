// The stop signals and the process's own end.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform.h"

namespace plat {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, whose mask threads it starts later
// inherit, then a detached thread takes them with sigwait and calls on_signal there, outside any
// signal handler; a thread started before this call keeps its old mask and may still receive them.
void WatchStopSignals(std::function<void(int signo)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_signal = std::move(on_signal)] {
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) != 0) continue;
      on_signal(signo);
    }
  }).detach();
}

const char* StopSignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

const char* SignalDescription(int signo) { return strsignal(signo); }

// _exit ends the process without running atexit handlers or flushing stdio buffers.
void ExitAtOnce(int status) { _exit(status); }

bool IsConsole(std::FILE* stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

}  // namespace plat
