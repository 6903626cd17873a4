// The serial transport against a pseudo-terminal whose master side plays the
// scan engine, on virtual time. Trace lines are checked as the debugger
// output shows them and, for their zone, as the event log recorded them.
#include "transport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "trace_log.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Output buffers and bytes are filled with this before a call, so a byte that still holds it
// afterwards shows the call did not write there.
constexpr uint8_t kSentinel = 0xCC;
// Timeouts for the engine's end: an all-bits read interval with zero multiplier and constant, so a
// read there returns at once with whatever is buffered, and Received never blocks unless a test
// changes it.
constexpr plat::SerialTimeouts kImmediate{plat::kTimeoutAllBits, 0, 0, 0, 0};
// Never issued by the platform: handles are multiples of 4.
constexpr plat::Handle kBogusHandle = 0x1235;

// Builds an expected trace or log line printf-style; a result longer than 511 characters is cut
// short by snprintf.
template <class... Args>
std::string Format(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Copies every char, embedded NULs included, since the std::string carries its own length; the
// rx_string cases depend on this for texts such as "ab\0Z"s.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each test gets a temporary device root with the event-log library installed, a virtual clock, a
// capture of the debugger output and a fresh pseudo-terminal linked as COM7:. Timeouts advance the
// virtual clock rather than real time, so elapsed milliseconds can be checked exactly.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the line is opened, so lines traced with the event-log flag reach the
    // Windows/eventlog.txt file that ExpectEventLogged reads.
    root_.InstallEventLogLibrary();
    NewLine();
  }

  // A fresh line to the engine, linked as COM7:.
  void NewLine() {
    ASSERT_TRUE(plat::OpenPseudoTerminal(&pty_)) << plat::LastError();
    // master_ owns the master handle; resetting it closes the engine's end, which is how a hang-up
    // is staged.
    master_.reset(pty_.master);
    ASSERT_TRUE(plat::SetSerialTimeouts(master_.get(), kImmediate));
    // Binds the name COM7: to this terminal's slave path, so transport_open("COM7:") reaches it; a
    // later NewLine relinks the name to the new terminal.
    ASSERT_TRUE(plat::LinkComPort(L"COM7:", pty_.slave_path));
  }

  void TearDown() override {
    // The transport's port is process-wide state, so it is closed here; the result is ignored
    // because the port may already be closed, gone or bogus.
    transport_close();
    // Removes any serial double a test attached to this path, so its refusals or write limits do
    // not outlast the test.
    plat::testing::DetachSerialDouble(pty_.slave_path);
    CloseTraceLog();
  }

  // (Re)opens the transport on the line and forgets the trace lines so far.
  void Open() {
    // A failed open keeps the held port (see FailedOpenKeepsTheHeldPort), and opening COM7: while
    // holding it is refused, so the old port must be closed first.
    transport_close();
    // A handle of 0 asks the transport to open the port by name and configure it; a nonzero handle
    // is adopted instead.
    ASSERT_EQ(transport_open("COM7:", 115200, 0), 1);
    // Later checks then see only the lines the test's own calls trace.
    trace_.Clear();
  }

  // Leaves the transport holding no port (whatever an earlier test left).
  void HoldNoPort() {
    // Opening first guarantees there is something to close, so the close must report 1 whatever
    // state an earlier test left behind.
    Open();
    ASSERT_EQ(transport_close(), 1);
    ASSERT_EQ(transport_get_handle(), plat::kNoHandle);
    trace_.Clear();
  }

  // The engine's end of the line.
  void Send(const Bytes& bytes) {
    uint32_t done = 0;
    // Writes through the master side; the bytes appear on the slave side, where the transport
    // reads them.
    ASSERT_TRUE(plat::Write(master_.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &done));
    ASSERT_EQ(done, bytes.size());
  }

  Bytes Received() {
    // 4096 bytes is more than any test sends in one go; with the immediate timeouts the read
    // returns only what is buffered.
    Bytes bytes(4096);
    uint32_t done = 0;
    EXPECT_TRUE(plat::Read(master_.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &done));
    // The vector is cut to what came, so an empty result means the transport sent nothing, and ACK
    // counts can be compared as whole vectors.
    bytes.resize(done);
    return bytes;
  }

  // Each line must have been traced in `zone` with the event-log flag set.
  void ExpectEventLogged(uint32_t zone, const Lines& lines) {
    // Each log entry is prefixed with its zone as eight hex digits, so zone 0x10 gives "0x00000010
    // " in front of the line text.
    const std::string log = testsupport::ReadHostFile(root_.Host("Windows/eventlog.txt"));
    for (const std::string& line : lines) {
      EXPECT_NE(log.find(Format("0x%08X ", zone) + line), std::string::npos) << "not in the event log: " << line;
    }
  }

  // The trace lines since the last Clear are exactly `lines`, all in `zone`.
  void ExpectTrace(uint32_t zone, const Lines& lines) {
    // Compares the whole list, so a missing, extra or reordered line fails just as a changed one
    // would.
    EXPECT_EQ(trace_.Messages(), lines);
    ExpectEventLogged(zone, lines);
  }

  testsupport::TempDeviceRoot root_;
  // Serial timeouts in the platform layer advance this clock, e.g. an empty read on the default
  // timeouts moves it by 5000.
  plat::VirtualClock clock_;
  testsupport::DebugCapture trace_;
  plat::PseudoTerminal pty_;
  plat::UniqueHandle master_;
};

