// fwsim's --fault STEP:KIND[=BYTE][@N] (ParseFaultOption) against a plain
// grammar whose steps and kinds are the ones its help text lists
// (kFaultOptionsHelp), in the order of the engine's steps and fault kinds.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fwsim_commands.h"

namespace {

// A fault kind as its help word names it. takes_byte is true when that word carried "=BYTE".
struct Kind {
  std::string name;
  bool takes_byte;
};

// Positions stand for enum values: steps[i] is EngineStep i, and kinds[i] is FaultKind i + 1,
// because kNone holds 0.
struct Vocabulary {
  std::vector<std::string> steps;  // in the order of sim::EngineStep
  std::vector<Kind> kinds;         // in the order of sim::FaultKind, after kNone
};

// The words of the help text after `from` and before `to`.
std::vector<std::string> HelpWords(const std::string& from, const std::string& to) {
  // If either marker is gone, the fuzzer aborts rather than testing against an empty grammar. A
  // missing `from` gives npos, and find(to, npos) is then npos too.
  const std::string help = kFaultOptionsHelp;
  const size_t start = help.find(from);
  const size_t end = help.find(to, start);
  if (start == std::string::npos || end == std::string::npos) {
    std::fprintf(stderr, "the help of --fault no longer lists %s ... %s\n", from.c_str(), to.c_str());
    std::abort();
  }
  // The text between the markers is split on whitespace, and trailing commas and periods are
  // stripped, so "a, b." yields "a" and "b".
  std::istringstream in(help.substr(start + from.size(), end - start - from.size()));
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    while (!word.empty() && (word.back() == ',' || word.back() == '.')) word.pop_back();
    words.push_back(word);
  }
  return words;
}

const Vocabulary& Words() {
  // Built once, on the first call, and shared by every input after it.
  static const Vocabulary vocabulary = [] {
    Vocabulary v;
    // A kind word "NAME=BYTE" becomes name "NAME" with takes_byte true. Without "=BYTE", find
    // gives npos and substr(0, npos) keeps the whole word.
    v.steps = HelpWords("STEP: ", "(e.g.");
    for (const std::string& word : HelpWords("KIND:", "STEP:")) {
      const size_t eq = word.find("=BYTE");
      v.kinds.push_back({word.substr(0, eq), eq != std::string::npos});
    }
    return v;
  }();
  return vocabulary;
}

// Decimal, or hexadecimal after 0x or 0X; 1 to 20 digits, at most max.
bool PlainNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // Hex needs more than two characters, so "0x" alone is read as decimal and fails on 'x'. At most
  // 20 digits keep the 128-bit sum from overflowing before it is checked against max. For example,
  // "0x1F" gives 31, and "0x100" fails for a byte.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 20) return false;
  unsigned __int128 v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
  }
  if (v > max) return false;
  *value = static_cast<uint64_t>(v);
  return true;
}

