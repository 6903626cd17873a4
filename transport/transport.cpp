// The serial transport: one port per process, held in a module-level handle,
// with byte-level and acknowledged send and receive operations on it.
#include "transport.h"

#include <cstring>

#include "trace_log.h"

namespace {

// The held port: 0 until transport_open sets it.
plat::Handle g_port = plat::kNoHandle;

// The send, receive and timeout operations treat both values as "no port".
bool PortHeld() { return g_port != plat::kNoHandle && g_port != plat::kInvalidHandle; }

uint32_t Win32Err() { return plat::LastError(); }

// The error of the last transport_open that failed to open its port.
uint32_t g_open_error = 0;

// Set by the first failure that found the held port gone; cleared by the next open.
bool g_port_gone = false;

// transport_allow_line_time, and the per-byte allowance of the port held now
// (0: none, the system's timeouts).
bool g_allow_line_time = false;
uint32_t g_write_ms_per_byte = 0;

// Notes a failure of the held port: one that found it gone marks it so, with
// one trace line. The failing operation has traced its own line before.
void NoteFailure(uint32_t error) {
  if (error != plat::kErrPortGone || g_port_gone) return;
  g_port_gone = true;
  TraceMsg(true, ZONE_ERROR,
           "transport - ERROR the port went away. win32err: 0x%x; nothing more is sent or received on it\r\n", error);
  plat::SetLastErrorCode(error);
}

// True (with the error set) when the held port went away: nothing is tried on it.
bool PortGone() {
  if (g_port_gone) plat::SetLastErrorCode(plat::kErrPortGone);
  return g_port_gone;
}

constexpr size_t kPortNameChars = 256;

// Host turnaround samples (transport_turnaround_arm).
struct Turnaround {
  uint32_t* samples = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint64_t last_rx_us = 0;  // end of the last receive not yet followed by a send
};
Turnaround g_turnaround;

// The tap on the line (transport_set_tap).
TransportTap g_tap = nullptr;
void* g_tap_context = nullptr;

void Tap(char direction, const uint8_t* data, uint32_t count) {
  if (g_tap != nullptr && count != 0) g_tap(g_tap_context, direction, data, count);
}

void NoteReceived() {
  if (g_turnaround.samples != nullptr) g_turnaround.last_rx_us = plat::NowUs();
}

void NoteSending() {
  if (g_turnaround.samples == nullptr || g_turnaround.last_rx_us == 0) return;
  if (g_turnaround.count < g_turnaround.capacity) {
    g_turnaround.samples[g_turnaround.count++] = static_cast<uint32_t>(plat::NowUs() - g_turnaround.last_rx_us);
  }
  g_turnaround.last_rx_us = 0;
}

// One write call of one byte; true if it reported success and moved the byte.
bool WriteOneByte(uint8_t byte, uint32_t* written) {
  *written = 0;
  NoteSending();
  const bool ok = plat::Write(g_port, &byte, 1, written);
  Tap('H', &byte, *written);
  return ok && *written != 0;
}

// One byte of an acknowledged receive: the byte, then ACK (its result
// ignored). A failed receive pauses so that the engine's watchdog runs out.
bool ReceiveAndAck(uint8_t* byte) {
  if (!transport_rx_byte(byte)) {
    if (!g_port_gone) plat::SleepMs(TRANSPORT_ACK_FAILURE_PAUSE_MS);
    return false;
  }
  (void)transport_tx_byte(ACK);
  return true;
}

// A 32-bit value as two words, high word first, each through `receive_word`
// (the low word is not attempted after a failed high word). 1, or 0 with
// *value untouched.
int ReceiveLong(int (*receive_word)(uint16_t*), uint32_t* value) {
  uint16_t high = 0;
  uint16_t low = 0;
  if (!receive_word(&high) || !receive_word(&low)) return 0;
  *value = static_cast<uint32_t>(high) * 65536u + low;
  return 1;
}

// The line settings written whole when the transport opens the port itself.
plat::SerialSettings TransportLineSettings(uint32_t baud) {
  plat::SerialSettings dcb;
  dcb.baud = baud;
  dcb.data_bits = 8;
  dcb.parity = plat::Parity::kNone;
  dcb.parity_check = false;
  dcb.stop_bits = plat::StopBits::kOne;
  dcb.binary = true;
  dcb.cts_output_flow = false;
  dcb.dsr_output_flow = false;
  dcb.dtr = plat::LineControl::kDisable;
  dcb.rts = plat::LineControl::kDisable;
  dcb.dsr_sensitivity = false;
  dcb.tx_continue_on_xoff = true;
  dcb.xon_xoff_output = false;
  dcb.xon_xoff_input = false;
  dcb.error_char_replace = false;
  dcb.null_strip = false;
  dcb.abort_on_error = false;
  dcb.event_char = 0;
  return dcb;
}

// The two timeout operations differ only in the fields they set and log.
struct TimeoutOp {
  const char* name;
  void (*apply)(plat::SerialTimeouts* t, uint32_t ms);
  void (*log)(const plat::SerialTimeouts& t);
};

int SetTimeout(const TimeoutOp& op, uint32_t ms) {
  if (!PortHeld()) {
    TraceMsg(true, ZONE_ERROR, "%s - Handle invalid. win32err: 0x%x\r\n", op.name, Win32Err());
    return 0;
  }
  plat::SerialTimeouts timeouts;
  if (!plat::GetSerialTimeouts(g_port, &timeouts)) {
    TraceMsg(true, ZONE_ERROR, "%s - ERROR getting timeout. win32err: 0x%x\r\n", op.name, Win32Err());
    return 0;
  }
  op.apply(&timeouts, ms);
  if (!plat::SetSerialTimeouts(g_port, timeouts)) {
    TraceMsg(true, ZONE_ERROR, "%s - ERROR setting timeout. win32err: 0x%x\r\n", op.name, Win32Err());
    return 0;
  }
  if (plat::GetSerialTimeouts(g_port, &timeouts)) op.log(timeouts);
  return 1;
}

const TimeoutOp kReadTimeout = {
    "transport_set_read_timeout",
    [](plat::SerialTimeouts* t, uint32_t ms) {
      // Return what is buffered, else the first byte to arrive, else nothing after ms.
      t->read_interval = plat::kTimeoutAllBits;
      t->read_multiplier = plat::kTimeoutAllBits;
      t->read_constant = ms;
    },
    [](const plat::SerialTimeouts& t) {
      TraceMsg(true, ZONE_INFO,
               "transport_set_read_timeout - Accepted timeout settings; interval: %d, multi: %d, const: %d\r\n",
               static_cast<int>(t.read_interval), static_cast<int>(t.read_multiplier),
               static_cast<int>(t.read_constant));
    },
};

const TimeoutOp kWriteTimeout = {
    "transport_set_write_timeout",
    [](plat::SerialTimeouts* t, uint32_t ms) {
      // The whole write within ms; a per-byte allowance only where asked for.
      t->write_multiplier = g_write_ms_per_byte;
      t->write_constant = ms;
    },
    [](const plat::SerialTimeouts& t) {
      TraceMsg(true, ZONE_INFO, "transport_set_write_timeout - Accepted timeout settings; multi: %d, const: %d\r\n",
               static_cast<int>(t.write_multiplier), static_cast<int>(t.write_constant));
    },
};

// Both purge operations need a held port (0 only) and purge one direction.
int Purge(const char* name, uint32_t flags, const char* failure_text) {
  if (g_port == plat::kNoHandle) {
    TraceMsg(true, ZONE_ERROR, "%s - ERROR invalid transport\r\n", name);
    return 0;
  }
  if (!plat::PurgeSerial(g_port, flags)) {
    TraceMsg(true, ZONE_ERROR, failure_text, Win32Err());
    return 0;
  }
  return 1;
}

}  // namespace