// --- opening and closing ---------------------------------------------------

TEST_F(TransportTest, OpenSetsTheLineUpAndEmptiesIt) {
  // Every rate is opened and closed on the same line, so the purge check at each step covers bytes
  // sent after the previous close.
  for (uint32_t baud : {115200u, 230400u, 256000u}) {
    SCOPED_TRACE(baud);
    // Queued before the open; the open must purge them, as the sentinel check below confirms.
    Send({0xEE, 0xEF});  // left over from before the open
    trace_.Clear();
    ASSERT_EQ(transport_open("COM7:", baud, 0), 1);
    const plat::Handle h = transport_get_handle();
    ASSERT_NE(h, plat::kNoHandle);
    // kTimeoutAllBits appears as -1 in the trace line, next to the 5000 ms read constant and the
    // 1000 ms write constant checked below.
    ExpectTrace(ZONE_INFO,
                {Format("transport_open - in.  sPort: COM7:, baud: %u, hPort: 0xx0\r\n", baud),
                 Format("transport_open - x%x=CreateFile(COM7:)\r\n", h),
                 Format("transport_open - DCB = baud: %u, parity: 0, stopbits: 1, databits: 8\r\n", baud),
                 Format("transport_open - Cur DCB state.  baud: %u, parity: 0, databits: 8\r\n", baud),
                 "transport_set_read_timeout - Accepted timeout settings; interval: -1, multi: -1, const: 5000\r\n",
                 "transport_set_write_timeout - Accepted timeout settings; multi: 0, const: 1000\r\n"});

    plat::SerialSettings settings;
    ASSERT_TRUE(plat::GetSerialSettings(h, &settings));
    EXPECT_EQ(settings.baud, baud);
    // The line is set to 8 data bits, no parity and one stop bit, with no CTS or XON/XOFF flow
    // control.
    EXPECT_EQ(settings.data_bits, 8);
    EXPECT_EQ(settings.parity, plat::Parity::kNone);
    EXPECT_EQ(settings.stop_bits, plat::StopBits::kOne);
    EXPECT_FALSE(settings.cts_output_flow);
    EXPECT_FALSE(settings.xon_xoff_input || settings.xon_xoff_output);
    plat::SerialTimeouts timeouts;
    ASSERT_TRUE(plat::GetSerialTimeouts(h, &timeouts));
    // All-bits interval and multiplier with a 5000 ms constant: an empty read waits the full 5000,
    // as the clock check below shows.
    EXPECT_EQ(timeouts.read_interval, plat::kTimeoutAllBits);
    EXPECT_EQ(timeouts.read_multiplier, plat::kTimeoutAllBits);
    EXPECT_EQ(timeouts.read_constant, 5000u);
    EXPECT_EQ(timeouts.write_multiplier, 0u);
    EXPECT_EQ(timeouts.write_constant, 1000u);

    uint8_t byte = kSentinel;
    const uint64_t start = clock_.Now();
    // With the two leftover bytes purged, the read finds nothing, takes the whole read timeout and
    // leaves the sentinel in place.
    EXPECT_EQ(transport_rx_byte(&byte), 0) << "the bytes from before the open were purged";
    EXPECT_EQ(clock_.Now() - start, 5000u);
    EXPECT_EQ(byte, kSentinel);

    trace_.Clear();
    EXPECT_EQ(transport_close(), 1);
    // The close traces the handle in upper-case hex.
    ExpectTrace(ZONE_INFO, {Format("transport_close - Closing port. hport: 0x%X\r\n", h)});
  }
}

TEST_F(TransportTest, AdoptedHandleIsUsedAsItIs) {
  // The test opens and configures the port itself: 9600 baud, a 250 ms read constant and no write
  // timeout, and then queues one byte.
  plat::Handle h = plat::OpenSerialPort(L"COM7:");
  ASSERT_NE(h, plat::kInvalidHandle);
  plat::SerialSettings settings;
  settings.baud = 9600;
  ASSERT_TRUE(plat::SetSerialSettings(h, settings));
  const plat::SerialTimeouts own_timeouts{plat::kTimeoutAllBits, plat::kTimeoutAllBits, 250, 0, 0};
  ASSERT_TRUE(plat::SetSerialTimeouts(h, own_timeouts));
  Send({0x55});

  // A nonzero handle is adopted: the transport neither reconfigures it nor purges it, and it
  // traces only these two lines.
  ASSERT_EQ(transport_open("COM7:", 115200, h), 1);
  EXPECT_EQ(transport_get_handle(), h);
  ExpectTrace(ZONE_INFO, {Format("transport_open - in.  sPort: COM7:, baud: 115200, hPort: 0xx%x\r\n", h),
                          "transport_open - Using already configured port handle\r\n"});
  ASSERT_TRUE(plat::GetSerialSettings(h, &settings));
  EXPECT_EQ(settings.baud, 9600u);
  plat::SerialTimeouts timeouts;
  ASSERT_TRUE(plat::GetSerialTimeouts(h, &timeouts));
  EXPECT_EQ(timeouts.read_constant, 250u);
  EXPECT_EQ(timeouts.write_constant, 0u);
  uint8_t byte = 0;
  // The byte queued before the open is still there, which shows no purge took place.
  EXPECT_EQ(transport_rx_byte(&byte), 1) << "nothing was purged";
  EXPECT_EQ(byte, 0x55);

  EXPECT_EQ(transport_close(), 1);
  // Closing the transport also closes the adopted handle, so a query on it fails and the port can
  // be opened again by name.
  EXPECT_FALSE(plat::GetSerialTimeouts(h, &timeouts)) << "the adopted handle was closed";
  plat::UniqueHandle again(plat::OpenSerialPort(L"COM7:"));
  EXPECT_TRUE(again.valid());
}

