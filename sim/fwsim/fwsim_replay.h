// fwsim engine --replay: the engine's side of a line recording played back.
// Private to sim/fwsim.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int kReplayFollowed = 0;     // the host sent every recorded byte, and no more
constexpr int kReplayCannotStart = 1;  // the recording cannot be read, or the line cannot be made
constexpr int kReplayDeparted = 3;     // the host's bytes differ from the recording's

// One line of the recording: a run of bytes in one direction.
struct ReplayRun {
  char direction;  // 'H' host to engine, 'E' engine to host
  std::vector<uint8_t> bytes;
  int line;        // in the recording, counted from 1
};

// Reads the recording fwflash --record writes: "+SECONDS DIR XX XX ..." lines
// (DIR "H>" or "E>", each byte two hexadecimal digits); '#' lines and blank
// lines are comments. False with *error naming the file and line of the
// first line that is none of these.
bool ParseRecording(const std::string& path, std::vector<ReplayRun>* runs, std::string* error);

// Serves the recording on a new pseudo-terminal linked in as `com`: sends
// the engine's runs and checks the host's, byte by byte, in order; prints
// the tty path and "ready" on stdout (then calls `ready`), and the first difference (host byte
// offset, line, expected, got) on stderr. Ends at the first difference, at
// the recording's end (after a short wait for bytes beyond it), or when
// *stop becomes non-zero (a difference: the host stopped short).
int ReplayRecording(const std::string& recording, const std::wstring& com, const volatile std::sig_atomic_t* stop,
                    const std::function<void()>& ready);