int transport_open(const char* sPort, uint32_t baud, plat::Handle hPort) {
  TraceMsg(true, ZONE_INFO, "transport_open - in.  sPort: %s, baud: %d, hPort: 0xx%x\r\n",
           sPort ? sPort : "(null)", static_cast<int>(baud), hPort);
  if (hPort != plat::kNoHandle) {
    g_port = hPort;
    g_port_gone = false;
    g_write_ms_per_byte = 0;
    TraceMsg(true, ZONE_INFO, "transport_open - Using already configured port handle\r\n");
    return 1;
  }

  // A name that does not fit is refused rather than opened cut short.
  wchar_t wide_name[kPortNameChars] = {};
  plat::Handle port = plat::kInvalidHandle;
  if (sPort && plat::NarrowToWide(sPort, -1, wide_name, static_cast<int>(kPortNameChars)) > 0) {
    port = plat::OpenSerialPort(wide_name);
  } else if (!sPort) {
    plat::SetLastErrorCode(plat::kErrInvalidParameter);
  }
  if (port == plat::kNoHandle || port == plat::kInvalidHandle) {
    g_open_error = Win32Err();
    TraceMsg(true, ZONE_ERROR, "transport_open - ERROR opening transport. win32err: 0x%x\r\n", g_open_error);
    return 0;
  }
  g_open_error = 0;
  g_port = port;
  g_port_gone = false;
  // A byte is 10 bits on the line (start, 8 data, stop).
  g_write_ms_per_byte = g_allow_line_time && baud != 0 ? (10u * 1000u + baud - 1) / baud : 0;
  TraceMsg(true, ZONE_INFO, "transport_open - x%x=CreateFile(%ls)\r\n", g_port, wide_name);

  plat::SerialSettings dcb = TransportLineSettings(baud);
  if (!plat::SetSerialSettings(g_port, dcb)) {
    TraceMsg(true, ZONE_ERROR, "transport_open - Failed to set DCB\r\n");
  } else {
    TraceMsg(true, ZONE_INFO, "transport_open - DCB = baud: %d, parity: %d, stopbits: %d, databits: %d\r\n",
             static_cast<int>(dcb.baud), static_cast<int>(dcb.parity_check), 1, static_cast<int>(dcb.data_bits));
  }
  (void)plat::GetSerialSettings(g_port, &dcb);
  TraceMsg(true, ZONE_INFO, "transport_open - Cur DCB state.  baud: %d, parity: %d, databits: %d\r\n",
           static_cast<int>(dcb.baud), static_cast<int>(dcb.parity_check), static_cast<int>(dcb.data_bits));

  (void)transport_set_read_timeout(TRANSPORT_READ_TIMEOUT_MS);
  (void)transport_set_write_timeout(TRANSPORT_WRITE_TIMEOUT_MS);
  // The names are crossed: purge_rx empties the transmit side, purge_tx the receive side.
  (void)transport_purge_rx();
  (void)transport_purge_tx();
  return 1;
}

