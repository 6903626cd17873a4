// The engine's fault options, shared by fwsim engine and fwsim serve.
#include <string>

#include "command_line.h"
#include "fwsim_commands.h"

// Spliced into fwsim engine's usage text through its %s, between the version-length options and
// --pace.
const char kFaultOptionsHelp[] =
    "  --erase-waits N          a slow erase: it answers within the host's Nth read\n"
    "                           timeout of 5000 ms (default 0: at once; 151 or more:\n"
    "                           never in time, an endless erase)\n"
    "  --fault STEP:KIND[@N]    inject a fault at the Nth time the engine reaches STEP\n"
    "                           (default 1; 0: every time); may be repeated. KIND:\n"
    "                           silence, wrong-byte=BYTE, bad-checksum, stray-byte=BYTE.\n"
    "                           STEP: autodetect download-start block-request\n"
    "                           checksum-request download-done command-ack ack-mode-done\n"
    "                           flash-size driver-version version-words version-text\n"
    "                           erase-done write-done remove-done\n"
    "                           (e.g. --fault write-done:silence@3)\n";

namespace {

// Fault injection on the command line: --fault STEP:KIND[=BYTE][@N].
struct NamedStep {
  // The spelling --fault takes for the step.
  const char* name;
  sim::EngineStep step;
};
// Searched in order by ParseFaultOption and listed in the same order by StepNames; note that
// "driver-version" maps to kFlashVersion.
constexpr NamedStep kSteps[] = {
    {"autodetect", sim::EngineStep::kAutodetect},
    {"download-start", sim::EngineStep::kDownloadStart},
    {"block-request", sim::EngineStep::kBlockRequest},
    {"checksum-request", sim::EngineStep::kChecksumRequest},
    {"download-done", sim::EngineStep::kDownloadDone},
    {"command-ack", sim::EngineStep::kCommandAck},
    {"ack-mode-done", sim::EngineStep::kAckModeDone},
    {"flash-size", sim::EngineStep::kFlashSize},
    {"driver-version", sim::EngineStep::kFlashVersion},
    {"version-words", sim::EngineStep::kVersionWords},
    {"version-text", sim::EngineStep::kVersionText},
    {"erase-done", sim::EngineStep::kEraseDone},
    {"write-done", sim::EngineStep::kWriteDone},
    {"remove-done", sim::EngineStep::kRemoveDone},
};

struct NamedKind {
  const char* name;
  sim::FaultKind kind;
  // True for kinds that must carry =BYTE, false for kinds that must not.
  bool takes_byte;
};
constexpr NamedKind kKinds[] = {
    {"silence", sim::FaultKind::kSilence, false},
    {"wrong-byte", sim::FaultKind::kWrongByte, true},
    {"bad-checksum", sim::FaultKind::kBadChecksum, false},
    {"stray-byte", sim::FaultKind::kStrayByte, true},
};

// The step names joined by single spaces, for the unknown-step message.
std::string StepNames() {
  std::string names;
  for (const NamedStep& s : kSteps) names += (names.empty() ? "" : " ") + std::string(s.name);
  return names;
}

}  // namespace

// Splits "STEP:KIND[=BYTE][@N]" from the outside in: "write-done:silence@3" gives occurrence 3,
// step write-done and kind silence; "stray-byte=0x7E" gives a byte text of "0x7E".
bool ParseFaultOption(const std::string& text, sim::Fault* fault, std::string* error) {
  const auto fail = [&](const std::string& why) {
    *error = "--fault: '" + text + "': " + why;
    return false;
  };
  std::string rest = text;
  // Everything after the first '@' is the occurrence, from 0 to 1000000; without '@'
  // fault->occurrence keeps the value it had.
  if (size_t at = rest.find('@'); at != std::string::npos) {
    uint64_t occurrence = 0;
    if (!cli::ParseNumber(rest.substr(at + 1), 1000000, &occurrence)) {
      return fail("the occurrence after '@' is not a number (0: every one)");
    }
    fault->occurrence = static_cast<int>(occurrence);
    rest.resize(at);
  }
  // The first colon splits step from kind; any later colon stays in the kind, which then matches
  // no name.
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return fail("expected STEP:KIND");
  const std::string step = rest.substr(0, colon);
  std::string kind = rest.substr(colon + 1);
  std::string byte_text;
  // The byte is split off the kind only, so an '=' in the step part leaves the step unmatched.
  const size_t eq = kind.find('=');
  if (eq != std::string::npos) {
    byte_text = kind.substr(eq + 1);
    kind.resize(eq);
  }
  const NamedStep* named_step = nullptr;
  for (const NamedStep& s : kSteps) {
    if (step == s.name) named_step = &s;
  }
  if (named_step == nullptr) return fail("unknown step '" + step + "'; steps: " + StepNames());
  const NamedKind* named_kind = nullptr;
  for (const NamedKind& k : kKinds) {
    if (kind == k.name) named_kind = &k;
  }
  if (named_kind == nullptr) {
    return fail("unknown fault '" + kind + "'; faults: silence, wrong-byte=BYTE, bad-checksum, stray-byte=BYTE");
  }
  uint64_t byte = 0;
  if (named_kind->takes_byte && !cli::ParseNumber(byte_text, 0xFF, &byte)) {
    return fail(std::string(named_kind->name) + " needs =BYTE, a number from 0 to 0xFF");
  }
  // A kind without a byte refuses any '=', even with nothing after it.
  if (!named_kind->takes_byte && eq != std::string::npos) return fail(std::string(named_kind->name) + " takes no byte");
  fault->step = named_step->step;
  fault->kind = named_kind->kind;
  // Kinds that take no byte get fault_byte 0.
  fault->fault_byte = static_cast<uint8_t>(byte);
  return true;
}


