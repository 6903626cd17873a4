// The JSON reader against any bytes. Two readers stand behind ParseJson: the
// quick one (simdjson), and the exact one (nlohmann's parser) for the texts
// the quick one leaves to it and for the error's words. Whatever the quick
// one takes, the exact one takes too, as the same tree; what it refuses,
// the exact one refuses with the same words. A refusal names a byte of the
// text; every string read is UTF-8 (the writer, which replaces only what is
// not UTF-8, gives it back unchanged).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json.h"
#include "json_read_exact.h"

namespace {

// The tree in plain text, numbers to the bit (a zero's sign too).
void Show(const JsonValue& v, std::string* out) {
  char number[64];
  switch (v.kind) {
    case JsonValue::Kind::kNull: *out += "null"; break;
    case JsonValue::Kind::kBool: *out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::kNumber:
      std::snprintf(number, sizeof(number), "%a/%d/%lld", v.number, v.isInteger ? 1 : 0,
                    static_cast<long long>(v.integer));
      *out += number;
      break;
    case JsonValue::Kind::kString: AppendJsonString(out, v.string); break;
    case JsonValue::Kind::kArray:
      *out += '[';
      for (const JsonValue& item : v.items) Show(item, &(*out += ' '));
      *out += ']';
      break;
    case JsonValue::Kind::kObject:
      *out += '{';
      for (const JsonMember& member : v.members) {
        AppendJsonString(&(*out += ' '), member.key);
        Show(member.value, &(*out += ':'));
      }
      *out += '}';
      break;
  }
}

bool ComesBackUnchanged(const std::string& text) {
  std::string written;
  AppendJsonString(&written, text);
  JsonValue v;
  return ParseJson(written, &v) && v.kind == JsonValue::Kind::kString && v.string == text;
}

void CheckStrings(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::kString) FUZZ_EXPECT(ComesBackUnchanged(v.string), "a string read is not UTF-8");
  for (const JsonValue& item : v.items) CheckStrings(item);
  for (const JsonMember& member : v.members) {
    FUZZ_EXPECT(ComesBackUnchanged(member.key), "a key read is not UTF-8");
    CheckStrings(member.value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonValue read;
  std::string error;
  const bool taken = ParseJson(text, &read, &error);
  if (!taken) {
    unsigned long long at = 0;
    char rest = 0;
    FUZZ_EXPECT(std::sscanf(error.c_str(), "at byte %llu: %c", &at, &rest) == 2 && at <= size,
                "a refusal that names no byte of the text: %s", error.c_str());
  } else {
    CheckStrings(read);
  }
  // A byte order mark is refused before either reader sees it.
  if (size > 0 && text[0] == '\xEF') return 0;
  JsonValue exact;
  std::string exactError;
  const bool exactTaken = ParseJsonExactly(text, &exact, &exactError);
  FUZZ_EXPECT(taken == exactTaken, "ParseJson %s a text the exact reader %s (%s)", taken ? "takes" : "refuses",
              exactTaken ? "takes" : "refuses", exactError.c_str());
  if (!taken) {
    FUZZ_EXPECT(error == exactError, "the refusal \"%s\" is not the exact reader's \"%s\"", error.c_str(),
                exactError.c_str());
    return 0;
  }
  std::string quickTree;
  std::string exactTree;
  Show(read, &quickTree);
  Show(exact, &exactTree);
  FUZZ_EXPECT(quickTree == exactTree, "the trees differ: %s against %s", quickTree.c_str(), exactTree.c_str());
  return 0;
}
