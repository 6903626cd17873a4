// Why the last upgrade failed: the first reason noted since the upgrade
// began, kept for the program that tells its user; and the words for a port
// that went away during it.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine_protocol.h"
#include "protocol_internal.h"
#include "trace_log.h"
#include "transport.h"

namespace {

constexpr size_t kReasonBytes = 512;

std::mutex g_reason_lock;
char g_reason[kReasonBytes] = {};

// The port the running upgrade was given, for the note of a port that went away.
std::string g_port_name;

}  // namespace

void upgrade_failure_reset() {
  std::lock_guard<std::mutex> guard(g_reason_lock);
  g_reason[0] = '\0';
}

void upgrade_failure_note(const char* format, ...) {
  char text[kReasonBytes];
  va_list args;
  va_start(args, format);
  if (vsnprintf(text, sizeof(text), format, args) < 0) text[0] = '\0';
  va_end(args);
  std::lock_guard<std::mutex> guard(g_reason_lock);
  if (g_reason[0] != '\0') return;
  ComposeText(g_reason, sizeof(g_reason), "%s", text);
}

void upgrade_failure_text(char* text, size_t size) {
  if (text == nullptr || size == 0) return;
  std::lock_guard<std::mutex> guard(g_reason_lock);
  ComposeText(text, size, "%s", g_reason);
}

void NoteUpgradePort(const char* port) { g_port_name = port != nullptr ? port : "(none)"; }

bool NotePortGone(const char* where, const char* flash) {
  if (transport_port_gone() == 0) return false;
  char text[PROTO_ERROR_TEXT_MAX + 1];
  ComposeText(text, sizeof(text), "the port %s went away (unplugged?) %s; %s", g_port_name.c_str(), where, flash);
  upgrade_failure_note("%s", text);
  LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "%s", text);
  return true;
}