TEST_F(TransportTest, AdoptedUnusableHandleStillOpens) {
  // The open does not check an adopted handle, so even one the platform never issues is accepted
  // and held.
  ASSERT_EQ(transport_open("COM7:", 115200, kBogusHandle), 1);
  EXPECT_EQ(transport_get_handle(), kBogusHandle);
  trace_.Clear();
  EXPECT_EQ(transport_tx_byte(0x01), 0);
  ExpectTrace(ZONE_ERROR, {"transport_tx_byte - ERROR WriteFile. win32err: 0x9\r\n"});
  trace_.Clear();
  // The failed close reports 0 and traces two lines, but only the error line is checked in the
  // event log; the handle stays held afterwards.
  EXPECT_EQ(transport_close(), 0);
  EXPECT_EQ(trace_.Messages(), (Lines{"transport_close - Closing port. hport: 0x1235\r\n",
                                      "ERROR Closing port: 0x1235, win32err: 0x9\r\n"}));
  ExpectEventLogged(ZONE_ERROR, {"ERROR Closing port: 0x1235, win32err: 0x9\r\n"});
  EXPECT_EQ(transport_get_handle(), kBogusHandle);
}

TEST_F(TransportTest, FailedOpenKeepsTheHeldPort) {
  struct Case {
    std::string name;
    plat::ErrorCode error;
  };
  const Case cases[] = {
      {"COM9:", plat::kErrNotFound},
      {"/dev/flashwright-no-such-tty", plat::kErrNotFound},
      {"COM7:", plat::kErrSharingViolation},  // the transport itself holds it
      {"COM" + std::string(252, '9'), plat::kErrNotFound},  // 255 characters still fit
      {"COM" + std::string(253, '9'), plat::kErrBufferTooSmall},  // refused, not cut short
  };
  // A working port is held first, so that each failed open can be checked for leaving it in place.
  Open();
  const plat::Handle held = transport_get_handle();
  for (const Case& c : cases) {
    // Names can be 256 characters long, so the label keeps the first 40.
    SCOPED_TRACE(c.name.substr(0, 40));
    trace_.Clear();
    EXPECT_EQ(transport_open(c.name.c_str(), 115200, 0), 0);
    // The error code is printed in lower-case hex.
    const std::string error_line = Format("transport_open - ERROR opening transport. win32err: 0x%x\r\n", c.error);
    EXPECT_EQ(trace_.Messages(),
              (Lines{Format("transport_open - in.  sPort: %s, baud: 115200, hPort: 0xx0\r\n", c.name.c_str()),
                     error_line}));
    ExpectEventLogged(ZONE_ERROR, {error_line});
    EXPECT_EQ(transport_get_handle(), held);
  }
  // After five failed opens, the held port still carries a byte to the engine's end.
  EXPECT_EQ(transport_tx_byte(0x7E), 1);
  EXPECT_EQ(Received(), Bytes{0x7E});
}

TEST_F(TransportTest, RefusedLineSettingsStillOpen) {
  // The double refuses the line settings; the open must still succeed, trace the failure once and
  // still set the timeouts and purge.
  plat::testing::AttachSerialDouble(pty_.slave_path)->refuse_settings = true;
  Send({0xEE});
  ASSERT_EQ(transport_open("COM7:", 115200, 0), 1);
  ExpectEventLogged(ZONE_ERROR, {"transport_open - Failed to set DCB\r\n"});
  EXPECT_EQ(trace_.Count("transport_open - Failed to set DCB\r\n"), 1);
  // Without accepted settings there is no "DCB = " line, but the current state is still read back
  // and traced.
  EXPECT_FALSE(trace_.Contains("DCB = "));
  EXPECT_TRUE(trace_.Contains("transport_open - Cur DCB state."));
  plat::SerialTimeouts timeouts;
  ASSERT_TRUE(plat::GetSerialTimeouts(transport_get_handle(), &timeouts));
  EXPECT_EQ(timeouts.read_constant, 5000u);
  EXPECT_EQ(timeouts.write_constant, 1000u);
  uint8_t byte = kSentinel;
  // The 0xEE sent before the open is gone, so the purge ran even after the refusal.
  EXPECT_EQ(transport_rx_byte(&byte), 0) << "the receive side was purged";
  EXPECT_EQ(byte, kSentinel);
}

