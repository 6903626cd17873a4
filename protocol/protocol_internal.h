// Shared conventions of the protocol operations. Private to protocol/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_protocol.h"
#include "platform.h"

// Longest error text recorded and traced by an error report.
constexpr int PROTO_ERROR_TEXT_MAX = 255;
// Size of the module-level status buffer shared by erase_all and write_flash_ex.
constexpr int PROTO_STATUS_BUFFER_SIZE = 256;

// An error report: composes the text (cut to PROTO_ERROR_TEXT_MAX characters),
// records it in "ErrStr" with LogResult, then traces prefix + text + "\r\n"
// in the error zone. prefix is "" , "-> " (a send failed) or "<- " (a reply
// from the engine was missing or wrong).
void ReportProtocolError(const char* prefix, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The pause after a failed engine reply: lets the engine's watchdog run out.
// None once the port went away.
void PauseAfterFailedReply();

// Once the upgrade's port went away (transport_port_gone): notes and records
// (ErrStr) why the upgrade stopped, naming the port, where it stopped
// (`where`: "before the erase", "at block 41 of 782") and what that leaves in
// the engine's flash (`flash`). True when the port went away, false (nothing
// done) while it is there.
bool NotePortGone(const char* where, const char* flash);
// True when the last erase_all gave the engine up while it may still be
// erasing (a bench's erase timeout, a stop request): nothing more is sent to it.
bool EraseAbandoned();

// The module-level status buffer: composes a text into it and posts it.
void PostComposedStatus(StatusCallback callback, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Composes a text into buffer (capacity cap, cap >= 1), cut to at most cap - 1
// bytes without splitting a multi-byte character. Returns the length of the
// text actually stored.
size_t ComposeText(char* buffer, size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The first row of EngineLinkTable that pairs this engine name (narrow text,
// case ignored) with this autodetect answer, or nullptr.
const EngineLinkEntry* FindAutodetectRow(const char* engine, uint8_t response);

// The run's facts for its history (upgrade_facts.cpp). FactsReset begins a
// new upgrade; the sequence notes each step's time since start_ms, the
// driver's version, the engine's report, and every firmware or driver file
// opened and read (from `position`), so each is hashed as it is read.
void FactsReset();
void NoteStep(const char* name, uint64_t start_ms);
void NoteDriverVersion(const char* version);
void NoteEngineReport(const EngineReport& report);
void NoteImageOpened(plat::Handle file, const char* name);
void NoteImageBytes(plat::Handle file, uint64_t position, const uint8_t* data, uint32_t size);
// The image bytes the gates were asked about, handed to a later read of the
// same file instead of reading it again (see AskGates): true when this read
// is served so (*got bytes copied, the handle moved past them). When the file
// is no longer the size it had, *changed is set, the failure noted and traced,
// and nothing is served. (A change that keeps the size cannot reach the
// engine: the bytes served are those checked.)
bool ServeCheckedBytes(plat::Handle file, uint64_t position, uint8_t* buffer, uint32_t size, uint32_t* got,
                       bool* changed);
// Whether the upgrade goes on past the board check: the gates
// (upgrade_add_gate) in turn; the image's digest is completed first, from
// the rest of the image read once and kept, so that the write writes the
// very bytes the gates checked. A skip or a refusal is marked in the facts.
GateVerdict AskGates(const EngineReport& report, const char* image);
