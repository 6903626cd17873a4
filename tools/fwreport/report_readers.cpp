// The readers of a terminal's collected files and the reason table.
#include "report_readers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "history.h"

namespace fwreport {
namespace {

constexpr std::string_view kRootStart = "<KPX_Results>";
constexpr std::string_view kRootEnd = "</KPX_Results>";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view After(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  return at == std::string_view::npos ? std::string_view() : text.substr(at + marker.size());
}

// Up to the first of `stops`, blanks trimmed.
std::string_view UpTo(std::string_view text, std::string_view stops) {
  text = text.substr(0, text.find_first_of(stops));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Length of the UTF-8 sequence that starts text[0], 0 when it is not one.
size_t Utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  size_t length = 0;
  uint32_t min = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) length = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) length = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) length = 4, min = 0x10000;
  else return 0;
  if (text.size() < length) return 0;
  uint32_t code = c & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The reason table: a text of the system (an ErrStr value, a trace line)
// that holds `part` gives the reason `name`. The first row that fits wins.
struct ReasonRow {
  const char* name;
  const char* part;
};
constexpr ReasonRow kReasonTable[] = {
    {"power lost", "(power lost)"},
    {"low battery", "; the upgrade needs "},
    {"interrupted", "interrupted"},
    {"port went away", "went away (unplugged?)"},
    // The package's manifest refused the files: before the erase, the engine
    // as it was (a required manifest that is missing before "does not exist").
    {"not approved", "does not match the manifest"},
    {"not approved", "boards of the manifest"},
    {"not approved", "is not signed by a trusted key"},
    {"not approved", "has no manifest"},
    {"not approved", "the manifest "},
    {"link detection", "Autodetect ERROR"},
    {"link detection", "ERROR: data_rate_detect"},
    {"link detection", "link detection failed"},
    {"board mismatch", "Invalid board id"},
    {"board mismatch", "Validating board id"},
    {"board mismatch", "does not list this engine"},
    {"missing file", " not found"},
    {"missing file", "Cannot locate"},
    {"missing file", "Must specify a correct firmware file"},
    {"missing file", "Cannot open "},
    {"missing file", "does not exist"},
    {"missing file", "is empty"},
    {"port held", "ERROR opening transport"},
    {"port held", "SetPortState"},
    {"port held", "Cannot setup scanner transport"},
    {"port held", "ERROR port state"},
    {"port held", "is held by another program"},
    {"port held", "did not give up the port"},
    {"driver download", "dwnld_flash_driver failed"},
    {"driver download", "ERROR: writing driver"},
    {"driver download", "flash init failed"},
    {"driver download", "Download request response failure"},
    {"driver download", "Checksum request error"},
    {"driver download", "Num blocks requested exceeds"},
    {"erase failure", "ERROR: erasing flash"},
    {"erase failure", "erase_all"},
    {"write failure", "ERROR: writing flash"},
    {"write failure", "ERROR: writing image"},
    {"write failure", "ERROR -> block"},
    {"write failure", "write_flash_ex - ERROR"},
    {"write failure", "writing the engine's flash failed"},
    {"terminal not supported", "upgrade not supported on this terminal"},
    {"terminal not supported", "Cannot determine or invalid scanner"},
};

// The reason of a run that ended without saying how: no success, no failure.
constexpr const char* kReasonCutShort = "record cut short";
constexpr const char* kReasonOther = "other";

// The terminal family of an adapter, as the trace log names the adapter.
struct FamilyRow {
  const char* adapter;
  const char* family;
};
constexpr FamilyRow kFamilies[] = {
    {"TM40WM", "TM40"}, {"TM7", "TM7"}, {"Tavo", "Tavo"}, {"Tolvane", "Tolvane"}, {"Ferrix", "Ferrix"},
};

}  // namespace