TEST_F(TransportTest, CloseWithNothingHeldDoesNothing) {
  HoldNoPort();
  // A close with nothing held reports success and traces nothing.
  EXPECT_EQ(transport_close(), 1);
  EXPECT_TRUE(trace_.Messages().empty());
  // Adopting the invalid-handle value leaves the transport as if nothing were held, so the close
  // below is silent as well.
  ASSERT_EQ(transport_open("COM7:", 115200, plat::kInvalidHandle), 1);  // the invalid value adopted
  trace_.Clear();
  EXPECT_EQ(transport_close(), 1);
  EXPECT_TRUE(trace_.Messages().empty());
}

// --- sending and receiving ---------------------------------------------

TEST_F(TransportTest, SendsGoOutMostSignificantByteFirst) {
  struct Case {
    const char* what;
    std::function<int()> send;
    Bytes line;
  };
  // Multi-byte values go out high byte first, e.g. 0x1234 as 0x12 then 0x34.
  const Case cases[] = {
      {"tx_byte", [] { return transport_tx_byte(0xA5); }, {0xA5}},
      {"tx_word", [] { return transport_tx_word(0x1234); }, {0x12, 0x34}},
      {"tx_long", [] { return transport_tx_long(0x12345678); }, {0x12, 0x34, 0x56, 0x78}},
      {"tx_bytes",
       [] {
         const uint8_t data[] = {1, 2, 3};
         return transport_tx_bytes(data, sizeof data);
       },
       {1, 2, 3}},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.send(), 1);
    EXPECT_EQ(Received(), c.line);
  }
  // Successful sends trace nothing.
  EXPECT_TRUE(trace_.Messages().empty());
}

TEST_F(TransportTest, ReceivesAssembleBigEndianAndAcknowledgeAsTheyShould) {
  struct Case {
    const char* what;
    Bytes line;
    std::function<int(uint32_t*)> receive;
    uint32_t value;
    size_t acks;
  };
  // Bytes are assembled high byte first, e.g. 0xAB, 0xCD into 0xABCD. The _ack variants answer
  // each byte with one ACK (1, 2 and 4 ACKs); the plain reads and rx_expect send none.
  const Case cases[] = {
      {"rx_byte", {0x42}, [](uint32_t* v) { uint8_t b = 0; int r = transport_rx_byte(&b); *v = b; return r; }, 0x42, 0},
      {"rx_byte_ack", {0x42}, [](uint32_t* v) { uint8_t b = 0; int r = transport_rx_byte_ack(&b); *v = b; return r; },
       0x42, 1},
      {"rx_word", {0xAB, 0xCD}, [](uint32_t* v) { uint16_t w = 0; int r = transport_rx_word(&w); *v = w; return r; },
       0xABCD, 0},
      {"rx_word_ack", {0xAB, 0xCD},
       [](uint32_t* v) { uint16_t w = 0; int r = transport_rx_word_ack(&w); *v = w; return r; }, 0xABCD, 2},
      {"rx_long", {0x12, 0x34, 0x56, 0x78}, [](uint32_t* v) { return transport_rx_long(v); }, 0x12345678, 0},
      {"rx_long_ack", {0x12, 0x34, 0x56, 0x78}, [](uint32_t* v) { return transport_rx_long_ack(v); }, 0x12345678,
       4},
      {"rx_expect", {0x42}, [](uint32_t* v) { uint8_t b = 0; int r = transport_rx_expect(0x42, &b); *v = b; return r; },
       0x42, 0},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Send(c.line);
    uint32_t value = 0;
    EXPECT_EQ(c.receive(&value), 1);
    EXPECT_EQ(value, c.value);
    // The ACKs are compared as a count of ACK bytes; any other byte on the line fails the check.
    EXPECT_EQ(Received(), Bytes(c.acks, ACK));
  }
  EXPECT_TRUE(trace_.Messages().empty());
}

TEST_F(TransportTest, RxBytesTakesWhatIsBuffered) {
  Open();
  Send({1, 2, 3});
  uint8_t buffer[8];
  std::memset(buffer, kSentinel, sizeof buffer);
  // count goes in as the buffer's capacity and comes back as the number of bytes stored.
  uint32_t count = sizeof buffer;
  EXPECT_EQ(transport_rx_bytes(buffer, &count), 1);
  // The clock has not moved: rx_bytes takes what is buffered without waiting out a read timeout.
  EXPECT_EQ(clock_.Now(), 0u);
  EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer), (Bytes{1, 2, 3, kSentinel, kSentinel, kSentinel, kSentinel, kSentinel}));
  EXPECT_EQ(count, 3u);
}

// A thread on the virtual clock playing the engine.
using Engine = testsupport::ClockThread;

TEST_F(TransportTest, WordAckAnswersTheFirstByteBeforeTheSecondComes) {
  Open();
  // A 1000 ms constant lets the engine thread wait for the ACK, instead of finding nothing at
  // once.
  ASSERT_TRUE(plat::SetSerialTimeouts(master_.get(), {plat::kTimeoutAllBits, plat::kTimeoutAllBits, 1000, 0, 0}));
  Bytes acks_before_second;
  Bytes acks_after_second;
  uint16_t word = 0;
  {
    // The engine sends the low byte only after it has seen the first ACK, so the word completes
    // only if the transport acknowledges each byte as it arrives.
    Engine engine([&] {
      Send({0xAB});
      acks_before_second = Received();  // waits up to 1000 ms for the ACK
      Send({0xCD});
      acks_after_second = Received();
    });
    EXPECT_EQ(transport_rx_word_ack(&word), 1);
  }
  EXPECT_EQ(word, 0xABCD);
  EXPECT_EQ(acks_before_second, Bytes{ACK});
  EXPECT_EQ(acks_after_second, Bytes{ACK});
}

