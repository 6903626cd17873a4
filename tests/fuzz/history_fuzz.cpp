// The history reader against any bytes: the line reader, fed in chunks cut
// anywhere, gives the lines as a plain byte-by-byte model of the format
// splits them; the file is streamed line by line, every line that is not
// blank gives exactly one record or one warning naming it, in order, and a
// record that is read comes back whole when written again.
// Which lines are records is decided here from the record's format (a JSON
// object of schema flashwright.history/1 with a time and a known result,
// every known field of its kind), not by the reader under test. The JSON
// reader it rests on never accepts text that is not UTF-8.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "history.h"
#include "json.h"

namespace {

// The model of the history's lines, from the format alone, byte by byte: a
// line is what lies before each LF, and what follows the last LF when
// anything does (a last line without its end); a line of more than
// kHistoryLineMax bytes (a CR in it counted) is skipped whatever it holds;
// a CR just before the LF is no part of the record.
struct ModelLine {
  std::string text;  // empty for a line too long
  size_t number = 0;
  bool tooLong = false;
  bool unterminated = false;
};

std::vector<ModelLine> ModelLines(std::string_view data) {
  std::vector<ModelLine> lines;
  ModelLine current;
  current.number = 1;
  size_t bytes = 0;
  const auto close = [&](bool unterminated) {
    current.tooLong = bytes > kHistoryLineMax;
    if (current.tooLong) current.text.clear();
    if (!current.text.empty() && current.text[current.text.size() - 1] == '\r') current.text.erase(current.text.size() - 1);
    current.unterminated = unterminated;
    lines.push_back(current);
    current = ModelLine();
    current.number = lines.size() + 1;
    bytes = 0;
  };
  for (const char c : data) {
    if (c == '\n') {
      close(false);
    } else {
      ++bytes;
      if (bytes <= kHistoryLineMax + 1) current.text += c;
    }
  }
  if (bytes > 0) close(true);
  return lines;
}

// Whether a line of the model gives the reader an outcome: one too long
// does (a warning), a blank one does not.
bool HasOutcome(const ModelLine& line) {
  return line.tooLong || line.text.find_first_not_of(" \t") != std::string::npos;
}

// The line reader fed the input in chunks whose sizes the input chooses
// gives the model's lines, each whole, wherever the chunks cut.
void CheckLineReader(std::string_view text, const std::vector<ModelLine>& model) {
  std::vector<ModelLine> got;
  HistoryLineReader reader([&](const HistoryFileLine& line) {
    got.push_back({std::string(line.text), line.number, line.tooLong, line.unterminated});
    return true;
  });
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    const size_t size = 1 + static_cast<unsigned char>(text[k % text.size()]) % 64;
    reader.Feed(text.substr(at, size));
    at += size;
  }
  reader.Finish();
  FUZZ_EXPECT(got.size() == model.size(), "%zu lines read, %zu in the input", got.size(), model.size());
  for (size_t i = 0; i < got.size() && i < model.size(); ++i) {
    FUZZ_EXPECT(got[i].text == model[i].text && got[i].number == model[i].number &&
                    got[i].tooLong == model[i].tooLong && got[i].unterminated == model[i].unterminated,
                "line %zu read otherwise than it stands", model[i].number);
  }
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

  const std::vector<ModelLine> lines = ModelLines(text);
  CheckLineReader(text, lines);

  // The whole input as a history file: each line that is not blank gives
  // one record or one warning, in order, named by its number.
  const std::string path = fuzz::WriteScratchFile("history.jsonl", data, size);
  std::vector<std::pair<size_t, bool>> outcomes;  // line number, a record
  ReadHistory(
      path,
      [&](const HistoryRecord& r, size_t number) {
        FUZZ_EXPECT(!r.time.empty(), "a record without its time");
        outcomes.emplace_back(number, true);
        return true;
      },
      [&](const std::string& warning) {
        FUZZ_EXPECT(warning.rfind(path + ":", 0) == 0, "a warning that does not name the file: %s", warning.c_str());
        outcomes.emplace_back(std::strtoull(warning.c_str() + path.size() + 1, nullptr, 10), false);
      });
  std::vector<std::pair<size_t, bool>> expected;
  for (const ModelLine& line : lines) {
    if (HasOutcome(line)) expected.emplace_back(line.number, !line.tooLong && IsRecordLine(line.text));
  }
  FUZZ_EXPECT(outcomes.size() == expected.size(), "%zu lines gave %zu records and warnings", expected.size(),
              outcomes.size());
  FUZZ_EXPECT(outcomes == expected, "the records and warnings are not the lines' own, in their order");
  return 0;
}