int64_t ParseIsoTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &zone) != 7 ||
      zone != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return 0;
  }
  // Days from 1970-01-01 to the date (the proleptic Gregorian calendar).
  const int y = year - (month <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

namespace {

bool IsFailureLine(std::string_view line) {
  return Contains(line, "ERROR") || Contains(line, "interrupted") || Contains(line, "not found");
}

}  // namespace

std::string FamilyOf(std::string_view adapter) {
  // The class name "C<adapter>Interface" names the adapter.
  if (adapter.size() > 10 && adapter[0] == 'C' && adapter.substr(adapter.size() - 9) == "Interface") {
    adapter = adapter.substr(1, adapter.size() - 10);
  }
  for (const FamilyRow& row : kFamilies) {
    if (adapter == row.adapter) return row.family;
  }
  return std::string(adapter);
}

namespace {

// Whether CleanText shows the bytes as they are: printable ASCII whose
// blanks stand alone between other characters (most of what a report shows).
bool ShownAsItIs(std::string_view bytes, bool blanks_kept) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c >= 0x7F) return false;
    if (c == ' ' && !blanks_kept && (i == 0 || i + 1 == bytes.size() || bytes[i - 1] == ' ')) return false;
  }
  return true;
}

}  // namespace

std::string CleanText(std::string_view bytes) {
  if (ShownAsItIs(bytes, false)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  bool blank = false;  // a run of line ends, TABs and blanks gives one blank
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = true;
      ++i;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    const size_t length = Utf8Length(bytes.substr(i));
    if (length == 0 || c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
      ++i;
      continue;
    }
    // C1 control characters (U+0080 to U+009F) are escaped too.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
      char escaped[16];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X\\x%02X", c, static_cast<unsigned char>(bytes[i + 1]));
      out += escaped;
      i += 2;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

std::string ShownText(std::string_view bytes) {
  // An escape takes four bytes for one: this much is enough to fill a row's text.
  constexpr size_t kLook = 4 * kShownTextMax + 16;
  std::string text = CleanText(bytes.substr(0, kLook));
  if (text.size() <= kShownTextMax && bytes.size() <= kLook) return text;
  if (text.size() > kShownTextMax) {
    size_t cut = kShownTextMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text + " [cut: " + std::to_string(bytes.size()) + " bytes in all]";
}

std::string ShownName(std::string_view bytes) {
  if (ShownAsItIs(bytes, true)) return std::string(bytes);
  std::string out;
  for (size_t start = 0; start <= bytes.size();) {
    // CleanText keeps everything but blanks, line ends and TABs as it shows them.
    size_t end = bytes.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = bytes.size();
    out += CleanText(bytes.substr(start, end - start));
    if (end == bytes.size()) break;
    const char c = bytes[end];
    if (c == ' ') {
      out += ' ';
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(c));
      out += escaped;
    }
    start = end + 1;
  }
  return out;
}

std::string ResultsRecord::First(std::string_view tag) const {
  for (const auto& [name, value] : elements) {
    if (name == tag) return value;
  }
  return {};
}

std::vector<std::string> ResultsRecord::All(std::string_view tag) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : elements) {
    if (name == tag) values.push_back(value);
  }
  return values;
}

