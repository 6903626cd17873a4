// fwsim engine --replay: plays the engine's side of a line recording made by
// fwflash --record back on a pseudo-terminal, and reports where the host's
// bytes depart from the host's side of the recording.
#include "fwsim_replay.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "command_line.h"
#include "platform.h"

bool ParseRecording(const std::string& path, std::vector<ReplayRun>* runs, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the recording '" + path + "'";
    return false;
  }
  int number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    if (text[0] == '#') continue;
    std::istringstream fields(text);
    std::string time;
    std::string dir;
    // A line of blanks (a CR of a CRLF file, for one) is a blank line too.
    if (!(fields >> time)) continue;
    fields >> dir;
    if (time[0] != '+' || (dir != "H>" && dir != "E>")) {
      *error = path + ":" + std::to_string(number) + ": not a recording line (expected '+SECONDS H> XX ...' or E>)";
      return false;
    }
    ReplayRun run{dir[0], {}, number};
    for (std::string hex; fields >> hex;) {
      uint64_t value = 0;
      if (hex.size() != 2 || !cli::ParseNumber("0x" + hex, 0xFF, &value)) {
        *error = path + ":" + std::to_string(number) + ": '" + hex + "' is not a byte in hexadecimal";
        return false;
      }
      run.bytes.push_back(static_cast<uint8_t>(value));
    }
    runs->push_back(std::move(run));
  }
  return true;
}

namespace {

// The host's next byte is awaited in slices this long, so a stop request is seen.
constexpr uint32_t kReadSlice_ms = 100;
// After the recording's last run, how long the host may still send a byte
// that the recording does not hold.
constexpr uint32_t kReplayLinger_ms = 500;
constexpr uint32_t kUntilStopped = UINT32_MAX;

enum class Got { kByte, kStopped, kQuiet, kFailed };

// Waits for the host's next byte, up to limit_ms (kUntilStopped: until stopped).
Got ReadHostByte(plat::Handle master, const volatile std::sig_atomic_t* stop, uint32_t limit_ms, uint8_t* byte) {
  for (uint32_t waited = 0; limit_ms == kUntilStopped || waited < limit_ms; waited += kReadSlice_ms) {
    if (*stop != 0) return Got::kStopped;
    uint32_t read = 0;
    if (!plat::Read(master, byte, 1, &read)) return Got::kFailed;
    if (read == 1) return Got::kByte;
  }
  return Got::kQuiet;
}

}  // namespace

int ReplayRecording(const std::string& recording, const std::wstring& com, const volatile std::sig_atomic_t* stop,
                    const std::function<void()>& ready) {
  std::vector<ReplayRun> runs;
  std::string error;
  if (!ParseRecording(recording, &runs, &error)) {
    std::fprintf(stderr, "fwsim engine: %s\n", error.c_str());
    return kReplayCannotStart;
  }
  plat::PseudoTerminal pty;
  if (!plat::OpenPseudoTerminal(&pty) || !plat::LinkComPort(com.c_str(), pty.slave_path)) {
    std::fprintf(stderr, "fwsim engine: cannot serve the replay on %s (error 0x%x)\n", plat::Narrow(com).c_str(),
                 plat::LastError());
    if (pty.master != plat::kNoHandle) plat::CloseHandle(pty.master);
    return kReplayCannotStart;
  }
  plat::UniqueHandle master(pty.master);
  plat::SerialTimeouts timeouts;
  timeouts.read_interval = plat::kTimeoutAllBits;
  timeouts.read_multiplier = plat::kTimeoutAllBits;
  timeouts.read_constant = kReadSlice_ms;
  plat::SetSerialTimeouts(master.get(), timeouts);
  std::printf("%s\nready\n", pty.slave_path.c_str());
  std::fflush(stdout);
  ready();

  uint64_t host_offset = 0;  // host bytes matched so far
  uint64_t engine_bytes = 0;
  int status = kReplayFollowed;
  for (const ReplayRun& run : runs) {
    if (run.direction == 'E') {
      uint32_t written = 0;
      plat::Write(master.get(), run.bytes.data(), static_cast<uint32_t>(run.bytes.size()), &written);
      engine_bytes += run.bytes.size();
      continue;
    }
    for (uint8_t expected : run.bytes) {
      uint8_t got = 0;
      const Got outcome = ReadHostByte(master.get(), stop, kUntilStopped, &got);
      if (outcome == Got::kByte && got == expected) {
        ++host_offset;
        continue;
      }
      if (outcome == Got::kByte) {
        std::fprintf(stderr,
                     "fwsim engine: the host departed from the recording at host byte %llu (line %d of %s): "
                     "expected 0x%02X, got 0x%02X\n",
                     static_cast<unsigned long long>(host_offset), run.line, recording.c_str(), expected, got);
      } else {
        std::fprintf(stderr,
                     "fwsim engine: the host stopped short of the recording at host byte %llu (line %d of %s): "
                     "expected 0x%02X, got nothing\n",
                     static_cast<unsigned long long>(host_offset), run.line, recording.c_str(), expected);
      }
      status = kReplayDeparted;
      break;
    }
    if (status != kReplayFollowed) break;
  }
  if (status == kReplayFollowed) {
    uint8_t extra = 0;
    if (ReadHostByte(master.get(), stop, kReplayLinger_ms, &extra) == Got::kByte) {
      std::fprintf(stderr,
                   "fwsim engine: the host departed from the recording at host byte %llu: it sent 0x%02X after "
                   "the recording's end\n",
                   static_cast<unsigned long long>(host_offset), extra);
      status = kReplayDeparted;
    } else {
      std::fprintf(stderr, "fwsim engine: the host followed the recording to its end (%llu host bytes, %llu engine "
                           "bytes)\n",
                   static_cast<unsigned long long>(host_offset), static_cast<unsigned long long>(engine_bytes));
    }
  }
  // The link goes with the replay: a later open of the COM name must not
  // reach whatever terminal gets the tty's name next.
  const std::string link = plat::HostPath(com.c_str());
  std::remove(link.c_str());
  return status;
}
