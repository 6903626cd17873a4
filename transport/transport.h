// Flashwright serial transport: the one serial port of the process and the
// byte-level and acknowledged send and receive operations on it.
// Every operation returns 1 for success and 0 for failure.
#pragma once

#include <cstdint>

#include "platform.h"

// The terminal's answer to every byte an acknowledged receive accepts.
constexpr uint8_t ACK = 0x06;

// Timeouts applied when the transport opens a port itself.
constexpr uint32_t TRANSPORT_READ_TIMEOUT_MS = 5000;
constexpr uint32_t TRANSPORT_WRITE_TIMEOUT_MS = 1000;
// Pause after a failed acknowledged receive, so the engine's watchdog runs out.
constexpr uint32_t TRANSPORT_ACK_FAILURE_PAUSE_MS = 3000;
// Size of transport_rx_string's internal buffer: the largest iSize accepted.
constexpr int TRANSPORT_RX_STRING_MAX = 256;

int transport_open(const char* sPort, uint32_t baud, plat::Handle hPort);
// For a bench tool that offers low rates: from the next transport_open on,
// the write timeout it sets also covers the line time of a write's bytes at
// the open's rate (a per-byte allowance, whole milliseconds rounded up), on
// top of the fixed TRANSPORT_WRITE_TIMEOUT_MS; without it a 256-byte block
// cannot go out at 1200 or 2400 baud. Off by default: the program keeps the
// system's timeouts. Use while no port is held.
void transport_allow_line_time(bool on);
int transport_close();
// The platform error of the last transport_open that could not open its
// port (0 after one that did).
uint32_t transport_open_error();
plat::Handle transport_get_handle();
// 1 once the held port went away (unplugged, hung up, its device node
// removed: kErrPortGone) since transport_open, else 0. From the first such
// failure on, every send and receive fails at once without touching the
// port, and no acknowledged receive pauses: nothing answers on a port that
// is gone.
int transport_port_gone();

int transport_tx_byte(uint8_t byte);
int transport_tx_bytes(const uint8_t* data, uint32_t count);
int transport_tx_word(uint16_t word);
int transport_tx_long(uint32_t value);

int transport_rx_byte(uint8_t* byte);
int transport_rx_bytes(uint8_t* buffer, uint32_t* count);
int transport_rx_byte_ack(uint8_t* byte);
int transport_rx_word_ack(uint16_t* word);
int transport_rx_long_ack(uint32_t* value);
int transport_rx_word(uint16_t* word);
int transport_rx_long(uint32_t* value);
int transport_rx_expect(uint8_t expected, uint8_t* received);
int transport_rx_string(char* buffer, int iSize);

int transport_set_read_timeout(uint32_t ms);
int transport_set_write_timeout(uint32_t ms);
int transport_purge_rx();
int transport_purge_tx();
int transport_set_baud(uint32_t baud);

// A tap on the line: sees every byte the transport moves, as it moves it,
// without changing it. direction is 'H' for bytes the host wrote, 'E' for
// bytes read from the engine; count is what the port reported as moved.
// Called on the transport's thread, after the read or write call returned.
using TransportTap = void (*)(void* context, char direction, const uint8_t* data, uint32_t count);
// Installs the tap (nullptr: none). Use from the transport's thread only,
// while no operation runs.
void transport_set_tap(TransportTap tap, void* context);

// Host turnaround, for the benchmark: while a sample buffer is armed, the
// first send after a receive records the microseconds from the end of that
// receive to the start of the send, up to `capacity` samples. Costs one
// branch per operation while not armed. Use from the transport's thread only.
void transport_turnaround_arm(uint32_t* samples_us, uint32_t capacity);
// Samples recorded since the buffer was armed; disarms it.
uint32_t transport_turnaround_disarm();
