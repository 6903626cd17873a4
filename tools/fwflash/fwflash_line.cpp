// fwflash's watch on the line: the recording and the end of the first wait.
#include "fwflash_line.h"

#include <cerrno>
#include <cstring>

#include "engine_protocol.h"
#include "platform.h"
#include "transport.h"

namespace fwflash {

// Keeps each catalogue row whose autodetect answer matches and, when baud is not 0, whose rate
// matches too; an engine listed at several rates is named once, and the names are joined with " or
// ".
std::string EnginesAnswering(uint8_t answer, uint32_t baud) {
  std::string names;
  for (int i = 0; i < EngineLinkTableCount; ++i) {
    const EngineLinkEntry& row = EngineLinkTable[i];
    if (row.autodetect_rsp != answer || (baud != 0 && row.baud != baud)) continue;
    const std::string name = plat::Narrow(row.name);
    if (names.find(name) == std::string::npos) names += (names.empty() ? "" : " or ") + name;
  }
  return names;
}

std::string AnswersOf(const std::string& engine) {
  std::string bytes;
  for (int i = 0; i < EngineLinkTableCount; ++i) {
    if (plat::Narrow(EngineLinkTable[i].name) != engine) continue;
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02x", EngineLinkTable[i].autodetect_rsp);
    bytes += (bytes.empty() ? "" : " or ") + std::string(text);
  }
  return bytes;
}

std::string AnswerText(uint8_t answer, uint32_t baud) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02x", answer);
  std::string engines = EnginesAnswering(answer, baud);
  // Falls back to any rate, so an answer heard at a rate the catalogue does not list it for still
  // names its engines.
  if (engines.empty()) engines = EnginesAnswering(answer, 0);
  return std::string(text) + (engines.empty() ? ", an answer no engine of the catalogue gives" : ", a " + engines + "'s answer");
}

// Finish here removes the tap and closes the recording even when the caller never called Finish.
LineWatch::~LineWatch() { Finish(); }

bool LineWatch::Record(const std::string& path, const std::string& heading, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = "--record: cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::fprintf(file_,
               "# fwflash line recording: %s\n"
               "# +SECONDS DIR BYTES, one line per run of bytes in one direction; SECONDS since the recording\n"
               "# began, DIR H> host to engine, E> engine to host, BYTES in hexadecimal\n",
               heading.c_str());
  return true;
}

void LineWatch::EndWaitOnAnswer(Progress* progress, uint32_t baud) {
  waiting_ = progress;
  baud_ = baud;
}

void LineWatch::Start() {
  start_us_ = plat::NowUs();
  // The tap gets this object as its context, so the LineWatch must stay alive until Finish removes
  // the tap.
  transport_set_tap(&LineWatch::Tap, this);
  started_ = true;
}

// Can be called twice: the second call finds the tap removed and the file closed, and only returns
// the earlier write status.
bool LineWatch::Finish() {
  if (started_) transport_set_tap(nullptr, nullptr);
  started_ = false;
  if (file_ == nullptr) return !write_failed_;
  if (direction_ != 0) std::fputc('\n', file_);
  direction_ = 0;
  // OnBytes never checks its writes, so ferror is what catches a failed fprintf.
  write_failed_ |= std::ferror(file_) != 0;
  write_failed_ |= std::fclose(file_) != 0;
  file_ = nullptr;
  return !write_failed_;
}

void LineWatch::Tap(void* context, char direction, const uint8_t* data, uint32_t count) {
  static_cast<LineWatch*>(context)->OnBytes(direction, data, count);
}

void LineWatch::OnBytes(char direction, const uint8_t* data, uint32_t count) {
  // Only the first engine-to-host run ends the wait, because waiting_ is cleared straight after.
  if (waiting_ != nullptr && direction == 'E') {
    waiting_->EndWait("The engine answered " + AnswerText(data[0], baud_) + ".");
    waiting_ = nullptr;
  }
  if (file_ == nullptr) return;
  // direction_ 0 means no line is open yet. For example, 1000153 us gives "+1.000153 E>".
  if (direction != direction_) {
    if (direction_ != 0) std::fputc('\n', file_);
    const uint64_t us = plat::NowUs() - start_us_;
    std::fprintf(file_, "+%llu.%06llu %c>", static_cast<unsigned long long>(us / 1000000),
                 static_cast<unsigned long long>(us % 1000000), direction);
    direction_ = direction;
  }
  for (uint32_t i = 0; i < count; ++i) std::fprintf(file_, " %02X", data[i]);
}

}  // namespace fwflash