TEST_F(TransportTest, RxStringTakesATextUpToItsNul) {
  struct Case {
    const char* what;
    int size;
    std::string line;
    int result;
    size_t acks;
    std::string error;  // the one trace line, if any
    size_t left_on_line;
    uint64_t elapsed_ms;
  };
  const std::string long_text(255, 'a');
  // Worked cases with a 4-byte buffer: "ab\0" is stored with 3 ACKs and Z is left on the line.
  // Five letters are all read and acknowledged before the failure. Four letters leave no room for
  // the NUL, so the fifth byte (the NUL) is read before it fails. A size above 256 is refused
  // before anything is read, so all three bytes stay on the line.
  const Case cases[] = {
      {"two letters and a NUL", 4, "ab\0Z"s, 1, 3, "", 1, 0},
      {"five letters", 4, "abcdeZ", 0, 5, "ERROR: rx_string(). input_len: 5, iSize: 4\r\n", 1, 0},
      {"four letters and a NUL", 4, "abcd\0Z"s, 0, 5, "ERROR: rx_string(). input_len: 4, iSize: 4\r\n", 1, 0},
      {"the line goes silent", 4, "ab", 0, 2, "ERROR: rx_string(). input_len: 2, iSize: 4\r\n", 0, 8000},
      {"255 letters and a NUL", 256, long_text + "\0Z"s, 1, 256, "", 1, 0},
      {"257 letters, one past the buffer", 256, long_text + "bcZ", 0, 257,
       "ERROR: rx_string(). input_len: 257, iSize: 256\r\n", 1, 0},
      {"iSize above 256", 257, "abZ", 0, 0, "ERROR: transport_rx_string(), Client input buff too small\r\n", 3, 0},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace_.Clear();
    Send(ToBytes(c.line));
    char buffer[300];
    std::memset(buffer, kSentinel, sizeof buffer);
    const uint64_t start = clock_.Now();
    // On a silent line the text read takes 8000 ms, the same as an acknowledged byte read on the
    // default 5000 ms timeout.
    EXPECT_EQ(transport_rx_string(buffer, c.size), c.result);
    EXPECT_EQ(clock_.Now() - start, c.elapsed_ms);
    EXPECT_EQ(Received(), Bytes(c.acks, ACK));
    if (c.error.empty()) {
      EXPECT_TRUE(trace_.Messages().empty());
    } else {
      ExpectTrace(ZONE_ERROR, {c.error});
    }
    // On failure the expected text is empty: the caller's buffer is left untouched, even when
    // bytes were read and acknowledged.
    const std::string text = c.result == 1 ? c.line.substr(0, c.line.find('\0') + 1) : "";
    EXPECT_EQ(std::string(buffer, text.size()), text);
    for (size_t i = text.size(); i < sizeof buffer; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(buffer[i]), kSentinel) << "byte " << i << " of the caller's buffer";
    }
    uint8_t rest[8];
    // When nothing should be left, no read is made and count stays 0 for the comparison.
    uint32_t count = c.left_on_line == 0 ? 0 : sizeof rest;
    if (count != 0) {
      EXPECT_EQ(transport_rx_bytes(rest, &count), 1);
    }
    EXPECT_EQ(count, c.left_on_line) << "bytes the receive left on the line";
  }
}