ResultsRecord ReadResultsRecord(std::string_view bytes) {
  ResultsRecord record;
  size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) {
      ++at;
    }
  };
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
  skip_blanks();
  if (bytes.substr(at, kRootStart.size()) != kRootStart) {
    record.problem = bytes.empty() ? "empty" : "no <KPX_Results> start tag";
    return record;
  }
  record.has_root = true;
  at += kRootStart.size();
  for (;;) {
    skip_blanks();
    if (at >= bytes.size()) {
      record.problem = "cut short: no </KPX_Results> end tag";
      return record;
    }
    if (bytes.substr(at, kRootEnd.size()) == kRootEnd) {
      record.complete = true;
      return record;
    }
    // An element: "<Tag>value</Tag>"; the value is written unescaped, so it
    // ends at its own end tag (one followed by the line end first).
    size_t close = bytes.find('>', at);
    const std::string_view tag = bytes.substr(at + 1, close == std::string_view::npos ? 0 : close - at - 1);
    bool tag_ok = bytes[at] == '<' && close != std::string_view::npos && !tag.empty() && tag.size() <= 64;
    for (char c : tag) tag_ok = tag_ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!tag_ok) {
      if (bytes[at] == '<' && close == std::string_view::npos && bytes.size() - at <= 66) {
        record.problem = "cut short inside a tag";
      } else {
        char where[64];
        std::snprintf(where, sizeof(where), "not an element at byte %zu", at);
        record.problem = where;
      }
      return record;
    }
    const std::string end_tag = "</" + std::string(tag) + ">";
    const size_t value_at = close + 1;
    size_t end = bytes.find(end_tag + "\r\n", value_at);
    if (end == std::string_view::npos) end = bytes.find(end_tag, value_at);
    if (end == std::string_view::npos) {
      record.elements.emplace_back(std::string(tag), std::string(bytes.substr(value_at)));
      record.cut_value = true;
      record.problem = "cut short inside <" + std::string(tag) + ">";
      return record;
    }
    record.elements.emplace_back(std::string(tag), std::string(bytes.substr(value_at, end - value_at)));
    at = end + end_tag.size();
  }
}

TraceFacts ReadTraceLog(std::string_view bytes) {
  TraceFacts facts;
  bool flashed = false;  // the image write began: later versions are read back
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (std::string_view v = After(line, "SetupTerminalInterface - Instantiating "); !v.empty()) {
      facts.family = FamilyOf(UpTo(v, " \t"));
    } else if (std::string_view c = After(line, "SetupTerminalInterface - Config: "); !c.empty()) {
      facts.family = FamilyOf(UpTo(c, " \t"));
    } else if (std::string_view e = After(line, "OnInitDialog - Caption: Flashwright - "); !e.empty()) {
      facts.engine = std::string(UpTo(e, " \t"));
    } else if (std::string_view m = After(line, "autodetect - found match scan: "); !m.empty()) {
      if (facts.engine.empty()) facts.engine = std::string(UpTo(m, ", \t"));
    } else if (Contains(line, "write_flash_ex - Opening")) {
      flashed = true;
    }
    // The erase command goes out (its trace, or its failure, or the write after it).
    if (Contains(line, "cmd{0x0,0x14}") || Contains(line, "erase_all") || Contains(line, "dwnld_image_ex") ||
        Contains(line, "write_flash_ex")) {
      facts.erased = true;
    }
    if (std::string_view v = After(line, "<- firmware ver: "); !v.empty()) {
      if (!flashed && facts.firmware_before.empty()) facts.firmware_before = std::string(UpTo(v, "\r\n"));
    }
    if (std::string_view v = After(line, "firmware version after load."); !v.empty()) {
      facts.firmware_after = std::string(UpTo(After(v, "ver: "), "\r\n"));
    }
    if (Contains(line, "FlashwrightFirmware - Upgrade(") && Contains(line, ") successful")) facts.succeeded = true;
    if (IsFailureLine(line)) facts.errors.emplace_back(line);
  }
  return facts;
}