int transport_close() {
  if (!PortHeld()) return 1;
  TraceMsg(true, ZONE_INFO, "transport_close - Closing port. hport: 0x%X\r\n", g_port);
  if (!plat::CloseHandle(g_port)) {
    TraceMsg(true, ZONE_ERROR, "ERROR Closing port: 0x%X, win32err: 0x%x\r\n", g_port, Win32Err());
    return 0;
  }
  // Forgotten, so that a stale value is never used on a handle reissued later.
  g_port = plat::kNoHandle;
  return 1;
}

plat::Handle transport_get_handle() { return g_port; }

void transport_allow_line_time(bool on) { g_allow_line_time = on; }

int transport_port_gone() { return g_port_gone ? 1 : 0; }

void transport_set_tap(TransportTap tap, void* context) {
  g_tap = tap;
  g_tap_context = context;
}

int transport_tx_byte(uint8_t byte) {
  if (!PortHeld()) {
    TraceMsg(true, ZONE_ERROR, "transport_tx_byte - ERROR invalid handle.  win32err: 0x%x\r\n", Win32Err());
    return 0;
  }
  if (PortGone()) return 0;
  uint32_t written = 0;
  if (!WriteOneByte(byte, &written)) {
    const uint32_t error = Win32Err();
    TraceMsg(true, ZONE_ERROR, "transport_tx_byte - ERROR WriteFile. win32err: 0x%x\r\n", error);
    NoteFailure(error);
    return 0;
  }
  return 1;
}

