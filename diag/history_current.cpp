// --if-changed: whether the history shows the engine already runs the image.
#include <cstdio>

#include "history.h"

namespace {

// The newest record of one engine and what the history holds after it.
struct EngineLast {
  // Stays false when no record in the history matches the engine, and then WhyNotCurrent answers
  // that the history holds no flash of it.
  bool found = false;
  HistoryRecord record;
  // Set by every warning and cleared when a later matching record arrives, so it only reports
  // skipped lines that come after the newest record of this engine.
  bool unreadableAfter = false;  // a line after it the reader skipped
};

// A record's reason as one short clause.
std::string Clause(const std::string& reason) {
  // Caps an over-long reason by keeping its first 157 characters. The loop then strips trailing
  // periods and spaces, so the clause sits cleanly inside the parentheses of the message.
  std::string text = reason.size() > 160 ? reason.substr(0, 157) + "..." : reason;
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// Lowercase hex with a 0x prefix. The widest value, 0xffffffff, is 10 characters plus the
// terminator, which fits in 16.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

// Why the engine's newest record does not make it current, or "" when it does.
std::string WhyNotCurrent(const EngineLast& last, const CurrentQuery& q) {
  // The checks run in a fixed order and the first one that fails gives the reason. A missing
  // version report or a missing record decides the verdict before any part of the record is looked
  // at.
  if (!q.versionReported) return "the engine reports no firmware version: flashing it";
  if (!last.found) return "the history holds no flash of this engine: flashing it";
  const HistoryRecord& r = last.record;
  if (r.result == HistoryResult::kFailed) {
    return "the last flash of this engine failed (" + Clause(r.reason) + "): flashing it again";
  }
  if (r.result == HistoryResult::kInterrupted) {
    return "the last flash of this engine was interrupted (" + Clause(r.reason) + "): flashing it again";
  }
  // A skipped line after the newest record may be a later run on this engine that was cut short,
  // so the engine is not treated as current.
  if (last.unreadableAfter) return "a line of the history after the last flash of this engine is cut short or "
                                   "unreadable: flashing it again";
  // CompareImageAndBoard checks the image before the board, so a record of another image never
  // reaches the board message.
  const ImageBoardMatch match = CompareImageAndBoard(r, q.imageSha256, q.scannerType, q.boardId);
  if (match == ImageBoardMatch::kOtherImage) {
    return "the last flash of this engine wrote another image: flashing this one";
  }
  if (match == ImageBoardMatch::kOtherBoard) {
    return "the engine's board (scanner type " + Hex(q.scannerType) + ", board id " + Hex(q.boardId) +
           ") is not the one the last flash of this image found: flashing it";
  }
  // An exact text comparison: any difference in the reported version, even in case, means flashing
  // again.
  if (r.engine.firmware_after != q.firmwareNow) {
    return "the engine reports \"" + q.firmwareNow + "\", not \"" + r.engine.firmware_after +
           "\" as its last flash left it: flashing it again";
  }
  // The empty string is the only "current" answer; FindCurrentUpgrade derives its flag from it.
  return "";
}

}  // namespace

// When the query carries a serial, the serial alone decides. Without one, only records that also
// lack a serial can match, and then the port and engine name must both agree.
bool HistoryRecordIsOf(const HistoryRecord& record, const HistoryEngineId& id) {
  if (!id.serial.empty()) return record.terminal.serial == id.serial;
  return record.terminal.serial.empty() && record.port == id.port && record.engine.name == id.engine;
}

ImageBoardMatch CompareImageAndBoard(const HistoryRecord& record, const std::string& imageSha256,
                                     uint32_t scannerType, uint32_t boardId) {
  const HistoryFile* image = record.File("image");
  // A record with no image entry, or with an empty hash, counts as another image, so an empty
  // query hash never yields kSame.
  if (image == nullptr || image->sha256.empty() || image->sha256 != imageSha256) return ImageBoardMatch::kOtherImage;
  // An absent scanner type or board id in the record compares unequal to any value, giving
  // kOtherBoard.
  if (record.engine.scanner_type != scannerType || record.engine.board_id != boardId) return ImageBoardMatch::kOtherBoard;
  return ImageBoardMatch::kSame;
}

CurrentVerdict FindCurrentUpgrade(const std::string& path, const CurrentQuery& query,
                                  const HistoryWarningFn& onWarning) {
  EngineLast last;
  // The rotated file is read before the current one, so each matching record overwrites the
  // previous one and the last kept is the newest.
  ReadHistoryWithRotated(
      path,
      [&](const HistoryRecord& r, size_t) {
        if (HistoryRecordIsOf(r, query.engine)) {
          last.found = true;
          last.record = r;
          // A warning seen before this record lies before the newest flash, so it no longer
          // counts.
          last.unreadableAfter = false;
        }
        // Returning true keeps the reader going to the end, since a later record may replace this
        // one.
        return true;
      },
      [&](const std::string& warning) {
        // A skipped line may be a run on this engine that was cut short.
        last.unreadableAfter = true;
        if (onWarning) onWarning(warning);
      });
  CurrentVerdict verdict;
  verdict.why = WhyNotCurrent(last, query);
  verdict.current = verdict.why.empty();
  // The record is copied only for a current verdict; otherwise match stays default.
  if (verdict.current) verdict.match = last.record;
  return verdict;
}