HistoryFacts ReadHistoryFacts(std::string_view bytes, std::vector<RunFact>* runs) {
  HistoryFacts facts;
  ForEachHistoryLine(bytes, [&](const HistoryFileLine& line) {
    if (line.text.empty() && !line.tooLong) return true;
    HistoryRecord record;
    if (line.tooLong || ParseHistoryLine(line.text, &record) != HistoryLineStatus::kOk) {
      ++facts.skipped_lines;
      return true;
    }
    if (runs != nullptr) runs->push_back(MakeRunFact(record));
    facts.any_record = true;
    facts.result = HistoryResultName(record.result);
    facts.reason = std::move(record.reason);
    facts.serial = std::move(record.terminal.serial);
    facts.hw_cfg = std::move(record.terminal.hw_cfg);
    facts.adapter = std::move(record.terminal.adapter);
    facts.engine = std::move(record.engine.name);
    facts.firmware_before = std::move(record.engine.firmware_before);
    facts.firmware_after = std::move(record.engine.firmware_after);
    facts.time = std::move(record.time);
    facts.erased = Contains(facts.reason, "erased") || Contains(facts.reason, "flashed again") ||
                   Contains(facts.reason, "flash it again");
    for (const HistoryPhase& phase : record.phases) facts.erased = facts.erased || phase.name == "erase";
    const HistoryFile* image = record.File("image");
    facts.image_sha256 = image != nullptr ? image->sha256 : "";
    facts.manifest_version = std::move(record.manifest_version);
    return true;
  });
  return facts;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kUpgraded: return "upgraded";
    case Outcome::kFailed: return "failed";
    case Outcome::kInterrupted: return "interrupted";
    case Outcome::kUnfinished: return "unfinished";
    case Outcome::kUnusable: return "scanner unusable";
    case Outcome::kDeferred: return "deferred";
  }
  return "unfinished";
}

Reason ClassifyTexts(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    for (const ReasonRow& row : kReasonTable) {
      if (Contains(text, row.part)) return {row.name, CleanText(text)};
    }
  }
  if (texts.empty()) return {kReasonCutShort, ""};
  return {kReasonOther, CleanText(texts.front())};
}

const std::vector<std::string>& ReasonNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const ReasonRow& row : kReasonTable) {
      bool seen = false;
      for (const std::string& name : list) seen = seen || name == row.name;
      if (!seen) list.emplace_back(row.name);
    }
    list.emplace_back(kReasonCutShort);
    list.emplace_back(kReasonOther);
    return list;
  }();
  return names;
}

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kRecord: return "results record";
    case FileKind::kTrace: return "trace log";
    case FileKind::kHistory: return "history";
  }
  return "";
}

