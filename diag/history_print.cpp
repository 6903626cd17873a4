// The history's reader for people and scripts: filters, table, JSON, CSV.
#include "history_print.h"

#include <cctype>
#include <cstdio>
#include <string_view>

// Only C0 control bytes and DEL are escaped. Bytes at or above 0x80 pass through, so UTF-8 text
// stays readable, and an ESC byte becomes the four characters \x1B.
std::string Printable(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Reads exactly count digits starting at `at`. It fails on a short text or a non-digit. The value
// is stored even when out of range; for example, month "13" stores 13 and returns false.
bool Digits(std::string_view text, size_t at, size_t count, int low, int high, int* value = nullptr) {
  if (text.size() < at + count) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (value != nullptr) *value = v;
  return v >= low && v <= high;
}


// An empty value shows as "-". Shorter text is padded to the width, longer text is not cut, and
// two spaces always follow.
std::string Cell(std::string_view text, size_t width) {
  std::string cell = Printable(text.empty() ? std::string_view("-") : text);
  if (cell.size() < width) cell.resize(width, ' ');
  return cell + "  ";
}

std::string Board(const HistoryRecord& r) {
  // Either id missing leaves the cell empty. Otherwise %04X pads, so 0x1A shows as 0x001A.
  if (!r.engine.scanner_type || !r.engine.board_id) return "";
  char text[32];
  std::snprintf(text, sizeof(text), "0x%04X/0x%04X", *r.engine.scanner_type, *r.engine.board_id);
  return text;
}

std::string Seconds(uint64_t ms) {
  char text[32];
  // One decimal place, so 1234 ms shows as "1.2 s".
  std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// One width per column, in the same order as the names in TableHeading and the cells in TableRow,
// nine each.
constexpr size_t kTableWidths[] = {20, 11, 14, 6, 13, 14, 14, 11, 9};

std::string TableHeading() {
  const char* names[] = {"TIME", "PROGRAM", "PORT", "ENGINE", "BOARD", "BEFORE", "AFTER", "RESULT", "DURATION"};
  std::string line;
  for (size_t i = 0; i < std::size(names); ++i) line += Cell(names[i], kTableWidths[i]);
  // REASON is free text of any length, so it comes last and is not padded.
  return line + "REASON\n";
}

std::string TableRow(const HistoryRecord& r) {
  const std::string cells[] = {r.time,
                               r.program,
                               r.port,
                               r.engine.name,
                               Board(r),
                               r.engine.firmware_before,
                               r.engine.firmware_after,
                               HistoryResultName(r.result),
                               Seconds(r.duration_ms)};
  std::string line;
  for (size_t i = 0; i < std::size(cells); ++i) line += Cell(cells[i], kTableWidths[i]);
  // The reason is escaped like the other cells, so a control character in it cannot break the row.
  return line + Printable(r.reason) + "\n";
}

// A comma goes before the field whenever the line already holds text. A field is quoted only if it
// contains a comma, a quote, CR or LF, and quotes inside are doubled: 5" x becomes "5"" x".
void CsvField(std::string* line, std::string_view text) {
  if (!line->empty()) line->push_back(',');
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    line->append(text);
    return;
  }
  line->push_back('"');
  for (const char c : text) {
    if (c == '"') line->push_back('"');
    line->push_back(c);
  }
  line->push_back('"');
}

// Must stay in the same order and count as the fields in CsvRow, 26 each, or values land under the
// wrong header.
constexpr const char* kCsvColumns[] = {
    "time",       "program",         "program_version", "serial",         "hw_cfg",       "adapter",
    "engine",     "autodetect",      "scanner_type",    "board_id",       "driver_version", "firmware_before",
    "firmware_after", "port",        "baud",            "image",          "image_sha256", "driver",
    "driver_sha256",  "result",      "exit_status",     "reason",         "duration_ms",  "attempt",
    "label",          "adapter_serial",
};

std::string CsvHeader() {
  std::string line;
  for (const char* column : kCsvColumns) CsvField(&line, column);
  // CSV rows end in CRLF, as the CSV convention asks.
  return line + "\r\n";
}

std::string CsvRow(const HistoryRecord& r) {
  // An absent id gives an empty field. Present ids are decimal here, unlike the hex in the table.
  const auto number = [](const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string(); };
  // A record without an image or driver entry gets empty path and hash fields.
  const HistoryFile* image = r.File("image");
  const HistoryFile* driver = r.File("driver");
  const std::string fields[] = {r.time,
                                r.program,
                                r.program_version,
                                r.terminal.serial,
                                r.terminal.hw_cfg,
                                r.terminal.adapter,
                                r.engine.name,
                                r.engine.autodetect,
                                number(r.engine.scanner_type),
                                number(r.engine.board_id),
                                r.engine.driver_version,
                                r.engine.firmware_before,
                                r.engine.firmware_after,
                                r.port,
                                std::to_string(r.baud),
                                image != nullptr ? image->path : "",
                                image != nullptr ? image->sha256 : "",
                                driver != nullptr ? driver->path : "",
                                driver != nullptr ? driver->sha256 : "",
                                HistoryResultName(r.result),
                                std::to_string(r.exit_status),
                                r.reason,
                                std::to_string(r.duration_ms),
                                std::to_string(r.attempt),
                                r.label,
                                r.adapter_serial};
  std::string line;
  for (const std::string& f : fields) CsvField(&line, f);
  return line + "\r\n";
}

}  // namespace

