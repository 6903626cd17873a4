// The history's record format, writer and streaming reader.
#include "history.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include "json.h"
#include "platform.h"
#include "trace_log.h"

namespace {

struct ResultName {
  HistoryResult result;
  const char* name;
};
// One table serves both directions, name from result and result from name, so the written and the
// read spellings cannot drift apart.
constexpr ResultName kResultNames[] = {
    {HistoryResult::kOk, "ok"},
    {HistoryResult::kFailed, "failed"},
    {HistoryResult::kSkipped, "skipped"},
    {HistoryResult::kInterrupted, "interrupted"},
    {HistoryResult::kDeferred, "deferred"},
};

// Reads the members of a parsed record, noting the first one of a wrong kind.
class Fields {
 public:
  // Every reader below leaves its output untouched when the member is absent or null, so the
  // record keeps its default; only a member of the wrong kind clears ok().
  explicit Fields(std::string* why) : m_why(why) {}
  bool ok() const { return m_ok; }

  void Text(const JsonValue& object, const char* key, std::string* out) {
    const JsonValue* v = object.Find(key);
    if (v == nullptr || v->kind == JsonValue::Kind::kNull) return;
    if (v->kind != JsonValue::Kind::kString) return Wrong(key, "a string");
    *out = v->string;
  }
  template <typename T>
  void Unsigned(const JsonValue& object, const char* key, T* out) {
    const JsonValue* v = object.Find(key);
    if (v == nullptr || v->kind == JsonValue::Kind::kNull) return;
    // IsUnsigned bounds the value by T's largest value: 4294967295 for uint32_t, so 4294967296 for
    // "baud" is noted as not a whole number.
    if (!IsUnsigned<T>(v)) return Wrong(key, "a whole number");
    *out = static_cast<T>(v->integer);
  }
  void Optional32(const JsonValue& object, const char* key, std::optional<uint32_t>* out) {
    const JsonValue* v = object.Find(key);
    if (v == nullptr || v->kind == JsonValue::Kind::kNull) return;
    if (!IsUnsigned<uint32_t>(v)) return Wrong(key, "a whole number");
    *out = static_cast<uint32_t>(v->integer);
  }
  void Int(const JsonValue& object, const char* key, int* out) {
    const JsonValue* v = object.Find(key);
    if (v == nullptr || v->kind == JsonValue::Kind::kNull) return;
    // The value must be an integer within a 32-bit int, from -2147483648 to 2147483647; a fraction
    // such as 1.5 is noted as wrong.
    if (v->kind != JsonValue::Kind::kNumber || !v->isInteger || v->integer < -2147483648LL ||
        v->integer > 2147483647LL) {
      return Wrong(key, "a whole number");
    }
    *out = static_cast<int>(v->integer);
  }
  // The object member `key`, or nullptr when it is absent (or of the wrong kind, noted).
  const JsonValue* Object(const JsonValue& object, const char* key) {
    const JsonValue* v = object.Find(key);
    if (v == nullptr || v->kind == JsonValue::Kind::kNull) return nullptr;
    if (v->kind != JsonValue::Kind::kObject) {
      Wrong(key, "an object");
      return nullptr;
    }
    return v;
  }
  void Wrong(const char* key, const char* kind) {
    // Only the first wrong member is reported; later ones keep that message, and the line stays
    // foreign either way.
    if (!m_ok) return;
    m_ok = false;
    if (m_why != nullptr) *m_why = std::string("\"") + key + "\" is not " + kind;
  }

 private:
  template <typename T>
  static bool IsUnsigned(const JsonValue* v) {
    return v->kind == JsonValue::Kind::kNumber && v->isInteger && v->integer >= 0 &&
           static_cast<uint64_t>(v->integer) <= static_cast<uint64_t>(static_cast<T>(-1));
  }

