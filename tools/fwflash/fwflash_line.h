// fwflash's watch on the line: the recording of every byte (--record) and the
// end of the wait for the engine's first answer. Private to tools/fwflash.
//
// Recording format (text, one line per run of bytes in one direction):
//   # comment lines: what was recorded, when, on which port
//   +SECONDS DIR XX XX ...
// SECONDS: time of the run's first byte since the recording began, with
// microseconds ("+0.000153"); DIR: "H>" host to engine, "E>" engine to host;
// then the bytes in upper-case hexadecimal. A new line starts whenever the
// direction changes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "fwflash_progress.h"

namespace fwflash {

// The catalogue's engines that give this answer to the autodetect byte (at
// this rate; 0: at any): "QA71", "QA71 or QF27", or "" for none.
std::string EnginesAnswering(uint8_t answer, uint32_t baud);
// The answers the catalogue accepts from an engine: "0x72 or 0x73".
std::string AnswersOf(const std::string& engine);
// "0x72, a QA71's answer" (the engines giving it at this rate, else at any),
// or "0x5a, an answer no engine of the catalogue gives".
std::string AnswerText(uint8_t answer, uint32_t baud);

class LineWatch {
 public:
  LineWatch() = default;
  ~LineWatch();  // removes the tap, ends the recording
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  // Starts recording to a host file, with `heading` as its first comment.
  // False with a message in *error when the file cannot be created.
  bool Record(const std::string& path, const std::string& heading, std::string* error);
  // The engine's first answer ends progress's wait, with a line telling it
  // (whose engine's answer it is at this rate; 0: any).
  void EndWaitOnAnswer(Progress* progress, uint32_t baud);
  // Installs the tap on the transport.
  void Start();
  // Ends the recording; false when it could not be written whole.
  bool Finish();

 private:
  static void Tap(void* context, char direction, const uint8_t* data, uint32_t count);
  void OnBytes(char direction, const uint8_t* data, uint32_t count);

  std::FILE* file_ = nullptr;
  bool write_failed_ = false;
  char direction_ = 0;  // direction of the line in progress
  uint64_t start_us_ = 0;
  Progress* waiting_ = nullptr;
  uint32_t baud_ = 0;
  bool started_ = false;
};

}  // namespace fwflash