namespace {

// At most this many texts of a kind are kept of a file: the first decide.
constexpr size_t kKeptTexts = 32;
// At most this many elements of a record other than ErrStr are kept.
constexpr size_t kKeptElements = 64;

void ShrinkRecord(ResultsRecord* record) {
  std::vector<std::pair<std::string, std::string>> kept;
  size_t errors = 0, others = 0;
  bool last_kept = false;
  for (auto& [tag, value] : record->elements) {
    const bool error = tag == "ErrStr";
    last_kept = ++(error ? errors : others) <= (error ? kKeptTexts : kKeptElements);
    if (last_kept) kept.emplace_back(std::move(tag), ShownText(value));
  }
  if (!last_kept) record->cut_value = false;  // the value cut short was not kept
  record->elements = std::move(kept);
}

void ShrinkTrace(TraceFacts* trace) {
  for (std::string* text : {&trace->family, &trace->engine, &trace->firmware_before, &trace->firmware_after}) {
    *text = ShownText(*text);
  }
  if (trace->errors.size() > kKeptTexts) trace->errors.resize(kKeptTexts);
  for (std::string& text : trace->errors) text = ShownText(text);
}

void ShrinkHistory(HistoryFacts* history) {
  for (std::string* text : {&history->result, &history->reason, &history->serial, &history->hw_cfg,
                            &history->adapter, &history->engine, &history->firmware_before, &history->firmware_after,
                            &history->time, &history->image_sha256, &history->manifest_version}) {
    *text = ShownText(*text);
  }
}

// What the results record and the trace log, which every run writes afresh,
// tell of the last run.
struct LastRun {
  bool known = false;  // they tell anything of a run
  bool succeeded = false;
  bool erased = false;
  std::vector<std::string> texts;  // why it failed: the record's ErrStr values, then the trace's failure lines
  std::string firmware_before, firmware_after;
};

LastRun ReadLastRun(const TerminalFacts& f) {
  LastRun run;
  const TraceFacts& trace = f.trace;
  run.known = f.record.has_root || !trace.family.empty() || !trace.engine.empty() || !trace.errors.empty() ||
              trace.succeeded || trace.erased;
  run.texts = f.record.All("ErrStr");
  run.texts.insert(run.texts.end(), trace.errors.begin(), trace.errors.end());
  const std::string recorded = f.record.First("Firmware_Ver");
  run.firmware_after = !recorded.empty() ? recorded : trace.firmware_after;
  run.firmware_before = trace.firmware_before;
  // A run killed leaves its record cut short, and in its trace log what an
  // earlier, longer run wrote behind its own lines (its success among them):
  // the trace log's success counts with a record that was closed.
  const bool closed = !f.has_record || f.record.complete;
  run.succeeded = (trace.succeeded && closed) || (run.texts.empty() && !recorded.empty());
  run.erased = trace.erased;
  for (const std::string& text : run.texts) run.erased = run.erased || Contains(text, "flashed again");
  return run;
}

// Whether the history's last record is the run the record and trace log
// tell. A run that stopped before it wrote its history (an older
// flashwright, a run killed) left a record newer than the history's last line.
bool SameRun(const HistoryFacts& history, const LastRun& run) {
  const bool history_ok = history.result == "ok" || history.result == "skipped";
  if (history_ok != run.succeeded) return false;
  if (history_ok) {
    return run.firmware_after.empty() || history.firmware_after.empty() ||
           CleanText(run.firmware_after) == CleanText(history.firmware_after);
  }
  if (run.texts.empty()) return false;  // nothing says how the record's run ended: it did not end
  const std::string said = ClassifyTexts({history.reason}).name, found = ClassifyTexts(run.texts).name;
  return said == kReasonOther || found == kReasonOther || said == found;
}

// The outcome and reason of a run: succeeded, else what its texts say.
void Judge(bool succeeded, bool interrupted, bool erased, const std::vector<std::string>& texts, TerminalRow* row,
           bool deferred = false) {
  if (succeeded) {
    row->outcome = Outcome::kUpgraded;
    return;
  }
  const Reason reason = ClassifyTexts(texts);
  row->reason = reason.name;
  row->detail = ShownText(reason.detail);
  if (deferred) {
    // The power gate left the engine untouched on a low battery.
    row->outcome = Outcome::kDeferred;
    return;
  }
  if (reason.name == "power lost") {
    // The terminal's power ended the run: it never finished.
    row->outcome = Outcome::kUnfinished;
  } else if (reason.name == "interrupted" || interrupted) {
    row->outcome = Outcome::kInterrupted;
  } else if (reason.name == kReasonCutShort) {
    row->outcome = Outcome::kUnfinished;
  } else {
    row->outcome = Outcome::kFailed;
  }
  // A flash erased and not written whole leaves no firmware in the engine.
  if (erased) row->outcome = Outcome::kUnusable;
}

}  // namespace

void AddFile(TerminalFacts* facts, FileKind kind, std::string_view bytes, int64_t time) {
  facts->time = std::max(facts->time, time);
  switch (kind) {
    case FileKind::kRecord:
      facts->has_record = true;
      facts->record = ReadResultsRecord(bytes);
      ShrinkRecord(&facts->record);
      break;
    case FileKind::kTrace:
      facts->has_trace = true;
      facts->trace = ReadTraceLog(bytes);
      ShrinkTrace(&facts->trace);
      break;
    case FileKind::kHistory:
      facts->has_history = true;
      facts->runs.clear();
      facts->history = ReadHistoryFacts(bytes, &facts->runs);
      ShrinkHistory(&facts->history);
      break;
  }
}

