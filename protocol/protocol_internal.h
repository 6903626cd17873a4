// Shared conventions of the protocol operations. Private to protocol/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_protocol.h"
#include "image_file.h"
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
// (ErrStr) why the upgrade stopped, naming the port (the one the upgrade
// gave NoteUpgradePort), where it stopped
// (`where`: "before the erase", "at block 41 of 782") and what that leaves in
// the engine's flash (`flash`). True when the port went away, false (nothing
// done) while it is there.
bool NotePortGone(const char* where, const char* flash);
// The port the running upgrade was given (nullptr: "(none)"), for
// NotePortGone (failure_reason.cpp).
void NoteUpgradePort(const char* port);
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
// new upgrade and makes the facts the image room's listener: every firmware
// or driver file opened and read is hashed as it is read. The sequence notes
// each step's time since start_ms, the driver's version, the engine's report.
void FactsReset();
void NoteStep(const char* name, uint64_t start_ms);
void NoteDriverVersion(const char* version);
void NoteEngineReport(const EngineReport& report);
// Reads the rest of the image through its open (the header's), from where
// its digest stands, so that the digest is complete; keep: the bytes are
// kept, and a later read of them through any open of the same file is served
// from them instead (while the file keeps the size it had: else that read
// fails, the failure noted and traced. A change that keeps the size cannot
// reach the engine: the bytes served are those checked).
void CompleteImageDigest(ImageFile& image, bool keep);
// Whether the upgrade goes on past the board check: the gates
// (upgrade_add_gate) in turn; the image's digest is completed first and its
// bytes kept (CompleteImageDigest), so that the write writes the very bytes
// the gates checked. A skip or a refusal is marked in the facts.
GateVerdict AskGates(const EngineReport& report, ImageFile& image);