TEST_F(TransportTest, SilentLineFailsAfterTheReadTimeout) {
  struct Case {
    const char* what;
    uint32_t read_timeout_ms;  // 0: as the open set it
    Bytes line;
    std::function<int()> receive;
    uint64_t elapsed_ms;
    size_t acks;
    std::string error;  // the one trace line, if any
  };
  const auto rx_byte = [] { uint8_t b = 0; return transport_rx_byte(&b); };
  const auto rx_byte_ack = [] { uint8_t b = 0; return transport_rx_byte_ack(&b); };
  const auto rx_word = [] { uint16_t w = 0; return transport_rx_word(&w); };
  const auto rx_word_ack = [] { uint16_t w = 0; return transport_rx_word_ack(&w); };
  // In both pairs an acknowledged read waits 3000 ms longer than the read timeout: 5000 becomes
  // 8000 and 1000 becomes 4000. Bytes that did come are still acknowledged. Only the plain word
  // and long reads trace errors, and rx_long's failure shows up as rx_word's line.
  const Case cases[] = {
      {"rx_byte", 0, {}, rx_byte, 5000, 0, ""},
      {"rx_byte, timeout changed", 1000, {}, rx_byte, 1000, 0, ""},
      {"rx_byte_ack", 0, {}, rx_byte_ack, 8000, 0, ""},
      {"rx_byte_ack, timeout changed", 1000, {}, rx_byte_ack, 4000, 0, ""},
      {"rx_word_ack", 0, {}, rx_word_ack, 8000, 0, ""},
      {"rx_word_ack, low byte missing", 0, {0xAB}, rx_word_ack, 8000, 1, ""},
      {"rx_long_ack, low word missing", 0, {0x12, 0x34}, [] { uint32_t v = 0; return transport_rx_long_ack(&v); },
       8000, 2, ""},
      {"rx_word", 0, {}, rx_word, 5000, 0, "ERROR transport_rx_word: rx'ing first byte of word, rx1: 0x0\r\n"},
      {"rx_word, low byte missing", 0, {0xAB}, rx_word, 5000, 0,
       "ERROR transport_rx_word: rx'd second byte of word, rx2: 0x0\r\n"},
      {"rx_long", 0, {}, [] { uint32_t v = 0; return transport_rx_long(&v); }, 5000, 0,
       "ERROR transport_rx_word: rx'ing first byte of word, rx1: 0x0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reopens, so a read timeout changed by an earlier case does not carry over.
    Open();
    if (c.read_timeout_ms != 0) {
      ASSERT_EQ(transport_set_read_timeout(c.read_timeout_ms), 1);
    }
    Send(c.line);
    // Cleared after the timeout change, so the setter's own trace line is not counted.
    trace_.Clear();
    const uint64_t start = clock_.Now();
    EXPECT_EQ(c.receive(), 0);
    EXPECT_EQ(clock_.Now() - start, c.elapsed_ms);
    EXPECT_EQ(Received(), Bytes(c.acks, ACK));
    if (c.error.empty()) {
      EXPECT_TRUE(trace_.Messages().empty());
    } else {
      ExpectTrace(ZONE_ERROR, {c.error});
    }
  }
}

TEST_F(TransportTest, RxExpectStoresWhatCame) {
  struct Case {
    Bytes line;
    int result;
    uint8_t stored;
  };
  // rx_expect returns 1 only on a match, but it stores any byte that came.
  const Case cases[] = {
      {{0x15}, 0, 0x15},  // a different byte is still stored
      {{0x06}, 1, 0x06},
      {{}, 0, kSentinel},  // nothing came: the output is left alone
  };
  Open();
  for (const Case& c : cases) {
    // -1 labels the case in which nothing is sent.
    SCOPED_TRACE(c.line.empty() ? -1 : c.line[0]);
    Send(c.line);
    uint8_t received = kSentinel;
    EXPECT_EQ(transport_rx_expect(0x06, &received), c.result);
    EXPECT_EQ(received, c.stored);
  }
  EXPECT_TRUE(trace_.Messages().empty());
}

TEST_F(TransportTest, ShortWriteCountsAsSuccess) {
  // The double accepts only 2 bytes per write; the transport reports success and traces nothing,
  // though only 2 of the 5 bytes arrive.
  plat::testing::AttachSerialDouble(pty_.slave_path)->write_limit = 2;
  Open();
  const uint8_t data[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(transport_tx_bytes(data, sizeof data), 1);
  EXPECT_EQ(Received(), (Bytes{1, 2}));
  EXPECT_TRUE(trace_.Messages().empty());
}

TEST_F(TransportTest, FailedWritesAreTraced) {
  struct Case {
    const char* what;
    std::function<int()> send;
    Lines lines;
  };
  const std::string tx_byte_error = "transport_tx_byte - ERROR WriteFile. win32err: 0x5\r\n";
  // tx_bytes traces its failure with tx_byte's line, tx_word traces that line plus its own, and
  // tx_long traces only its own line, which includes the count written.
  const Case cases[] = {
      {"tx_byte", [] { return transport_tx_byte(1); }, {tx_byte_error}},
      {"tx_bytes",
       [] {
         const uint8_t data[] = {1, 2};
         return transport_tx_bytes(data, sizeof data);
       },
       {tx_byte_error}},
      {"tx_word", [] { return transport_tx_word(0x0102); }, {tx_byte_error, "transport_tx_word - ERROR transport_tx_byte\r\n"}},
      {"tx_long", [] { return transport_tx_long(0x01020304); },
       {"transport_tx_long - ERROR WriteFile.  win32err: 0x5, written: 0x0\r\n"}},
  };
  // A line that breaks: every write fails with an I/O error.
  plat::testing::AttachSerialDouble(pty_.slave_path)->fail_writes_after = 0;
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace_.Clear();
    EXPECT_EQ(c.send(), 0);
    ExpectTrace(ZONE_ERROR, c.lines);
  }
  // This write error does not mark the port gone; only the hang-up in the next test does.
  EXPECT_EQ(transport_port_gone(), 0);  // broken, not gone
}

// A bench tool's low rates: a write's timeout covers its bytes' line time on
// top of the fixed second, so a block goes out whole at 1200 baud; the
// program's own opens keep the system's fixed timeout.
TEST_F(TransportTest, LineTimeAllowanceLetsABlockOutAtLowRates) {
  struct Case {
    bool allow;
    uint32_t baud;
    uint32_t multiplier;
    int result;
  };
  // Each case lists the allowance, the rate, the expected write multiplier and the tx_bytes
  // result. The multiplier is whole milliseconds per 10-bit byte, rounded up: 1200 baud needs 8.3
  // ms per byte, so 9; 2400 needs 4.2, so 5; 115200 needs 0.09, so 1.
  const Case cases[] = {
      {false, 1200, 0, 0}, {true, 1200, 9, 1}, {true, 2400, 5, 1}, {true, 115200, 1, 1}, {false, 115200, 0, 1},
  };
  // 1 + 256 + 4 = 261 bytes.
  const Bytes block(1 + 256 + 4, 0x5A);  // ACK, the block and its checksum, in one write
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%s line time at %u baud", c.allow ? "with" : "without", c.baud));
    // The allowance is read when the port is opened; switching it off right after the open leaves
    // the timeouts already set, and keeps it off for the later cases and tests.
    transport_allow_line_time(c.allow);
    transport_close();
    ASSERT_EQ(transport_open("COM7:", c.baud, 0), 1);
    transport_allow_line_time(false);
    plat::SerialTimeouts timeouts;
    ASSERT_TRUE(plat::GetSerialTimeouts(transport_get_handle(), &timeouts));
    EXPECT_EQ(timeouts.write_multiplier, c.multiplier);
    EXPECT_EQ(timeouts.write_constant, TRANSPORT_WRITE_TIMEOUT_MS);
    EXPECT_EQ(transport_tx_bytes(block.data(), static_cast<uint32_t>(block.size())), c.result);
    // Without the allowance, the fixed 1000 ms carries 1000 * 1200 / 10000 = 120 of the 261 bytes
    // at 1200 baud, and the write fails. With 9 ms per byte, 261 * 9 + 1000 = 3349 ms covers the
    // roughly 2175 ms of line time.
    EXPECT_EQ(Received().size(), c.result == 1 ? block.size() : 1000u * c.baud / 10000u);
  }
}