TerminalFacts ReadFacts(const TerminalFiles& files) {
  TerminalFacts facts;
  facts.source = files.source;
  if (files.has_record) AddFile(&facts, FileKind::kRecord, files.record, files.time);
  if (files.has_trace) AddFile(&facts, FileKind::kTrace, files.trace, files.time);
  if (files.has_history) AddFile(&facts, FileKind::kHistory, files.history, files.time);
  facts.time = files.time;
  return facts;
}

TerminalRow MakeRow(const TerminalFiles& files) { return MakeRow(ReadFacts(files)); }

TerminalRow MakeRow(const TerminalFacts& f) {
  TerminalRow row;
  row.source = f.source;
  row.time = f.time;
  std::vector<std::string> problems = f.problems;
  ResultsRecord record = f.record;
  if (f.has_record) {
    if (!record.problem.empty()) problems.push_back("results record " + record.problem);
  } else {
    problems.emplace_back("no results record");
  }
  const TraceFacts& trace = f.trace;
  const HistoryFacts& history = f.history;
  if (history.skipped_lines > 0) problems.push_back("history: " + std::to_string(history.skipped_lines) + " line(s) skipped");

  // A value the record lost the end of is no serial number or configuration.
  if (record.cut_value && (record.elements.back().first == "Serial_Num" || record.elements.back().first == "Hw_Cfg")) {
    record.elements.pop_back();
  }
  row.serial = CleanText(record.First("Serial_Num"));
  row.hw_cfg = CleanText(record.First("Hw_Cfg"));
  row.flash_ver = CleanText(record.First("Flash_Ver"));
  if (row.serial.empty()) row.serial = CleanText(history.serial);
  if (row.hw_cfg.empty()) row.hw_cfg = CleanText(history.hw_cfg);
  row.family = CleanText(!trace.family.empty() ? trace.family : FamilyOf(history.adapter));
  if (row.family.empty()) row.family = row.hw_cfg.substr(0, row.hw_cfg.find('-'));
  row.engine = CleanText(!trace.engine.empty() ? trace.engine : history.engine);

  // The newest evidence decides: the history's last record when it is the
  // run the record and the trace log tell (or they tell none), else theirs.
  const LastRun run = ReadLastRun(f);
  const int64_t history_time = ParseIsoTime(history.time);
  if (history.any_record && (!run.known || SameRun(history, run))) {
    row.decided_by = FileKindName(FileKind::kHistory);
    if (history_time != 0) row.time = history_time;
    const bool ok = history.result == "ok" || history.result == "skipped";
    std::vector<std::string> texts = run.texts;
    // The history's closing line comes first: it says in the user's terms what the run came to.
    if (!ok && !history.reason.empty()) texts.insert(texts.begin(), history.reason);
    Judge(ok, history.result == "interrupted", history.erased || (run.known && run.erased), texts, &row,
          history.result == "deferred");
    row.firmware_before = CleanText(!run.firmware_before.empty() ? run.firmware_before : history.firmware_before);
    row.firmware_after = CleanText(!run.firmware_after.empty() ? run.firmware_after : history.firmware_after);
    // The image and the manifest of the run the history tells (a newer run
    // its record tells may have had others).
    row.image_sha256 = CleanText(history.image_sha256);
    row.manifest_version = CleanText(history.manifest_version);
  } else {
    if (run.known) row.decided_by = FileKindName(f.record.has_root ? FileKind::kRecord : FileKind::kTrace);
    // Newer than the history's last line, which it outranks.
    row.time = std::max(row.time, history_time);
    Judge(run.succeeded, false, run.erased, run.texts, &row);
    row.firmware_before = CleanText(run.firmware_before);
    row.firmware_after = CleanText(run.firmware_after);
  }
  for (const std::string& p : problems) row.problem += (row.problem.empty() ? "" : "; ") + p;
  row.problem = ShownText(row.problem);
  return row;
}

}  // namespace fwreport
