// The history's line reader, and the file reader built on it: the one place
// that tells where a history's lines begin and end, for the programs that
// stream a history file and for the fleet report, which holds a history's
// bytes whole.
#include <string>
#include <string_view>

#include "history.h"
#include "platform.h"

bool HistoryLineReader::Deliver(std::string_view text, bool unterminated) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  HistoryFileLine line;
  line.text = m_tooLong ? std::string_view() : text;
  line.number = m_number;
  line.tooLong = m_tooLong;
  line.unterminated = unterminated;
  return m_onLine(line);
}

bool HistoryLineReader::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t newline = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, newline);
    const bool ends = newline != std::string_view::npos;
    if (!m_tooLong) {
      if (m_line.size() + piece.size() > kHistoryLineMax) {
        m_tooLong = true;
        m_line.clear();
        m_line.shrink_to_fit();
      } else if (!ends || !m_line.empty()) {
        m_line.append(piece);  // a line that spans chunks is gathered
      }
    }
    if (!ends) return true;
    chunk.remove_prefix(newline + 1);
    // A line whole inside the chunk is handed over where it lies.
    const bool delivered = Deliver(m_line.empty() ? piece : std::string_view(m_line), false);
    m_line.clear();
    m_tooLong = false;
    ++m_number;
    if (!delivered) return false;
  }
  return true;
}

bool HistoryLineReader::Finish() {
  bool delivered = true;
  if (m_tooLong || !m_line.empty()) delivered = Deliver(m_line, true);
  m_line.clear();
  m_tooLong = false;
  return delivered;
}

bool ForEachHistoryLine(std::string_view bytes, const HistoryLineFn& onLine) {
  HistoryLineReader reader(onLine);
  return reader.Feed(bytes) && reader.Finish();
}

namespace {

// One line of a history file: a record for the record callback, a warning
// for a line that is none, nothing for a blank line.
bool DeliverLine(const std::string& path, const HistoryFileLine& line, const HistoryRecordFn& onRecord,
                 const HistoryWarningFn& onWarning) {
  const auto warn = [&](const std::string& why) {
    if (onWarning) onWarning(path + ":" + std::to_string(line.number) + ": skipped: " + why);
    return true;
  };
  if (line.tooLong) {
    return warn(line.unterminated ? std::string("cut short")
                                  : "longer than " + std::to_string(kHistoryLineMax) + " bytes");
  }
  if (line.text.find_first_not_of(" \t") == std::string_view::npos) return true;  // a blank line
  HistoryRecord record;
  std::string why;
  const HistoryLineStatus status = ParseHistoryLine(line.text, &record, &why);
  if (status == HistoryLineStatus::kOk) return onRecord(record, line.number);
  if (line.unterminated && status == HistoryLineStatus::kNotJson) why = "cut short (" + why + ")";
  return warn(why);
}

}  // namespace

HistoryReadStatus ReadHistory(const std::string& path, const HistoryRecordFn& onRecord,
                              const HistoryWarningFn& onWarning) {
  const std::wstring wide = plat::Widen(path);
  const auto fail = [&](const std::string& why) {
    if (onWarning) onWarning(path + ": " + why);
    return HistoryReadStatus::kFailed;
  };
  if (plat::DirectoryExists(wide.c_str())) return fail("is a folder, not a history file");
  plat::UniqueHandle file(plat::OpenFile(wide.c_str(), plat::kAccessRead, plat::kShareRead | plat::kShareWrite,
                                         plat::Disposition::kOpenExisting));
  if (!file.valid()) {
    if (plat::LastError() == plat::kErrNotFound) return HistoryReadStatus::kMissing;
    return fail("cannot be read (error " + std::to_string(plat::LastError()) + ")");
  }
  size_t number = 1;  // the line being read, for a read error
  HistoryLineReader reader([&](const HistoryFileLine& line) {
    number = line.number + 1;
    return DeliverLine(path, line, onRecord, onWarning);
  });
  char buffer[64 * 1024];
  for (;;) {
    uint32_t got = 0;
    if (!plat::Read(file.get(), buffer, sizeof(buffer), &got)) {
      return fail("read error at line " + std::to_string(number) + " (error " + std::to_string(plat::LastError()) +
                  ")");
    }
    if (got == 0) break;
    if (!reader.Feed(std::string_view(buffer, got))) return HistoryReadStatus::kStopped;
  }
  return reader.Finish() ? HistoryReadStatus::kOk : HistoryReadStatus::kStopped;
}

HistoryReadStatus ReadHistoryWithRotated(const std::string& path, const HistoryRecordFn& onRecord,
                                         const HistoryWarningFn& onWarning) {
  const HistoryReadStatus older = ReadHistory(path + ".1", onRecord, onWarning);
  if (older == HistoryReadStatus::kStopped) return older;
  const HistoryReadStatus current = ReadHistory(path, onRecord, onWarning);
  if (current == HistoryReadStatus::kMissing && older != HistoryReadStatus::kMissing) return older;
  return current;
}
