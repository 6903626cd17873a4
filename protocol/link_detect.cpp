// Link detection: the boot code answers AUTODETECT_BYTE with a byte that
// identifies the engine; only an answer the catalogue pairs with the expected
// engine name is accepted.
#include "engine_protocol.h"
#include "protocol_internal.h"
#include "trace_log.h"
#include "transport.h"

namespace {

// The last byte any attempt of the last link detection received, or -1.
int g_last_answer = -1;

// Sends AUTODETECT_BYTE up to LINK_DETECT_ATTEMPTS times. With an engine
// name, an answer ends the attempts only when the catalogue pairs it with
// that name; without one (identification), any answer ends them.
int RunAttempts(const char* engine_name) {
  transport_set_read_timeout(LINK_DETECT_TIMEOUT_MS);
  g_last_answer = -1;
  int result = PROTO_FAILURE;
  for (int attempt = 0; attempt < LINK_DETECT_ATTEMPTS; ++attempt) {
    result = PROTO_FAILURE;
    TraceMsg(true, ZONE_INFO, "-> autodetect byte: 0x%x, cnt: %d\r\n", AUTODETECT_BYTE, attempt);
    if (transport_tx_byte(AUTODETECT_BYTE) != 1) {
      TraceMsg(true, ZONE_ERROR, "data_rate_detect - ERROR tx byte. cnt: %d\r\n", attempt);
      LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "Autodetect ERROR");
      if (transport_port_gone()) break;  // no engine answers on a port that is gone
      continue;
    }
    uint8_t answer = 0;
    const uint32_t start_ms = plat::TickCount();
    const int received = transport_rx_byte(&answer);
    const uint32_t elapsed_ms = plat::TickCount() - start_ms;
    if (received != 1 && transport_port_gone()) break;
    if (received != 1) continue;  // a silent engine is not traced
    g_last_answer = answer;
    TraceMsg(true, ZONE_INFO, "\t<- autodetect: 0x%x, dur: %d\r\n", answer, static_cast<int>(elapsed_ms));
    result = PROTO_LINK_FAILED;
    if (engine_name == nullptr) {
      result = PROTO_SUCCESS;
      break;
    }
    if (const EngineLinkEntry* row = FindAutodetectRow(engine_name, answer)) {
      TraceMsg(true, ZONE_INFO, "autodetect - found match scan: %ls, validrsp: 0x%x\r\n", row->name,
               row->autodetect_rsp);
      result = PROTO_SUCCESS;
      break;
    }
  }
  // Every later exchange runs with the transport's usual read timeout.
  transport_set_read_timeout(TRANSPORT_READ_TIMEOUT_MS);
  return result;
}

}  // namespace

int data_rate_detect(const char* engine_name) {
  // Without a name no row can accept the answer: the attempts run as for an
  // engine the catalogue does not know.
  static constexpr char kNoName[] = "";
  return RunAttempts(engine_name != nullptr ? engine_name : kNoName);
}

int link_detect_answer() { return g_last_answer; }

int engine_identify(const char* port, uint32_t baud, uint8_t* answer, plat::Handle port_handle) {
  if (answer == nullptr) return PROTO_ARGUMENT_MISSING;
  TraceMsg(true, ZONE_INFO, "engine_identify - port: %s, baud: %u\r\n", port != nullptr ? port : "", baud);
  int result = PROTO_FAILURE;
  if (transport_open(port, baud, port_handle) == 1) {
    result = RunAttempts(nullptr);
    if (result == PROTO_SUCCESS) *answer = static_cast<uint8_t>(g_last_answer);
  }
  transport_close();
  return result;
}