// STEP ":" KIND, "=" BYTE exactly when the kind takes one, then "@" N or
// nothing.
bool PlainFault(const std::string& text, sim::Fault* fault) {
  const Vocabulary& words = Words();
  size_t at = std::string::npos;
  // The loop does not stop at a match. Since each name is tested with its ':', a text such as
  // "ab:..." matches "ab" but not "a". Duplicate names would leave the last one.
  for (size_t i = 0; i < words.steps.size(); ++i) {
    if (text.compare(0, words.steps[i].size() + 1, words.steps[i] + ":") == 0) {
      fault->step = static_cast<sim::EngineStep>(i);
      at = words.steps[i].size() + 1;
    }
  }
  if (at == std::string::npos) return false;
  const Kind* kind = nullptr;
  for (size_t i = 0; i < words.kinds.size(); ++i) {
    const std::string& name = words.kinds[i].name;
    const size_t end = at + name.size();
    // The kind must end the text or be followed by '=' or '@', so a kind whose name begins
    // another's does not match the longer word.
    if (text.compare(at, name.size(), name) == 0 && (end == text.size() || text[end] == '=' || text[end] == '@')) {
      kind = &words.kinds[i];
      fault->kind = static_cast<sim::FaultKind>(i + 1);
    }
  }
  if (kind == nullptr) return false;
  at += kind->name.size();
  const size_t occurrence_at = text.find('@', at);
  const std::string byte_part = text.substr(at, occurrence_at == std::string::npos ? std::string::npos
                                                                                   : occurrence_at - at);
  uint64_t byte = 0;
  // A byte part must be present exactly when the kind takes one. A byte kind followed straight by
  // "@3" is refused, and so is "=5" after a kind without a byte.
  if (kind->takes_byte != !byte_part.empty()) return false;
  if (kind->takes_byte && (byte_part[0] != '=' || !PlainNumber(byte_part.substr(1), 0xFF, &byte))) return false;
  // Kinds without a byte keep 0, so the parser must leave fault_byte at 0 for them as well.
  fault->fault_byte = static_cast<uint8_t>(byte);
  // Without '@' the occurrence is 1. After '@' it is 0 to 1000000, and an empty N or a second '@'
  // fails the number.
  uint64_t occurrence = 1;
  if (occurrence_at != std::string::npos && !PlainNumber(text.substr(occurrence_at + 1), 1000000, &occurrence)) {
    return false;
  }
  fault->occurrence = static_cast<int>(occurrence);
  return true;
}

// opcode is never set by PlainFault, so the parser must leave it at its default for Same to hold.
bool Same(const sim::Fault& a, const sim::Fault& b) {
  return a.step == b.step && a.kind == b.kind && a.fault_byte == b.fault_byte && a.occurrence == b.occurrence &&
         a.opcode == b.opcode;
}

}  // namespace

// The input is taken as raw text and may hold NUL bytes or line breaks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  sim::Fault fault;
  std::string error;
  const bool parsed = ParseFaultOption(text, &fault, &error);
  sim::Fault model;
  const bool plain = PlainFault(text, &model);
  FUZZ_EXPECT(parsed == plain, "'%s': parsed %d (%s), the grammar says %d", text.c_str(), parsed, error.c_str(),
              plain);
  // A refusal must name the text as "--fault: 'TEXT': ". It may run to more than one line only
  // when the text itself holds a newline.
  if (!parsed) {
    const std::string named = "--fault: '" + text + "': ";
    FUZZ_EXPECT(error.compare(0, named.size(), named) == 0, "the error does not name the text: %s", error.c_str());
    FUZZ_EXPECT(error.find('\n') == std::string::npos || text.find('\n') != std::string::npos,
                "the error is more than one line: %s", error.c_str());
    return 0;
  }
  FUZZ_EXPECT(Same(fault, model), "'%s': step %d kind %d byte %d at %d; the grammar: %d %d %d %d", text.c_str(),
              static_cast<int>(fault.step), static_cast<int>(fault.kind), fault.fault_byte, fault.occurrence,
              static_cast<int>(model.step), static_cast<int>(model.kind), model.fault_byte, model.occurrence);

  // Written in its shortest form, it reads back the same.
  const Vocabulary& words = Words();
  // The shortest form always writes "@N" and writes the byte in decimal, so "=0x0A" comes back as
  // "=10". Reading it again must give the same fault.
  std::string written = words.steps[static_cast<size_t>(fault.step)] + ":" +
                        words.kinds[static_cast<size_t>(fault.kind) - 1].name;
  if (words.kinds[static_cast<size_t>(fault.kind) - 1].takes_byte) written += "=" + std::to_string(fault.fault_byte);
  written += "@" + std::to_string(fault.occurrence);
  sim::Fault again;
  FUZZ_EXPECT(ParseFaultOption(written, &again, &error) && Same(again, fault), "'%s' does not read back: %s",
              written.c_str(), error.c_str());
  return 0;
}