  std::string* m_why;
  bool m_ok = true;
};

// why may be null when the caller wants only the status.
void SetWhy(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

}  // namespace

const char* HistoryResultName(HistoryResult result) {
  for (const auto& entry : kResultNames) {
    if (entry.result == result) return entry.name;
  }
  // A value missing from the table is written as "failed".
  return "failed";
}

bool ParseHistoryResult(std::string_view name, HistoryResult* result) {
  for (const auto& entry : kResultNames) {
    if (name == entry.name) {
      *result = entry.result;
      return true;
    }
  }
  return false;
}

const HistoryFile* HistoryRecord::File(std::string_view role) const {
  for (const auto& file : files) {
    if (file.role == role) return &file;
  }
  return nullptr;
}

std::string HistoryTimeNow() {
  using namespace std::chrono;
  // Flooring to seconds drops any fraction. The day's floor gives the date, and the rest of the
  // time since midnight gives the clock, formatted as the record's "...T..Z" text.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{now - day};
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string FormatHistoryLine(const HistoryRecord& r) {
  JsonWriter w;
  // Members are written in a fixed order, the one the reader's tables follow. An unset optional
  // number is written as null, not left out.
  w.BeginObject();
  w.Key("schema").String(r.schema);
  w.Key("time").String(r.time);
  w.Key("program").String(r.program);
  w.Key("program_version").String(r.program_version);
  w.Key("terminal").BeginObject();
  w.Key("serial").String(r.terminal.serial);
  w.Key("hw_cfg").String(r.terminal.hw_cfg);
  w.Key("adapter").String(r.terminal.adapter);
  w.EndObject();
  w.Key("engine").BeginObject();
  w.Key("name").String(r.engine.name);
  w.Key("autodetect").String(r.engine.autodetect);
  w.Key("scanner_type");
  if (r.engine.scanner_type) w.UInt(*r.engine.scanner_type); else w.Null();
  w.Key("board_id");
  if (r.engine.board_id) w.UInt(*r.engine.board_id); else w.Null();
  w.Key("driver_version").String(r.engine.driver_version);
  w.Key("firmware_before").String(r.engine.firmware_before);
  w.Key("firmware_after").String(r.engine.firmware_after);
  w.EndObject();
  w.Key("port").String(r.port);
  w.Key("baud").UInt(r.baud);
  w.Key("files").BeginObject();
  for (const auto& file : r.files) {
    w.Key(file.role).BeginObject();
    w.Key("path").String(file.path);
    w.Key("size").UInt(file.size);
    w.Key("sha256").String(file.sha256);
    w.EndObject();
  }
  w.EndObject();
  w.Key("phases").BeginObject();
  for (const auto& phase : r.phases) w.Key(phase.name).UInt(phase.ms);
  w.EndObject();
  w.Key("result").String(HistoryResultName(r.result));
  w.Key("exit_status").Int(r.exit_status);
  w.Key("reason").String(r.reason);
  w.Key("duration_ms").UInt(r.duration_ms);
  w.Key("attempt").UInt(r.attempt);
  // These three are left out when empty; the reader leaves them empty when absent, so the record
  // reads back as it was written.
  if (!r.manifest_version.empty()) w.Key("manifest_version").String(r.manifest_version);
  if (!r.label.empty()) w.Key("label").String(r.label);
  if (!r.adapter_serial.empty()) w.Key("adapter_serial").String(r.adapter_serial);
  for (const auto& [key, power] : {std::pair{"power_start", &r.power_start}, std::pair{"power_end", &r.power_end}}) {
    // A power reading with no source was never read and gets no member; its battery level, when
    // unknown, is null.
    if (power->source.empty()) continue;
    w.Key(key).BeginObject();
    w.Key("source").String(power->source);
    w.Key("battery");
    if (power->battery) w.UInt(*power->battery); else w.Null();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

namespace {

// A text member of a record, or of its terminal.
template <typename Owner>
struct TextMember {
  const char* key;
  std::string Owner::*member;
};

// The members read in turn, in the order a record holds them.
constexpr TextMember<HistoryRecord> kLeadingTexts[] = {
    {"time", &HistoryRecord::time},
    {"program", &HistoryRecord::program},
    {"program_version", &HistoryRecord::program_version},
};
constexpr TextMember<HistoryRecord::Terminal> kTerminalTexts[] = {
    {"serial", &HistoryRecord::Terminal::serial},
    {"hw_cfg", &HistoryRecord::Terminal::hw_cfg},
    {"adapter", &HistoryRecord::Terminal::adapter},
};
constexpr TextMember<HistoryRecord> kTrailingTexts[] = {
    {"manifest_version", &HistoryRecord::manifest_version},
    {"label", &HistoryRecord::label},
    {"adapter_serial", &HistoryRecord::adapter_serial},
};

// An engine member: a text, or (text null) a number that may be null.
struct EngineMember {
  const char* key;
  std::string HistoryRecord::Engine::*text;
  std::optional<uint32_t> HistoryRecord::Engine::*number;
};
// Each entry sets exactly one of text and number, and ReadTerminalAndEngine picks the reader by
// which one is null.
constexpr EngineMember kEngineMembers[] = {
    {"name", &HistoryRecord::Engine::name, nullptr},
    {"autodetect", &HistoryRecord::Engine::autodetect, nullptr},
    {"scanner_type", nullptr, &HistoryRecord::Engine::scanner_type},
    {"board_id", nullptr, &HistoryRecord::Engine::board_id},
    {"driver_version", &HistoryRecord::Engine::driver_version, nullptr},
    {"firmware_before", &HistoryRecord::Engine::firmware_before, nullptr},
    {"firmware_after", &HistoryRecord::Engine::firmware_after, nullptr},
};

template <typename Owner, size_t N>
void ReadTexts(Fields& f, const JsonValue& object, const TextMember<Owner> (&members)[N], Owner* owner) {
  // Each member is read by key through its pointer-to-member, into the same field of owner.
  for (const auto& m : members) f.Text(object, m.key, &(owner->*m.member));
}

// The "schema" member: a history record's of a version this code reads
// (then kept in the record), or why the line is not one.
HistoryLineStatus ReadSchema(const JsonValue& root, HistoryRecord* record, std::string* why) {
  const JsonValue* schema = root.Find("schema");
  if (schema == nullptr || schema->kind != JsonValue::Kind::kString) {
    SetWhy(why, "not a history record (no \"schema\")");
    return HistoryLineStatus::kForeign;
  }
  const std::string_view name = schema->string;
  const std::string_view prefix = kHistorySchemaPrefix;
  int version = 0;
  const char* digits = name.data() + prefix.size();
  const char* end = name.data() + name.size();
  // The prefix is compared first, so digits is only used once it lies within the name.
  // "flashwright.history/1" passes; "flashwright.history/1x" stops from_chars before the end and
  // is foreign; "flashwright.history/0" fails version < 1. A number too large for an int leaves
  // version 0, which also fails that test.
  if (name.substr(0, prefix.size()) != prefix || digits == end ||
      std::from_chars(digits, end, version).ptr != end || version < 1) {
    SetWhy(why, "not a history record (schema \"" + std::string(name) + "\")");
    return HistoryLineStatus::kForeign;
  }
  // A record of a later version is told apart from a foreign line, so the warning can say it was
  // written by a newer schema.
  if (version > kHistorySchemaVersion) {
    SetWhy(why, "written by a newer schema (\"" + std::string(name) + "\")");
    return HistoryLineStatus::kNewerSchema;
  }
  record->schema = std::string(name);
  return HistoryLineStatus::kOk;
}

// The "terminal" and "engine" objects.
void ReadTerminalAndEngine(Fields& f, const JsonValue& root, HistoryRecord* record) {
  if (const JsonValue* terminal = f.Object(root, "terminal")) {
    ReadTexts(f, *terminal, kTerminalTexts, &record->terminal);
  }
  if (const JsonValue* engine = f.Object(root, "engine")) {
    for (const EngineMember& m : kEngineMembers) {
      if (m.text != nullptr) {
        f.Text(*engine, m.key, &(record->engine.*m.text));
      } else {
        f.Optional32(*engine, m.key, &(record->engine.*m.number));
      }
    }
  }
}

// The "files" object (an object per role, in the line's order) and the
// "phases" object (a time per phase, in the line's order).
void ReadFilesAndPhases(Fields& f, const JsonValue& root, HistoryRecord* record) {
  if (const JsonValue* files = f.Object(root, "files")) {
    for (const auto& [role, value] : files->members) {
      // A role whose value is not an object stops the loop. Roles read before it stay in files,
      // but the noted error makes the whole line foreign.
      if (value.kind != JsonValue::Kind::kObject) {
        f.Wrong("files", "an object of objects");
        break;
      }
      HistoryFile file;
      file.role = role;
      f.Text(value, "path", &file.path);
      f.Unsigned(value, "size", &file.size);
      f.Text(value, "sha256", &file.sha256);
      record->files.push_back(std::move(file));
    }
  }
  if (const JsonValue* phases = f.Object(root, "phases")) {
    for (const auto& [phase, value] : phases->members) {
      HistoryPhase entry{phase, 0};
      // The phase's own key is looked up again to read its time. A time that is not a whole number
      // is noted, and the phase keeps 0.
      f.Unsigned(*phases, phase.c_str(), &entry.ms);
      record->phases.push_back(std::move(entry));
    }
  }
}

// How the run ended, the depot's members and the power at the run's start
// and end; the result's name goes to *result, unchecked.
void ReadEnding(Fields& f, const JsonValue& root, HistoryRecord* record, std::string* result) {
  // The result is kept as text so that ParseHistoryLine can name an unknown result in its message.
  f.Text(root, "result", result);
  f.Int(root, "exit_status", &record->exit_status);
  f.Text(root, "reason", &record->reason);
  f.Unsigned(root, "duration_ms", &record->duration_ms);
  f.Unsigned(root, "attempt", &record->attempt);
  ReadTexts(f, root, kTrailingTexts, record);
  for (const auto& [key, power] : {std::pair{"power_start", &record->power_start}, std::pair{"power_end", &record->power_end}}) {
    if (const JsonValue* object = f.Object(root, key)) {
      f.Text(*object, "source", &power->source);
      f.Optional32(*object, "battery", &power->battery);
    }
  }
}

}  // namespace

HistoryLineStatus ParseHistoryLine(std::string_view line, HistoryRecord* record, std::string* why) {
  *record = HistoryRecord{};
  JsonValue root;
  std::string error;
  if (!ParseJson(line, &root, &error)) {
    SetWhy(why, "not JSON (" + error + ")");
    return HistoryLineStatus::kNotJson;
  }
  // A foreign or newer schema ends the parse before any other member is read, and keeps
  // ReadSchema's message in *why.
  if (const HistoryLineStatus status = ReadSchema(root, record, why); status != HistoryLineStatus::kOk) return status;

  Fields f(why);
  ReadTexts(f, root, kLeadingTexts, record);
  ReadTerminalAndEngine(f, root, record);
  f.Text(root, "port", &record->port);
  f.Unsigned(root, "baud", &record->baud);
  ReadFilesAndPhases(f, root, record);
  std::string result;
  ReadEnding(f, root, record, &result);
  // A member of the wrong kind takes precedence over a missing time or result, so *why names the
  // first such member.
  if (!f.ok()) return HistoryLineStatus::kForeign;
  if (record->time.empty()) {
    SetWhy(why, "no \"time\"");
    return HistoryLineStatus::kForeign;
  }
  // An absent result leaves the text empty, which matches no name, so the message reads no known
  // "result" ("").
  if (!ParseHistoryResult(result, &record->result)) {
    SetWhy(why, "no known \"result\" (\"" + result + "\")");
    return HistoryLineStatus::kForeign;
  }
  return HistoryLineStatus::kOk;
}

bool HistoryWriter::Append(const HistoryRecord& record, std::string* warning) {
  return AppendLine(FormatHistoryLine(record), warning);
}

bool HistoryWriter::AppendLine(std::string line, std::string* warning) {
  // The line end is added here, so each record is exactly one line of the file and goes to
  // AppendRecord in one call.
  line.push_back('\n');
  bool rotated = false;
  if (plat::AppendRecord(m_path.c_str(), line.data(), static_cast<uint32_t>(line.size()), m_rotateAt, &rotated)) {
    // rotated tells that AppendRecord moved the full file aside to "<path>.1" before appending;
    // the append itself still succeeded.
    if (rotated) TraceMsg(false, ZONE_INFO, "HistoryWriter::Append - moved the full history aside to %s.1\r\n", m_path.c_str());
    return true;
  }
  // The error code is read at once, before the trace call that follows could replace it.
  const uint32_t error = plat::LastError();
  TraceMsg(false, ZONE_ERROR, "HistoryWriter::Append - ERROR: cannot append to %s, win32err: %u\r\n", m_path.c_str(),
           error);
  if (!m_warned && warning != nullptr) {
    // Worded as the trace log's and the results record's warnings are.
    *warning = "the history " + plat::HostPath(m_path.c_str()) + " cannot be written (" + ErrorInWords(error) + ")";
  }
  // m_warned is set even when no warning pointer was given, so a later failing call with one still
  // gets no message.
  m_warned = true;
  return false;
}