// The engine's end hangs up (an adapter unplugged): the first failure traces
// its own line and one line that the port went away; from then on nothing is
// tried on the port, no acknowledged receive pauses, and nothing more is
// traced, until the next open.
TEST_F(TransportTest, PortThatWentAwayStopsEverything) {
  const std::string gone_line =
      "transport - ERROR the port went away. win32err: 0x13; nothing more is sent or received on it\r\n";
  struct Case {
    const char* what;
    std::function<int()> first;
    Lines lines;
  };
  const Case cases[] = {
      {"a write", [] { return transport_tx_byte(1); },
       {"transport_tx_byte - ERROR WriteFile. win32err: 0x13\r\n", gone_line}},
      {"a block write",
       [] {
         const uint8_t data[] = {1, 2};
         return transport_tx_bytes(data, sizeof data);
       },
       {"transport_tx_byte - ERROR WriteFile. win32err: 0x13\r\n", gone_line}},
      {"a read", [] { uint8_t b; return transport_rx_byte(&b); }, {gone_line}},
      {"an acknowledged read", [] { uint8_t b; return transport_rx_byte_ack(&b); }, {gone_line}},
      {"a text read", [] { char text[8]; return transport_rx_string(text, sizeof text); },
       {gone_line, "ERROR: rx_string(). input_len: 0, iSize: 8\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new terminal, since the previous one had its master side closed.
    NewLine();
    Open();
    // Closing the engine's end is the hang-up the transport must notice.
    master_.reset();
    const uint64_t start = clock_.Now();
    // A failed read traces only the gone line, while the text read also traces its own error with
    // nothing received.
    EXPECT_EQ(c.first(), 0);
    EXPECT_EQ(trace_.Messages(), c.lines);
    EXPECT_EQ(transport_port_gone(), 1);
    trace_.Clear();
    uint8_t byte = 0;
    uint16_t word = 0;
    uint32_t value = 0;
    // After the hang-up every call returns 0 at once, with LastError reporting the port gone, no
    // clock time passing and nothing traced.
    EXPECT_EQ(transport_tx_byte(ACK), 0);
    EXPECT_EQ(transport_tx_long(0x01020304), 0);
    EXPECT_EQ(transport_rx_expect(0x31, &byte), 0);
    EXPECT_EQ(transport_rx_word_ack(&word), 0);
    EXPECT_EQ(transport_rx_long_ack(&value), 0);
    EXPECT_EQ(plat::LastError(), plat::kErrPortGone);
    EXPECT_EQ(clock_.Now(), start) << "no pause, no wait";
    EXPECT_EQ(trace_.Messages(), Lines{});
    // The close still succeeds, and the gone flag survives it until the next open.
    EXPECT_EQ(transport_close(), 1);
    EXPECT_EQ(transport_port_gone(), 1);  // still told after the close
  }
  NewLine();
  Open();
  EXPECT_EQ(transport_port_gone(), 0);  // a new open starts afresh
}

TEST_F(TransportTest, NothingWorksWithoutAPort) {
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    Lines lines;
  };
  // Every call fails with 0 and its own error line, except set_baud, which reports 1 and traces
  // nothing.
  const Case cases[] = {
      {"tx_byte", [] { return transport_tx_byte(1); }, 0,
       {"transport_tx_byte - ERROR invalid handle.  win32err: 0x0\r\n"}},
      {"tx_bytes", [] { return transport_tx_bytes(reinterpret_cast<const uint8_t*>("ab"), 2); }, 0,
       {"transport_tx_bytes - ERROR invalid handle.  win32err: 0x0\r\n"}},
      {"tx_word", [] { return transport_tx_word(1); }, 0,
       {"transport_tx_byte - ERROR invalid handle.  win32err: 0x0\r\n", "transport_tx_word - ERROR transport_tx_byte\r\n"}},
      {"tx_long", [] { return transport_tx_long(1); }, 0,
       {"transport_tx_long - ERROR invalid handle.  win32err: 0x0\r\n"}},
      {"rx_byte", [] { uint8_t b = 0; return transport_rx_byte(&b); }, 0,
       {"transport_rx_byte - ERROR invalid handle.  win32err: 0x0\r\n"}},
      {"rx_bytes",
       [] {
         uint8_t buffer[4];
         uint32_t count = 4;
         int result = transport_rx_bytes(buffer, &count);
         EXPECT_EQ(count, 4u) << "the count is left as it was";
         return result;
       },
       0, {"transport_rx_bytes - Handle invalid. win32err: 0x0\r\n"}},
      {"set_read_timeout", [] { return transport_set_read_timeout(100); }, 0,
       {"transport_set_read_timeout - Handle invalid. win32err: 0x0\r\n"}},
      {"set_write_timeout", [] { return transport_set_write_timeout(100); }, 0,
       {"transport_set_write_timeout - Handle invalid. win32err: 0x0\r\n"}},
      {"purge_rx", [] { return transport_purge_rx(); }, 0, {"transport_purge_rx - ERROR invalid transport\r\n"}},
      {"purge_tx", [] { return transport_purge_tx(); }, 0, {"transport_purge_tx - ERROR invalid transport\r\n"}},
      {"set_baud", [] { return transport_set_baud(9600); }, 1, {}},
  };
  HoldNoPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace_.Clear();
    // Clearing the last error first makes every traced code read 0x0, so the traces show that
    // these calls set no error code of their own.
    plat::SetLastErrorCode(plat::kErrNone);
    EXPECT_EQ(c.call(), c.result);
    ExpectTrace(ZONE_ERROR, c.lines);
  }
  // None of the calls opened a port.
  EXPECT_EQ(transport_get_handle(), plat::kNoHandle);
}