int transport_tx_bytes(const uint8_t* data, uint32_t count) {
  if (!PortHeld()) {
    TraceMsg(true, ZONE_ERROR, "transport_tx_bytes - ERROR invalid handle.  win32err: 0x%x\r\n", Win32Err());
    return 0;
  }
  if (PortGone()) return 0;
  // A short write still counts: only the call's own result matters.
  uint32_t written = 0;
  NoteSending();
  const bool ok = plat::Write(g_port, data, count, &written);
  Tap('H', data, written);
  if (!ok) {
    const uint32_t error = Win32Err();
    TraceMsg(true, ZONE_ERROR, "transport_tx_byte - ERROR WriteFile. win32err: 0x%x\r\n", error);
    NoteFailure(error);
    return 0;
  }
  return 1;
}

int transport_tx_word(uint16_t word) {
  if (!transport_tx_byte(static_cast<uint8_t>(word >> 8)) || !transport_tx_byte(static_cast<uint8_t>(word))) {
    TraceMsg(true, ZONE_ERROR, "transport_tx_word - ERROR transport_tx_byte\r\n");
    return 0;
  }
  return 1;
}

int transport_tx_long(uint32_t value) {
  if (!PortHeld()) {
    TraceMsg(true, ZONE_ERROR, "transport_tx_long - ERROR invalid handle.  win32err: 0x%x\r\n", Win32Err());
    return 0;
  }
  if (PortGone()) return 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint32_t written = 0;
    if (!WriteOneByte(static_cast<uint8_t>(value >> shift), &written)) {
      const uint32_t error = Win32Err();
      TraceMsg(true, ZONE_ERROR, "transport_tx_long - ERROR WriteFile.  win32err: 0x%x, written: 0x%x\r\n", error,
               written);
      NoteFailure(error);
      return 0;
    }
  }
  return 1;
}

int transport_rx_byte(uint8_t* byte) {
  if (!PortHeld()) {
    TraceMsg(true, ZONE_ERROR, "transport_rx_byte - ERROR invalid handle.  win32err: 0x%x\r\n", Win32Err());
    return 0;
  }
  if (PortGone()) return 0;
  // A read that times out succeeds with nothing read: a quiet failure here.
  uint32_t read = 0;
  const bool ok = plat::Read(g_port, byte, 1, &read);
  Tap('E', byte, read);
  if (!ok) NoteFailure(Win32Err());
  if (!ok || read != 1) return 0;
  NoteReceived();
  return 1;
}

int transport_rx_bytes(uint8_t* buffer, uint32_t* count) {
  if (!PortHeld()) {
    TraceMsg(true, ZONE_ERROR, "transport_rx_bytes - Handle invalid. win32err: 0x%x\r\n", Win32Err());
    return 0;
  }
  if (PortGone()) return 0;
  uint32_t read = 0;
  const bool ok = plat::Read(g_port, buffer, *count, &read);
  Tap('E', buffer, read);
  if (!ok) NoteFailure(Win32Err());
  if (ok || read == *count) {
    *count = read;
    return 1;
  }
  return 0;
}

int transport_rx_byte_ack(uint8_t* byte) {
  if (!transport_rx_byte(byte)) {
    if (!g_port_gone) plat::SleepMs(TRANSPORT_ACK_FAILURE_PAUSE_MS);
    return 0;
  }
  return transport_tx_byte(ACK);
}