bool ParseHistorySince(const std::string& text, std::string* since, std::string* error) {
  // The day's sheet: from midnight (UTC) on.
  const std::string today = text == "today" ? HistoryTimeNow().substr(0, 10) : "";
  // "today" takes the first ten characters of the current history time as its date. Any other text
  // is parsed as given.
  std::string_view t = today.empty() ? std::string_view(text) : std::string_view(today);
  // One trailing Z is dropped, since every accepted form is read as UTC anyway.
  if (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  int year = 0;
  int month = 0;
  int day = 0;
  // The day is checked only against 1..31, independent of the month.
  bool ok = t.size() >= 10 && Digits(t, 0, 4, 1970, 9999, &year) && t[4] == '-' && Digits(t, 5, 2, 1, 12, &month) &&
            t[7] == '-' && Digits(t, 8, 2, 1, 31, &day);
  std::string time = "00:00:00";
  if (ok && t.size() > 10) {
    // The date and time may be separated by T or a space. Hours and minutes are required once
    // anything follows the date.
    ok = (t[10] == 'T' || t[10] == ' ') && Digits(t, 11, 2, 0, 23) && t.size() >= 16 && t[13] == ':' &&
         Digits(t, 14, 2, 0, 59);
    if (ok && t.size() == 16) {
      time = std::string(t.substr(11, 5)) + ":00";
    } else if (ok) {
      // Seconds may be 60, allowing a leap second. The length must be exactly 19, so nothing may
      // trail the seconds.
      ok = t.size() == 19 && t[16] == ':' && Digits(t, 17, 2, 0, 60);
      if (ok) time = std::string(t.substr(11, 8));
    }
  }
  if (!ok) {
    *error = "--since '" + text + "' is not a date: give today, YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (UTC)";
    return false;
  }
  *since = std::string(t.substr(0, 10)) + "T" + time + "Z";
  return true;
}

bool HistoryMatches(const HistoryRecord& record, const HistoryFilter& filter) {
  // Times of one form compare as text: "2026-12-13T10:42:07Z".
  if (!filter.since.empty() && record.time < filter.since) return false;
  // Interrupted runs count as failures for this filter.
  if (filter.failedOnly && record.result != HistoryResult::kFailed && record.result != HistoryResult::kInterrupted) {
    return false;
  }
  if (!filter.port.empty() && record.port != filter.port) return false;
  return true;
}

HistoryPrintResult PrintHistory(const std::string& path, HistoryFormat format, const HistoryFilter& filter,
                                std::FILE* out, const HistoryWarningFn& onWarning) {
  HistoryPrintResult result;
  // The heading is written before reading, so an empty or missing history still prints it.
  if (format == HistoryFormat::kTable) std::fputs(TableHeading().c_str(), out);
  if (format == HistoryFormat::kCsv) std::fputs(CsvHeader().c_str(), out);
  const HistoryReadStatus status = ReadHistoryWithRotated(
      path,
      [&](const HistoryRecord& r, size_t) {
        // Returning true for a filtered-out record keeps the reader going; shown counts only
        // printed records.
        if (!HistoryMatches(r, filter)) return true;
        ++result.shown;
        switch (format) {
          case HistoryFormat::kTable:
            std::fputs(TableRow(r).c_str(), out);
            break;
          case HistoryFormat::kJson:
            // JSON output is the record formatted again by FormatHistoryLine, not the raw line
            // from the file.
            std::fputs((FormatHistoryLine(r) + "\n").c_str(), out);
            break;
          case HistoryFormat::kCsv:
            std::fputs(CsvRow(r).c_str(), out);
            break;
        }
        return true;
      },
      onWarning);
  // Only kFailed marks the history unreadable. A missing file or a stopped read still counts as
  // readable.
  result.readable = status != HistoryReadStatus::kFailed;
  return result;
}
