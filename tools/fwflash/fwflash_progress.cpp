// fwflash's progress display: a bar on a terminal, plain lines otherwise.
#include "fwflash_progress.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine_protocol.h"
#include "platform.h"
#include "transport.h"

namespace fwflash {

namespace {

// The bar is this many characters of '#' and '.' together.
constexpr int kBarWidth = 30;
// How often the ticker redraws the bar or spinner between status texts.
constexpr uint32_t kTickerPeriod_ms = 150;
constexpr const char kWritingBlock[] = "Writing block ";
constexpr const char kWritingDone[] = "Writing blocks complete";
constexpr const char kPsocVersion[] = "PSOC version after load";
constexpr const char kEraseWait[] = "Waiting erase complete rsp. cnt: ";

// "Writing block 10 of 11" -> 11: the block count the plain lines show.
int32_t BlocksOf(const std::string& text) {
  // The last " of " is used and atoi reads the digits after it; text without " of " gives -1,
  // which callers take as an unknown total and replace with KpxGetTotalBlocks().
  const size_t of = text.rfind(" of ");
  return of == std::string::npos ? -1 : static_cast<int32_t>(std::atoi(text.c_str() + of + 4));
}

// rfind starting at position 0 can only match at the start, so this tests for a prefix without
// scanning the whole text.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A status text as one line: its line breaks become blanks, trailing blanks
// go, and other control characters (a version text from the engine may hold
// an escape sequence) are shown escaped, never sent to the terminal.
std::string OneLine(const char* text) {
  std::string line;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // A CR directly before an LF is dropped so that CRLF becomes one blank; a lone CR is escaped
    // as "\x0D".
    if (c == '\r' && p[1] == '\n') continue;
    if (c == '\n') {
      line += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      // An ESC byte, for example, is shown as the four characters "\x1B".
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      line += escaped;
    } else {
      line += static_cast<char>(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// A total of zero or less gives 0; the product is taken in 64 bits and clamped to 0..100, so 5 of
// 11 blocks gives 500 / 11 = 45.
int Percent(int32_t done, int32_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(std::clamp<int64_t>(int64_t{done} * 100 / total, 0, 100));
}

}  // namespace

// The static callback has no context argument, so it reaches the live Progress through this
// pointer.
std::atomic<Progress*> Progress::current_{nullptr};

// The object registers itself as the callback's target at once; only a terminal gets the ticker
// thread.
Progress::Progress(FILE* out, bool terminal) : out_(out), terminal_(terminal) {
  current_.store(this);
  if (terminal_) ticker_ = std::thread(&Progress::TickerLoop, this);
}

// The ticker is stopped and joined before the mutex is taken, because the ticker locks that mutex
// on every turn; the bar line is then closed before the callback target is cleared.
Progress::~Progress() {
  stop_.store(true);
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  EndBarLocked();
  current_.store(nullptr);
}

// The lengths are ignored, and the text is read up to its terminating NUL.
int Progress::StatusCallback(const char* text, uint32_t /*length*/, uint32_t /*length2*/) {
  Progress* p = current_.load();
  if (p != nullptr && text != nullptr) p->OnStatus(OneLine(text));
  return 0;
}

void Progress::Line(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrintLocked(text);
}

void Progress::OnStatus(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The block number comes from the protocol's live counter, not from the status text.
  const int32_t current = KpxGetCurrentBlock();
  if (StartsWith(text, kWritingBlock)) {
    write_blocks_ = BlocksOf(text);
    // Only the first "Writing block" status of a write starts the clock and the block count that
    // the rate is reckoned from, and it resets the decile and JSON percent so the new write
    // reports from scratch.
    if (!writing_) {
      writing_ = true;
      write_start_ms_ = plat::NowMs();
      write_start_block_ = current;
      last_decile_ = -1;
      last_json_percent_ = -1;
    }
    // The event line reads "bar", then the block, total, bytes per second and milliseconds left,
    // separated by tabs.
    EventLocked("bar", std::to_string(current) + "\t" + std::to_string(write_blocks_) + "\t" +
                           std::to_string(BytesPerSecond(current)) + "\t" + std::to_string(TimeLeftMs(current)));
    // A JSON progress event is sent only when the whole percent changes, so a write yields at most
    // 101 of them.
    if (json_ != nullptr && Percent(current, write_blocks_) != last_json_percent_) {
      last_json_percent_ = Percent(current, write_blocks_);
      json_->Progress(current, write_blocks_, BytesPerSecond(current), TimeLeftMs(current));
    }
    if (terminal_) {
      DrawBarLocked(current);
      return;
    }
    // A log gets one line per tenth of the image, not one per status.
    int decile = Percent(current, write_blocks_) / 10;
    if (decile == last_decile_) return;
    last_decile_ = decile;
    PrintLocked(text + "  (" + std::to_string(Percent(current, write_blocks_)) + "%, " + RateText(current) +
                TimeLeftText(current) + ")");
    return;
  }
  // A "complete" text with no write under way skips this branch and falls through to be printed as
  // an ordinary status.
  if (StartsWith(text, kWritingDone) && writing_) {
    // The text comes whether the writing succeeded or not; it is shown (and
    // the bar completed) only once the outcome is known to be a success.
    writing_ = false;
    // On a terminal the bar already shows the rate, so the text is held bare; a log line gets the
    // rate of the whole write added.
    pending_done_text_ = terminal_ ? text : text + "  (" + RateText(write_blocks_) + ")";
    return;
  }
  // Every other status, the erase waits included, becomes a JSON phase.
  if (json_ != nullptr) json_->Phase(text);
  if (StartsWith(text, kEraseWait)) {
    // The count starts at 0; the technician sees how many of the waits passed.
    const int wait = std::atoi(text.c_str() + sizeof(kEraseWait) - 1) + 1;
    // The wait limit is divided by the read timeout and rounded up, so a limit of 2.5 timeouts
    // counts as 3 waits.
    const uint64_t waits = (erase_wait_limit_ms() + TRANSPORT_READ_TIMEOUT_MS - 1) / TRANSPORT_READ_TIMEOUT_MS;
    // A limit other than ERASE_MAX_WAITS read timeouts must have come from --erase-timeout, so it
    // is shown, rounded up to whole seconds.
    const bool bench_limit = erase_wait_limit_ms() != static_cast<uint64_t>(ERASE_MAX_WAITS) * TRANSPORT_READ_TIMEOUT_MS;
    PrintLocked("Waiting for the erase to complete: " + std::to_string(wait) + " of " + std::to_string(waits) +
                " waits of " + std::to_string(TRANSPORT_READ_TIMEOUT_MS / 1000) + " s" +
                (bench_limit ? " (--erase-timeout " + std::to_string((erase_wait_limit_ms() + 999) / 1000) + " s)"
                             : ""));
    return;
  }
  // Only a co-processor image that was written whole is followed by its version.
  if (!pending_done_text_.empty()) CompleteBarLocked(StartsWith(text, kPsocVersion));
  PrintLocked(text);
}

// Clearing writing_ also stops the ticker from redrawing the bar after the upgrade has returned.
void Progress::Finish(bool written) {
  std::lock_guard<std::mutex> lock(mutex_);
  writing_ = false;
  if (!pending_done_text_.empty()) CompleteBarLocked(written);
}

void Progress::CompleteBarLocked(bool written) {
  std::string text;
  // Swapping empties the pending text first, so the outcome is settled only once even when it
  // fails.
  text.swap(pending_done_text_);
  if (!written) return;  // a failed write is never reported as complete
  // The bar is drawn full at the total before the completion line ends it.
  if (terminal_) DrawBarLocked(write_blocks_ >= 0 ? write_blocks_ : KpxGetTotalBlocks());
  PrintLocked(text);
}

// The rate counts only the blocks written since the write began: (done - start block) x
// FLASH_BLOCK_SIZE x 1000 / elapsed ms; no time elapsed or no progress gives 0, which is shown as
// "-- B/s".
uint64_t Progress::BytesPerSecond(int32_t done_blocks) const {
  const uint64_t elapsed_ms = plat::NowMs() - write_start_ms_;
  const int64_t bytes = int64_t{done_blocks - write_start_block_} * FLASH_BLOCK_SIZE;
  if (elapsed_ms == 0 || bytes <= 0) return 0;
  return static_cast<uint64_t>(bytes * 1000 / static_cast<int64_t>(elapsed_ms));
}

std::string Progress::RateText(int32_t done_blocks) const {
  const uint64_t rate = BytesPerSecond(done_blocks);
  return rate == 0 ? "-- B/s" : std::to_string(rate) + " B/s";
}

// A negative result means no estimate yet, and TimeLeftText then shows nothing.
int64_t Progress::TimeLeftMs(int32_t done_blocks) const {
  const int32_t total = write_blocks_ >= 0 ? write_blocks_ : KpxGetTotalBlocks();
  return write_time_left_ms(done_blocks, total, write_start_block_, plat::NowMs() - write_start_ms_, baud_);
}

std::string Progress::TimeLeftText(int32_t done_blocks) const {
  const int64_t left_ms = TimeLeftMs(done_blocks);
  if (left_ms < 0) return "";
  // Seconds are rounded up, so 64500 ms becomes 65 s and reads "1:05 left".
  const int64_t seconds = (left_ms + 999) / 1000;
  char text[48];
  std::snprintf(text, sizeof(text), ", %lld:%02lld left", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

void Progress::DrawBarLocked(int32_t done_blocks) {
  // The block count of the status texts, so the bar and the plain lines agree.
  const int32_t total = write_blocks_ >= 0 ? write_blocks_ : KpxGetTotalBlocks();
  // The block is clamped to the total, and an unknown negative total counts as 0, so the bar can
  // never overrun its width.
  done_blocks = std::clamp(done_blocks, 0, std::max(total, 0));
  const int percent = Percent(done_blocks, total);
  // At 45%, 45 x 30 / 100 = 13 characters are '#' and the other 17 are '.'.
  const int filled = percent * kBarWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  // "\r" returns to the start of the line and "\033[K" erases whatever a longer earlier draw left
  // behind.
  std::fprintf(out_, "\r[%s] %3d%%  block %d of %d  %s%s\033[K", bar.c_str(), percent, done_blocks, total,
               RateText(done_blocks).c_str(), TimeLeftText(done_blocks).c_str());
  std::fflush(out_);
  bar_shown_ = true;
}

// A newline is written only when a bar or spinner has left the line open.
void Progress::EndBarLocked() {
  if (!bar_shown_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  bar_shown_ = false;
}

std::string Progress::LastLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_line_;
}

// The open bar line is ended first, so the text starts on a line of its own rather than after the
// bar.
void Progress::PrintLocked(const std::string& text) {
  last_line_ = text;
  EndBarLocked();
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
  EventLocked("line", text);
}

// On a terminal the text leads a spinner line that the ticker redraws; in a log it is printed
// once.
void Progress::BeginWait(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_ = true;
  wait_text_ = text;
  wait_start_ms_ = plat::NowMs();
  if (terminal_) {
    DrawWaitLocked();
  } else {
    PrintLocked(text);
  }
}

// Nothing happens without a wait under way; an empty text only closes the spinner line.
void Progress::EndWait(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!waiting_) return;
  waiting_ = false;
  if (text.empty()) {
    EndBarLocked();
  } else {
    PrintLocked(text);
  }
}

bool Progress::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void Progress::DrawWaitLocked() {
  static constexpr char kSpinner[] = "|/-\\";
  const double waited_s = static_cast<double>(plat::NowMs() - wait_start_ms_) / 1000.0;
  // Each draw moves the spinner one of its 4 characters on, once per ticker period.
  std::fprintf(out_, "\r%s %c %.1f s\033[K", wait_text_.c_str(), kSpinner[spinner_++ % 4], waited_s);
  std::fflush(out_);
  bar_shown_ = true;
}

void Progress::SetEventFd(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_fd_ = fd;
}

void Progress::SetJsonEvents(cli::JsonEvents* events) {
  std::lock_guard<std::mutex> lock(mutex_);
  json_ = events;
}

void Progress::SetBaud(uint32_t baud) {
  std::lock_guard<std::mutex> lock(mutex_);
  baud_ = baud;
}

void Progress::Event(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  EventLocked(kind, text);
}

void Progress::EventLocked(const std::string& kind, const std::string& text) {
  // Without an event fd the event is dropped.
  if (event_fd_ < 0) return;
  std::string line = kind + "\t" + text;
  // Line breaks become blanks, so each event stays one line for the reader.
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  // One write per event, so the reader never sees half of one; a reader
  // that has gone only costs the events.
  (void)!::write(event_fd_, line.data(), line.size());
}

// The ticker sleeps without the lock, then redraws from the live block counter so the bar moves
// between status texts; the stop flag is checked once per period, so the destructor waits at most
// about one period.
void Progress::TickerLoop() {
  while (!stop_.load()) {
    plat::SleepMs(kTickerPeriod_ms);
    std::lock_guard<std::mutex> lock(mutex_);
    if (writing_) DrawBarLocked(KpxGetCurrentBlock());
    if (waiting_ && terminal_) DrawWaitLocked();
  }
}

}  // namespace fwflash
