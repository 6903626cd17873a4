// The terminal's auto power-off rules (see power_rules.h).
#include "power_rules.h"

#include <cstring>

#include "platform.h"

namespace sim {
namespace {

constexpr wchar_t kTimeoutsKey[] = L"System\\CurrentControlSet\\Control\\Power\\Timeouts";
constexpr wchar_t kAcName[] = L"ACSuspendTimeout";
constexpr wchar_t kBatteryName[] = L"BattSuspendTimeout";
constexpr char kPalKeepAliveName[] = "the platform library's keep-alive";

// Reads one value; false when the registry cannot be read.
bool ReadTimeout(plat::Handle key, const wchar_t* name, TimeoutValue* out) {
  *out = TimeoutValue{};
  // With no Timeouts key, each value reads as not set, and the read still counts as known.
  if (key == plat::kNoHandle) return true;  // no key: no value
  char data[256];
  uint32_t size = sizeof(data);
  uint32_t type = 0;
  if (!plat::RegistryQueryValue(key, name, &type, data, &size)) {
    // A missing value counts as read ("not set"). Any other query error makes the whole setting
    // unknown.
    return plat::LastError() == plat::kErrNotFound;
  }
  out->present = true;
  out->type = type;
  out->data.assign(data, size);
  return true;
}

uint32_t DwordOf(const TimeoutValue& value) {
  uint32_t dword = 0;
  // Callers use this only after IsDword has confirmed exactly four bytes.
  std::memcpy(&dword, value.data.data(), sizeof(dword));
  return dword;
}

bool IsDword(const TimeoutValue& value) {
  // A value of another type, such as a string "0", is not a DWORD and so never keeps the terminal
  // awake.
  return value.present && value.type == plat::kRegDword && value.data.size() == sizeof(uint32_t);
}

}  // namespace

std::string TimeoutValue::Describe() const {
  if (!present) return "not set";
  if (IsDword(*this)) return std::to_string(DwordOf(*this)) + " s";
  return "a value of type " + std::to_string(type);
}

bool TimeoutValue::KeepsAwake() const { return IsDword(*this) && DwordOf(*this) == 0; }

bool TimeoutValue::RestoredFrom(const TimeoutValue& own) const {
  if (*this == own) return true;
  // The terminal's keepers save whole minutes: 90 s comes back as 60 s.
  return IsDword(*this) && IsDword(own) && DwordOf(*this) == DwordOf(own) / 60 * 60;
}

PowerRules::Setting PowerRules::Read() const {
  Setting setting;
  HandheldState* state = *state_;
  // This style reads the keep-alive from the shared state and not the registry. The setting is
  // unknown while there is no state.
  if (style_ == KeepAwake::kPalKeepAlive) {
    setting.known = state != nullptr;
    if (state != nullptr) setting.pal_keep_alive = state->pal.last_keep_alive.load();
    return setting;
  }
  plat::Handle key = plat::kNoHandle;
  // When the key is not found, `key` stays kNoHandle and both values read as not set. Any other
  // open failure returns with `known` false.
  if (!plat::RegistryOpenKeyForAccess(plat::RootKey::kLocalMachine, kTimeoutsKey, plat::kKeyQueryValue, &key) &&
      plat::LastError() != plat::kErrNotFound) {
    return setting;
  }
  plat::UniqueHandle owner(key);
  // The && skips the battery value once the AC value cannot be read.
  setting.known = ReadTimeout(key, kAcName, &setting.ac) && ReadTimeout(key, kBatteryName, &setting.battery);
  return setting;
}

void PowerRules::NoteOwnSetting() {
  std::lock_guard<std::mutex> lock(mutex_);
  own_ = Read();
}

void PowerRules::BeforeFlash() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flash_reported_) return;
  const Setting now = Read();
  // An unreadable setting gives no verdict and leaves `flash_reported_` clear, so the next erase
  // or write tries again.
  if (!now.known) return;
  std::string why;
  if (style_ == KeepAwake::kPalKeepAlive) {
    if (now.pal_keep_alive != 1) why = std::string(kPalKeepAliveName) + " is off";
  } else if (!now.ac.KeepsAwake()) {
    why = "ACSuspendTimeout is " + now.ac.Describe();
  } else if (!now.battery.KeepsAwake()) {
    why = "BattSuspendTimeout is " + now.battery.Describe();
  }
  if (why.empty()) return;
  flash_reported_ = true;
  RecordViolation(*state_, "the terminal may suspend during the flash: %s", why.c_str());
}

void PowerRules::JudgeRestore() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Setting now = Read();
  // When the setting cannot be read, both `flash_reported_` and the saved own setting stay as they
  // were.
  if (!now.known) return;
  flash_reported_ = false;
  // With no saved own setting, nothing is judged, and the current setting simply becomes the one
  // to compare against.
  if (own_.known) {
    std::string what;
    if (style_ == KeepAwake::kPalKeepAlive) {
      if (now.pal_keep_alive != own_.pal_keep_alive) {
        what = std::string(kPalKeepAliveName) + (now.pal_keep_alive != 0 ? " is still on" : " is off, it was on");
      }
    } else if (!now.ac.RestoredFrom(own_.ac)) {
      what = "ACSuspendTimeout is " + now.ac.Describe() + ", it was " + own_.ac.Describe();
    } else if (!now.battery.RestoredFrom(own_.battery)) {
      what = "BattSuspendTimeout is " + now.battery.Describe() + ", it was " + own_.battery.Describe();
    }
    if (!what.empty()) {
      RecordViolation(*state_, "the terminal's own power setting is not back after the upgrade: %s", what.c_str());
    }
  }
  // The setting just read becomes the own one. An unchanged wrong setting is therefore reported
  // once and not again at the next restore.
  own_ = now;
}

}  // namespace sim
