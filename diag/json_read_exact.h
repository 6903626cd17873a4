// The exact JSON reader: slower than the quick one, it says where a text
// that is not JSON goes wrong ("at byte 17: expected ':'"), and decides the
// texts the quick one leaves to it.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

// ParseJson's contract (json.h), byte order mark aside: the caller refuses
// one first.
bool ParseJsonExactly(std::string_view text, JsonValue* out, std::string* error);