int transport_rx_word_ack(uint16_t* word) {
  uint8_t high = 0;
  uint8_t low = 0;
  // The low byte is not attempted after a failed high byte.
  if (!ReceiveAndAck(&high) || !ReceiveAndAck(&low)) return 0;
  *word = static_cast<uint16_t>(high * 256 + low);
  return 1;
}

int transport_rx_long_ack(uint32_t* value) { return ReceiveLong(transport_rx_word_ack, value); }

int transport_rx_word(uint16_t* word) {
  uint8_t high = 0;
  uint8_t low = 0;
  if (!transport_rx_byte(&high)) {
    TraceMsg(true, ZONE_ERROR, "ERROR transport_rx_word: rx'ing first byte of word, rx1: 0x%x\r\n", high);
    return 0;
  }
  if (!transport_rx_byte(&low)) {
    TraceMsg(true, ZONE_ERROR, "ERROR transport_rx_word: rx'd second byte of word, rx2: 0x%x\r\n", low);
    return 0;
  }
  *word = static_cast<uint16_t>(high * 256 + low);
  return 1;
}

int transport_rx_long(uint32_t* value) { return ReceiveLong(transport_rx_word, value); }

int transport_rx_expect(uint8_t expected, uint8_t* received) {
  uint8_t byte = 0;
  if (!transport_rx_byte(&byte)) return 0;
  *received = byte;
  return byte == expected ? 1 : 0;
}

int transport_rx_string(char* buffer, int iSize) {
  if (iSize > TRANSPORT_RX_STRING_MAX) {
    TraceMsg(true, ZONE_ERROR, "ERROR: transport_rx_string(), Client input buff too small\r\n");
    return 0;
  }
  char text[TRANSPORT_RX_STRING_MAX] = {};
  int i = 0;
  bool received_all = true;
  for (;;) {
    uint8_t byte = 0;
    if (!ReceiveAndAck(&byte)) {
      received_all = false;
      break;
    }
    // A byte beyond the internal buffer is taken and acknowledged, not stored.
    if (i < TRANSPORT_RX_STRING_MAX) text[i] = static_cast<char>(byte);
    if (byte == 0) break;
    // One byte more than iSize is taken when none of the first iSize is NUL.
    bool room = i < iSize;
    ++i;
    if (!room) break;
  }
  if (received_all && i < iSize) {
    std::memcpy(buffer, text, static_cast<size_t>(i) + 1);
    return 1;
  }
  TraceMsg(true, ZONE_ERROR, "ERROR: rx_string(). input_len: %d, iSize: %d\r\n", i, iSize);
  return 0;
}

int transport_set_read_timeout(uint32_t ms) { return SetTimeout(kReadTimeout, ms); }

int transport_set_write_timeout(uint32_t ms) { return SetTimeout(kWriteTimeout, ms); }

int transport_purge_rx() {
  return Purge("transport_purge_rx", plat::kPurgeTxAbort | plat::kPurgeTxClear,
               "transport_purge_tx - ERROR purging TX buffer. win32err: 0x%x\r\n");
}

int transport_purge_tx() {
  return Purge("transport_purge_tx", plat::kPurgeRxAbort | plat::kPurgeRxClear,
               "transport_purge_tx - ERROR purging RX buffer. win32err: 0x%x\r\n");
}

int transport_set_baud(uint32_t baud) {
  if (g_port == plat::kNoHandle) return 1;
  plat::SerialSettings dcb;
  (void)plat::GetSerialSettings(g_port, &dcb);
  dcb.baud = baud;
  (void)plat::SetSerialSettings(g_port, dcb);
  return 1;
}

void transport_turnaround_arm(uint32_t* samples_us, uint32_t capacity) {
  g_turnaround = Turnaround{samples_us, samples_us != nullptr ? capacity : 0, 0, 0};
}

uint32_t transport_turnaround_disarm() {
  const uint32_t count = g_turnaround.count;
  g_turnaround = Turnaround{};
  return count;
}

uint32_t transport_open_error() { return g_open_error; }
