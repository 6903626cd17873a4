// The history as the report reads it. The input is read as a script that
// writes a history in its documented form: one JSON object a line,
// {"schema":"flashwright.history/1","time":...,"terminal":{"serial":...},
// "result":...,"reason":...}, its lines ended by LF or CR LF, with blank
// lines, lines that are no record (a line cut short, another program's
// object, a newer schema, text) and a last line cut short between them. The
// report must find what was written: the last record's facts, and every line
// that is no record counted as skipped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "report_readers.h"

namespace {

// A short text of printable ASCII, quotes and backslashes included.
std::string Text(fuzz::Script& script) {
  std::string text;
  for (int n = script.Byte() % 12; n > 0; --n) text += static_cast<char>(0x20 + script.Byte() % 0x5F);
  return text;
}

// A JSON string literal of printable ASCII: only '"' and '\' are escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr const char* kResults[] = {"ok", "failed", "skipped", "interrupted"};

struct Written {
  std::string serial, reason, time, result;
};

std::string RecordLine(const Written& w, const char* schema) {
  return std::string("{\"schema\":\"") + schema + "\",\"time\":" + Quoted(w.time) +
         ",\"terminal\":{\"serial\":" + Quoted(w.serial) + "},\"result\":\"" + w.result +
         "\",\"reason\":" + Quoted(w.reason) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Script script(data, size);
  std::string history;
  Written last;
  bool any = false;
  int skipped = 0;
  std::vector<std::string> results;  // every record's, in order
  while (script.more()) {
    const uint8_t what = script.Byte();
    Written w;
    w.serial = Text(script);
    w.reason = Text(script);
    w.time = "2026-12-" + std::to_string(10 + what % 18) + "T08:00:0" + std::to_string(what % 10) + "Z";
    w.result = kResults[script.Byte() % 4];
    const std::string record = RecordLine(w, "flashwright.history/1");
    switch (what % 6) {
      case 0:
      case 1:  // a record
        history += record;
        last = w;
        any = true;
        results.push_back(w.result);
        break;
      case 2:  // a record cut short: no longer JSON
        history += record.substr(0, 1 + script.Byte() % (record.size() - 1));
        ++skipped;
        break;
      case 3:  // another program's object, or a schema newer than the reader's
        history += what % 12 < 6 ? "{\"schema\":\"other/1\",\"time\":\"x\"}" : RecordLine(w, "flashwright.history/99");
        ++skipped;
        break;
      case 4:  // text that is no JSON
        history += "#" + w.reason;
        ++skipped;
        break;
      case 5:  // a blank line
        break;
    }
    history += script.Byte() % 2 == 0 ? "\n" : "\r\n";
  }
  // Now and then the last line's end alone is missing: its record still counts.
  if (size % 3 == 0 && !history.empty()) history.pop_back();

  std::vector<fwreport::RunFact> runs;
  const fwreport::HistoryFacts facts = fwreport::ReadHistoryFacts(history, &runs);
  if (facts.any_record != any || facts.skipped_lines != skipped) abort();
  // Every record is a run, in the order written.
  if (runs.size() != results.size()) abort();
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].result != results[i]) abort();
  }
  if (any && (facts.serial != last.serial || facts.reason != last.reason || facts.time != last.time ||
              facts.result != last.result)) {
    abort();
  }
  return 0;
}
