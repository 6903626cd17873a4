// fwsim engine --replay: the engine's side of a line recording played back.
// Private to sim/fwsim.
#pragma once

#include <csignal>
#include <functional>
#include <string>

constexpr int kReplayFollowed = 0;     // the host sent every recorded byte, and no more
constexpr int kReplayCannotStart = 1;  // the recording cannot be read, or the line cannot be made
constexpr int kReplayDeparted = 3;     // the host's bytes differ from the recording's

// Serves the recording on a new pseudo-terminal linked in as `com`: sends
// the engine's runs and checks the host's, byte by byte, in order; prints
// the tty path and "ready" on stdout (then calls `ready`), and the first difference (host byte
// offset, line, expected, got) on stderr. Ends at the first difference, at
// the recording's end (after a short wait for bytes beyond it), or when
// *stop becomes non-zero (a difference: the host stopped short).
int ReplayRecording(const std::string& recording, const std::wstring& com, const volatile std::sig_atomic_t* stop,
                    const std::function<void()>& ready);