// --- timeouts, purges, rate --------------------------------------------

TEST_F(TransportTest, TimeoutSettersLeaveTheOtherDirectionAlone) {
  Open();
  const plat::Handle h = transport_get_handle();
  plat::SerialTimeouts timeouts;
  // The read setter changes only the read constant; the write constant keeps the 1000 ms the open
  // set.
  EXPECT_EQ(transport_set_read_timeout(1000), 1);
  ASSERT_TRUE(plat::GetSerialTimeouts(h, &timeouts));
  EXPECT_EQ(timeouts.read_constant, 1000u);
  EXPECT_EQ(timeouts.write_constant, 1000u);
  EXPECT_EQ(transport_set_write_timeout(250), 1);
  ASSERT_TRUE(plat::GetSerialTimeouts(h, &timeouts));
  // After the write setter, every read field is still as the read setter left it.
  EXPECT_EQ(timeouts.read_interval, plat::kTimeoutAllBits);
  EXPECT_EQ(timeouts.read_multiplier, plat::kTimeoutAllBits);
  EXPECT_EQ(timeouts.read_constant, 1000u);
  EXPECT_EQ(timeouts.write_multiplier, 0u);
  EXPECT_EQ(timeouts.write_constant, 250u);
  ExpectTrace(ZONE_INFO,
              {"transport_set_read_timeout - Accepted timeout settings; interval: -1, multi: -1, const: 1000\r\n",
               "transport_set_write_timeout - Accepted timeout settings; multi: 0, const: 250\r\n"});
}

TEST_F(TransportTest, PurgeNamesAreCrossed) {
  Open();
  // Two bytes wait on the line: the first is read after purge_rx, and the second is the one
  // purge_tx must remove.
  Send({1, 2});
  uint8_t byte = 0;
  EXPECT_EQ(transport_purge_rx(), 1);  // the transmit side: what came in stays
  EXPECT_EQ(transport_rx_byte(&byte), 1);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(transport_purge_tx(), 1);  // the receive side
  byte = kSentinel;
  // Nothing is left after purge_tx, so the read waits out its timeout and leaves the sentinel.
  EXPECT_EQ(transport_rx_byte(&byte), 0);
  EXPECT_EQ(byte, kSentinel);
  EXPECT_TRUE(trace_.Messages().empty());
}

TEST_F(TransportTest, SetBaudChangesOnlyTheRate) {
  Open();
  // Only the rate changes; the 8N1 framing set by the open is kept.
  EXPECT_EQ(transport_set_baud(57600), 1);
  plat::SerialSettings settings;
  ASSERT_TRUE(plat::GetSerialSettings(transport_get_handle(), &settings));
  EXPECT_EQ(settings.baud, 57600u);
  EXPECT_EQ(settings.data_bits, 8);
  EXPECT_EQ(settings.stop_bits, plat::StopBits::kOne);
  EXPECT_EQ(settings.parity, plat::Parity::kNone);
}

}  // namespace
