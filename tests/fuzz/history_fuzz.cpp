// The history reader against any bytes: the file is streamed line by line,
// every line that is not blank gives exactly one record or one warning
// naming it, and a record that is read comes back whole when written again.
// The JSON reader it rests on never accepts text that is not UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "history.h"
#include "json.h"

namespace {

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
  if (v.kind == JsonValue::Kind::kString) FUZZ_EXPECT(ValidUtf8(v.string), "a string read is not UTF-8");
  for (const auto& [key, member] : v.members) {
    FUZZ_EXPECT(ValidUtf8(key), "a key read is not UTF-8");
    if (member.kind == JsonValue::Kind::kString) FUZZ_EXPECT(ValidUtf8(member.string), "a value read is not UTF-8");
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
    FUZZ_EXPECT(ParseHistoryLine(line, &again) == HistoryLineStatus::kOk, "a record written is not read back");
    FUZZ_EXPECT(FormatHistoryLine(again) == line, "a record read back is not the one written");
  }

  // The whole input as a history file.
  const std::string path = fuzz::WriteScratchFile("history.jsonl", data, size);
  const std::vector<std::string_view> lines = NonBlankLines(text);
  size_t outcomes = 0;
  size_t records = 0;
  ReadHistory(
      path,
      [&](const HistoryRecord& r, size_t number) {
        FUZZ_EXPECT(number >= 1 && !r.time.empty(), "a record without its line or its time");
        ++outcomes;
        ++records;
        return true;
      },
      [&](const std::string& warning) {
        FUZZ_EXPECT(warning.rfind(path + ":", 0) == 0, "a warning that does not name the file: %s", warning.c_str());
        ++outcomes;
      });
  FUZZ_EXPECT(outcomes == lines.size(), "%zu lines gave %zu records and warnings", lines.size(), outcomes);
  size_t expected_records = 0;
  for (std::string_view line : lines) {
    HistoryRecord r;
    if (line.size() <= kHistoryLineMax && ParseHistoryLine(line, &r) == HistoryLineStatus::kOk) ++expected_records;
  }
  FUZZ_EXPECT(records == expected_records, "%zu records read, %zu expected", records, expected_records);
  return 0;
}
