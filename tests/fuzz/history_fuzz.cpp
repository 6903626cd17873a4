// The history reader against any bytes: the file is streamed line by line,
// every line that is not blank gives exactly one record or one warning
// naming it, and a record that is read comes back whole when written again.
// Which lines are records is decided here from the record's format (a JSON
// object of schema flashwright.history/1 with a time and a known result,
// every known field of its kind), not by the reader under test. The JSON
// reader it rests on never accepts text that is not UTF-8.
#include <algorithm>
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

// --- The record's format -------------------------------------------------------

using Kind = JsonValue::Kind;

bool Absent(const JsonValue* v) { return v == nullptr || v->kind == Kind::kNull; }
bool TextOrAbsent(const JsonValue& object, const char* key) {
  const JsonValue* v = object.Find(key);
  return Absent(v) || v->kind == Kind::kString;
}
bool WholeUpTo(const JsonValue* v, uint64_t limit) {
  return v->kind == Kind::kNumber && v->isInteger && v->integer >= 0 && static_cast<uint64_t>(v->integer) <= limit;
}
bool WholeOrAbsent(const JsonValue& object, const char* key, uint64_t limit) {
  const JsonValue* v = object.Find(key);
  return Absent(v) || WholeUpTo(v, limit);
}
bool ObjectOrAbsent(const JsonValue* v) { return Absent(v) || v->kind == Kind::kObject; }

// "flashwright.history/1", the version written with any leading zeros.
bool SchemaOne(const JsonValue* v) {
  const std::string_view prefix = "flashwright.history/";
  if (v == nullptr || v->kind != Kind::kString || v->string.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view digits = std::string_view(v->string).substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return digits == "1";
}

bool IsRecordLine(std::string_view line) {
  JsonValue v;
  if (!ParseJson(line, &v) || v.kind != Kind::kObject || !SchemaOne(v.Find("schema"))) return false;
  const JsonValue* time = v.Find("time");
  const JsonValue* result = v.Find("result");
  if (time == nullptr || time->kind != Kind::kString || time->string.empty()) return false;
  if (result == nullptr || result->kind != Kind::kString) return false;
  const std::string& r = result->string;
  if (r != "ok" && r != "failed" && r != "skipped" && r != "interrupted") return false;
  for (const char* key : {"program", "program_version", "port", "reason"}) {
    if (!TextOrAbsent(v, key)) return false;
  }
  if (!WholeOrAbsent(v, "baud", UINT32_MAX) || !WholeOrAbsent(v, "attempt", UINT32_MAX) ||
      !WholeOrAbsent(v, "duration_ms", UINT64_MAX)) {
    return false;
  }
  const JsonValue* exit = v.Find("exit_status");
  if (!Absent(exit) && !(exit->kind == Kind::kNumber && exit->isInteger && exit->integer >= INT32_MIN &&
                         exit->integer <= INT32_MAX)) {
    return false;
  }
  const JsonValue* terminal = v.Find("terminal");
  if (!ObjectOrAbsent(terminal)) return false;
  if (!Absent(terminal)) {
    for (const char* key : {"serial", "hw_cfg", "adapter"}) {
      if (!TextOrAbsent(*terminal, key)) return false;
    }
  }
  const JsonValue* engine = v.Find("engine");
  if (!ObjectOrAbsent(engine)) return false;
  if (!Absent(engine)) {
    for (const char* key : {"name", "autodetect", "driver_version", "firmware_before", "firmware_after"}) {
      if (!TextOrAbsent(*engine, key)) return false;
    }
    if (!WholeOrAbsent(*engine, "scanner_type", UINT32_MAX) || !WholeOrAbsent(*engine, "board_id", UINT32_MAX)) {
      return false;
    }
  }
  const JsonValue* files = v.Find("files");
  if (!ObjectOrAbsent(files)) return false;
  for (size_t i = 0; !Absent(files) && i < files->members.size(); ++i) {
    const JsonValue& file = files->members[i].value;
    if (file.kind != Kind::kObject || !TextOrAbsent(file, "path") || !TextOrAbsent(file, "sha256") ||
        !WholeOrAbsent(file, "size", UINT64_MAX)) {
      return false;
    }
  }
  const JsonValue* phases = v.Find("phases");
  if (!ObjectOrAbsent(phases)) return false;
  for (size_t i = 0; !Absent(phases) && i < phases->members.size(); ++i) {
    // A phase named twice: its first value is the one the format names.
    if (!WholeOrAbsent(*phases, phases->members[i].key.c_str(), UINT64_MAX)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckJson(text);

  // One line on its own: a record read is written back to the same line.
  HistoryRecord record;
  const bool isRecord = ParseHistoryLine(text, &record) == HistoryLineStatus::kOk;
  FUZZ_EXPECT(isRecord == IsRecordLine(text), "the reader %s a line the format %s", isRecord ? "takes" : "refuses",
              isRecord ? "refuses" : "makes a record");
  if (isRecord) {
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
    if (line.size() <= kHistoryLineMax && IsRecordLine(line)) ++expected_records;
  }
  FUZZ_EXPECT(records == expected_records, "%zu records read, %zu expected", records, expected_records);
  return 0;
}
