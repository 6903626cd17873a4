// fwflash's progress display: the protocol's status texts and its block
// counters, as a redrawn bar on a terminal or as plain lines in a log.
// Private to tools/fwflash.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "json_events.h"

namespace fwflash {

class Progress {
 public:
  // terminal: redraw one line with "\r" (and a ticker that keeps it moving);
  // otherwise every line ends with "\n" and nothing is redrawn.
  Progress(FILE* out, bool terminal);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The StatusCallback handed to the protocol; reaches the Progress that is
  // alive (one per process). Returns 0.
  static int StatusCallback(const char* text, uint32_t length, uint32_t length2);

  // The upgrade has returned; written tells whether the last image was
  // written whole. Completes a bar still on screen.
  void Finish(bool written);

  // Prints a line of the tool's own, ending a bar that is on screen.
  void Line(const std::string& text);
  // The last line printed.
  std::string LastLine();

  // Something is awaited (link detection): the text is shown at once, and on
  // a terminal a spinner with the seconds waited follows it until EndWait,
  // whose text (if any) then ends the line. Any thread.
  void BeginWait(const std::string& text);
  void EndWait(const std::string& text);
  bool Waiting();

  // A child of a run on several ports: every line shown is also written to
  // fd as "line\tTEXT", the write progress as "bar\tDONE\tTOTAL", and
  // Event(kind, text) as "KIND\tTEXT", one event per line.
  void SetEventFd(int fd);
  void Event(const std::string& kind, const std::string& text);

  // --json: the status texts become "phase" events and the write progress
  // "progress" events (one per percent) on `events`; the time left is
  // reckoned at `baud`.
  void SetJsonEvents(cli::JsonEvents* events);
  void SetBaud(uint32_t baud);

 private:
  void OnStatus(const std::string& text);
  void DrawBarLocked(int32_t done_blocks);
  void EndBarLocked();
  void CompleteBarLocked(bool written);
  void PrintLocked(const std::string& text);
  void TickerLoop();
  void DrawWaitLocked();
  void EventLocked(const std::string& kind, const std::string& text);
  std::string RateText(int32_t done_blocks) const;
  uint64_t BytesPerSecond(int32_t done_blocks) const;
  // "  1:05 left" once the pace is steady, else "".
  std::string TimeLeftText(int32_t done_blocks) const;
  int64_t TimeLeftMs(int32_t done_blocks) const;

  static std::atomic<Progress*> current_;

  FILE* out_;
  const bool terminal_;
  std::mutex mutex_;
  bool writing_ = false;     // between "Writing block 0" and "Writing blocks complete"
  bool bar_shown_ = false;   // a bar line is on screen without its line end
  uint64_t write_start_ms_ = 0;
  int32_t write_start_block_ = 0;
  int32_t write_blocks_ = -1;  // "Writing block i of N": N, once known
  int last_decile_ = -1;     // plain lines: the last tenth of the image reported
  std::string pending_done_text_;  // terminal: "Writing blocks complete", held until the outcome is known
  std::string last_line_;
  bool waiting_ = false;
  std::string wait_text_;
  uint64_t wait_start_ms_ = 0;
  int spinner_ = 0;
  int event_fd_ = -1;
  cli::JsonEvents* json_ = nullptr;
  int last_json_percent_ = -1;
  uint32_t baud_ = 0;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

}  // namespace fwflash
