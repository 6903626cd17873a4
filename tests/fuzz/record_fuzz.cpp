// The line recording that fwsim engine --replay reads (ParseRecording), as
// fwflash --record writes it, against a plain reading of its lines; and the
// runs read, written out again as the recorder writes them, read back alike.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fwsim_replay.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line + ' ') {
    if (!IsBlank(c)) {
      field += c;
    } else if (!field.empty()) {
      fields.push_back(field);
      field.clear();
    }
  }
  return fields;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lines end at '\n'. Blank lines and lines starting with '#' say nothing;
// every other line is "+TIME", "H>" or "E>", then bytes of two hex digits.
// Returns 0 with the runs, or the number of the first line that is none of
// these.
int PlainReading(const std::string& text, std::vector<ReplayRun>* runs) {
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::vector<std::string> fields = Fields(line);
    if (line[0] == '#' || fields.empty()) continue;
    if (fields.size() < 2 || fields[0][0] != '+' || (fields[1] != "H>" && fields[1] != "E>")) return number;
    ReplayRun run{fields[1][0], {}, number};
    for (size_t i = 2; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      if (f.size() != 2 || HexDigit(f[0]) < 0 || HexDigit(f[1]) < 0) return number;
      run.bytes.push_back(static_cast<uint8_t>(HexDigit(f[0]) * 16 + HexDigit(f[1])));
    }
    runs->push_back(run);
  }
  return 0;
}

bool SameRuns(const std::vector<ReplayRun>& a, const std::vector<ReplayRun>& b, int line_shift) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].direction != b[i].direction || a[i].bytes != b[i].bytes) return false;
    if (line_shift >= 0 && a[i].line + line_shift != b[i].line) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteScratchFile("line.rec", data, size);
  std::vector<ReplayRun> runs;
  std::string error;
  const bool read = ParseRecording(path, &runs, &error);

  std::vector<ReplayRun> expected;
  const int bad_line = PlainReading(text, &expected);
  FUZZ_EXPECT(read == (bad_line == 0), "read %d, the plain reading stops at line %d (%s)", read, bad_line,
              error.c_str());
  if (!read) {
    const std::string where = path + ":" + std::to_string(bad_line) + ": ";
    FUZZ_EXPECT(error.compare(0, where.size(), where) == 0, "the error does not name line %d: %s", bad_line,
                error.c_str());
    return 0;
  }
  FUZZ_EXPECT(SameRuns(runs, expected, 0), "%zu runs, the plain reading has %zu", runs.size(), expected.size());

  // Written out as fwflash --record writes a recording: a heading of three
  // comment lines, then a line per run.
  std::string written = "# fwflash line recording: again\n# +SECONDS DIR BYTES\n# H> host, E> engine\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%zu.%06zu %c>", i / 1000, i % 1000 * 997, runs[i].direction);
    written += stamp;
    for (uint8_t byte : runs[i].bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", byte);
      written += hex;
    }
    written += '\n';
  }
  const std::string again_path =
      fuzz::WriteScratchFile("again.rec", reinterpret_cast<const uint8_t*>(written.data()), written.size());
  std::vector<ReplayRun> again;
  FUZZ_EXPECT(ParseRecording(again_path, &again, &error), "the runs written out do not read back: %s",
              error.c_str());
  FUZZ_EXPECT(SameRuns(runs, again, -1), "the runs written out read back as %zu other runs", again.size());
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_EXPECT(again[i].line == static_cast<int>(i) + 4, "run %zu read back at line %d", i, again[i].line);
  }
  return 0;
}
