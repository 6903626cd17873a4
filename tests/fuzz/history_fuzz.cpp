// The history reader against any bytes: the file is streamed line by line,
// every line that is not blank gives exactly one record or one warning
// naming it, and a record that is read comes back whole when written again.
// The JSON reader it rests on never accepts text that is not UTF-8.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "history.h"
#include "json.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The model of the reader: the lines it must deliver, one outcome each.
std::vector<std::string_view> NonBlankLines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    const size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    // A line too long is skipped with a warning whatever it holds.
    if (line.size() > kHistoryLineMax) {
      lines.push_back(line);
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

bool ValidUtf8(const std::string& text) {
  std::string rewritten;
  AppendJsonString(&rewritten, text);
  // The writer replaces only what is not UTF-8 (with U+FFFD); a valid text
  // comes back unchanged.
  JsonValue v;
  return ParseJson(rewritten, &v) && v.string == text;
}

void CheckJson(std::string_view text) {
  JsonValue v;
  if (!ParseJson(text, &v)) return;
  if (v.kind == JsonValue::Kind::kString) Check(ValidUtf8(v.string));
  for (const auto& [key, member] : v.members) {
    Check(ValidUtf8(key));
    if (member.kind == JsonValue::Kind::kString) Check(ValidUtf8(member.string));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckJson(text);

  // One line on its own: a record read is written back to the same line.
  HistoryRecord record;
  if (ParseHistoryLine(text, &record) == HistoryLineStatus::kOk) {
    const std::string line = FormatHistoryLine(record);
    HistoryRecord again;
    Check(ParseHistoryLine(line, &again) == HistoryLineStatus::kOk);
    Check(FormatHistoryLine(again) == line);
  }

  // The whole input as a history file.
  static const std::string path = [] {
    char name[] = "/tmp/history_fuzz.XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const std::vector<std::string_view> lines = NonBlankLines(text);
  size_t outcomes = 0;
  size_t records = 0;
  ReadHistory(
      path,
      [&](const HistoryRecord& r, size_t number) {
        Check(number >= 1);
        Check(!r.time.empty());
        ++outcomes;
        ++records;
        return true;
      },
      [&](const std::string& warning) {
        Check(warning.rfind(path + ":", 0) == 0);
        ++outcomes;
      });
  Check(outcomes == lines.size());
  size_t expected_records = 0;
  for (std::string_view line : lines) {
    HistoryRecord r;
    if (line.size() <= kHistoryLineMax && ParseHistoryLine(line, &r) == HistoryLineStatus::kOk) ++expected_records;
  }
  Check(records == expected_records);
  return 0;
}
