// Golden files: masking what differs from run to run, and the comparison.
#include "golden_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "test_support.h"

namespace golden {

namespace {

// The fields masked, each a pattern and what stands in its place. Nothing
// else is masked: every other byte must be as the golden file has it.
//   "time":"2026-12-14T03:18:38Z"      when a run or an event happened  -> "time":"TIME"
//   "duration_ms":1644                  how long a run took              -> "duration_ms":MS
//   "phases":{"detect":11,...}          how long each step took          -> "phases":{"detect":MS,...}
//   "bytes_per_second":853333           the write's measured speed       -> "bytes_per_second":RATE
//   "time_left_s":12 (or null)          the write's time left, from it   -> "time_left_s":SECONDS
//   "<- autodetect: 0x72, dur: 11"      the trace's times of an answer   -> "dur: MS"
//   "<- rsp: 0x31(8)", "-> ack: 0x6(0)" the trace's waits for the driver's
//                                       removal (milliseconds)           -> "rsp: 0x31(MS)"
//   "time: 111 ms"                      fwflash's time of a run          -> "time: MS ms"
//   "(result 2, ..., 0.1 s)", "(0.1 s)" a run's seconds in its verdict   -> "N.N s)"
//   "at least 0.4 s (line time ..."     a dry run's estimate, which adds
//                                       the check's measured time        -> "at least N.N s"
//   "(90%, 2560000 B/s)"                the write's measured speed       -> "RATE B/s"
//   "written 2026-12-14 03:23"          a run's local date and time, as
//                                       a later run names it             -> "written DATE HH:MM"
//   "(git 901c422)"                     the build's git revision         -> "(git REVISION)"
//   "pid 12345", "\"pid\":12345", "process 12345"  a process id        -> PID in place of the number
//   "took 0 minutes, 1 seconds"         the upgrade's time in the trace  -> "took M minutes, S seconds"
// The temporary folders (the device root, the files' folder) are replaced
// by the caller's names for them (ROOT, ...) before these.
struct Mask {
  std::regex pattern;
  const char* replacement;
};

const std::vector<Mask>& Masks() {
  static const std::vector<Mask> masks = {
      {std::regex(R"re("time":"[^"]*")re"), R"("time":"TIME")"},
      {std::regex(R"re("duration_ms":[0-9]+)re"), R"("duration_ms":MS)"},
      {std::regex(R"re("bytes_per_second":[0-9]+)re"), R"("bytes_per_second":RATE)"},
      {std::regex(R"re("time_left_s":(null|[0-9]+))re"), R"("time_left_s":SECONDS)"},
      {std::regex(R"re(\bdur: [0-9]+)re"), "dur: MS"},
      {std::regex(R"re(\b(ack|rsp): (0x[0-9a-f]+)\([0-9]+\))re"), "$1: $2(MS)"},
      {std::regex(R"re(\btime: [0-9]+ ms)re"), "time: MS ms"},
      {std::regex(R"re(([(, ])[0-9]+\.[0-9]+ s\))re"), "$1N.N s)"},
      {std::regex(R"re(\bat least [0-9]+\.[0-9]+ s)re"), "at least N.N s"},
      {std::regex(R"re(\b[0-9]+ B/s)re"), "RATE B/s"},
      {std::regex(R"re([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2})re"), "DATE HH:MM"},
      {std::regex(R"re(\(git [^)]*\))re"), "(git REVISION)"},
      {std::regex(R"re(\bpid [0-9]+)re"), "pid PID"},
      {std::regex(R"re("pid":[0-9]+)re"), R"("pid":PID)"},
      {std::regex(R"re(\bprocess [0-9]+)re"), "process PID"},
      {std::regex(R"re(\btook [0-9]+ minutes, [0-9]+ seconds)re"), "took M minutes, S seconds"},
  };
  return masks;
}

// Each step's milliseconds inside every "phases":{...} object.
std::string MaskPhases(std::string text) {
  static const std::string kKey = "\"phases\":{";
  static const std::regex kMs(R"re(":[0-9]+)re");
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    const size_t begin = at + kKey.size();
    const size_t end = text.find('}', begin);
    if (end == std::string::npos) break;
    const std::string masked = std::regex_replace(text.substr(begin, end - begin), kMs, "\":MS");
    text.replace(begin, end - begin, masked);
  }
  return text;
}

std::string GoldenPath(const std::string& folder, const std::string& name) {
  return std::string(FLASHWRIGHT_TESTS_SOURCE_DIR) + "/" + folder + "/" + name;
}

// The first line where a and b differ (1-based) and both lines, for the message.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t line = 1;
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) {
    if (want[at] == '\n') ++line;
    ++at;
  }
  const auto lineAround = [at](const std::string& text) {
    const size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = begin == std::string::npos || at == 0 ? 0 : begin + 1;
    return text.substr(from, text.find('\n', from) - from);
  };
  return "line " + std::to_string(line) + ":\n  golden: " + lineAround(want) + "\n  now:    " + lineAround(got);
}

}  // namespace

std::string Masked(std::string text, std::vector<Replacement> replacements) {
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.first.size() > b.first.size(); });
  for (const Replacement& r : replacements) {
    if (r.first.empty()) continue;
    for (size_t at = text.find(r.first); at != std::string::npos; at = text.find(r.first, at + r.second.size())) {
      text.replace(at, r.first.size(), r.second);
    }
  }
  for (const Mask& mask : Masks()) text = std::regex_replace(text, mask.pattern, mask.replacement);
  return MaskPhases(text);
}

void ExpectGolden(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = GoldenPath(folder, name);
  const char* regolden = std::getenv("FLASHWRIGHT_REGOLDEN");
  if (regolden != nullptr && std::string(regolden) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testsupport::WriteHostFile(path, text);
    return;
  }
  if (!testsupport::HostFileExists(path)) {
    ADD_FAILURE() << "no golden file " << path << " (FLASHWRIGHT_REGOLDEN=1 writes it)";
    return;
  }
  const std::string want = testsupport::ReadHostFile(path);
  if (want != text) {
    ADD_FAILURE() << path << " differs from what the program wrote now, at " << FirstDifference(want, text)
                  << "\n(if the change is meant, FLASHWRIGHT_REGOLDEN=1 rewrites the golden files)";
  }
}

}  // namespace golden
