// The power timeouts a family keeps in the registry (the Tavo family and the
// Tolvane adapter): read and written in minutes (the registry holds seconds),
// set to 0 by KeepAlive(1) so that the terminal cannot suspend during the
// flash, and put back by KeepAlive(0) exactly as KeepAlive(1) found them.
// One keeper serves both families, each with its own trace texts, its own
// saved values and its own registry place. Private to terminal/.
#pragma once

#include <cstdint>
#include <vector>

#include "terminal_interface.h"

namespace term {

// The trace texts of one family's power-timeout operations (printf formats).
struct PowerTimeoutTexts {
  const char* who;               // begins the keeper's own lines: "Tavo", "CTolvaneInterface"
  const char* ac_read_failed;    // GetDeviceOff_ExtPwr failed, with the seconds read (0)
  const char* batt_read_failed;  // GetDevOffBatt failed
  const char* batt_values;       // GetDevOffBatt: seconds, minutes
  const char* batt_adjusted;     // SetDevOffBatt: the minutes
  const char* saved;             // KeepAlive(1): the two minute values
  const char* save_failed;       // KeepAlive(1): the two read statuses
  const char* disable_failed;    // KeepAlive(1): the two write statuses
  const char* restored;          // KeepAlive(0): the two minute values
  const char* restore_failed;    // KeepAlive(0): the two write statuses
};

// Where a family's power timeouts live in the registry.
struct PowerTimeoutPlace {
  plat::RootKey root;
  const wchar_t* key;
  const wchar_t* ac_value;    // "ACSuspendTimeout"
  const wchar_t* batt_value;  // "BattSuspendTimeout"
};

// What a KeepAlive(1) found for one power timeout value, so that the
// matching KeepAlive(0) puts back exactly that and nothing else.
enum class SavedTimeout {
  kNothing,     // no KeepAlive(1) since the last restore: nothing to put back
  kValue,       // read: the minutes are saved
  kMissing,     // the value did not exist: remove the 0 KeepAlive(1) wrote
  kRaw,         // there but no timeout (another type or size): its type and bytes are saved
  kUnreadable,  // there, but not even its bytes could be read: nothing to put back
};

// A registry value as it was found: its type and bytes.
struct RawRegistryValue {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

// One family's saved state, for the process: the minutes (the family's class
// statics) and what each KeepAlive(1) found.
struct PowerTimeoutSave {
  PowerTimeoutSave(int32_t& ac, int32_t& dc) : ac_minutes(ac), dc_minutes(dc) {}

  int32_t& ac_minutes;
  int32_t& dc_minutes;
  SavedTimeout found[2] = {SavedTimeout::kNothing, SavedTimeout::kNothing};
  RawRegistryValue raw[2];

  // Forgets everything (tests: a fresh process).
  void Reset();
};

class PowerTimeoutKeeper {
 public:
  PowerTimeoutKeeper(const PowerTimeoutTexts& texts, const PowerTimeoutPlace& place, PowerTimeoutSave* save)
      : m_texts(texts), m_place(place), m_save(*save) {}

  // S_OK or E_FAIL.
  HRESULT GetDeviceOff_ExtPwr(int32_t* minutes);
  // S_OK or the registry's status.
  HRESULT SetDeviceOff_ExtPwr(int32_t minutes);
  HRESULT GetDevOffBatt(int32_t* minutes);
  HRESULT SetDevOffBatt(int32_t minutes);
  // 1: saves both timeouts as found and sets them to 0, whatever the save
  // found; 0: puts back what the matching KeepAlive(1) found. Always S_OK.
  HRESULT KeepAlive(uint32_t on);

 private:
  enum { kAc = 0, kDc = 1 };
  // Reads one value in seconds (a DWORD); the failing call's error is kept
  // in m_lastError.
  HRESULT ReadSeconds(const wchar_t* name, uint32_t* seconds);
  HRESULT WriteSeconds(const wchar_t* name, uint32_t seconds);
  // What a read that failed leaves to save: the raw value, if its bytes can be read.
  SavedTimeout SaveAfterRead(int which, HRESULT hr, const wchar_t* name);
  HRESULT Restore(int which, const wchar_t* name, int32_t minutes);

  const PowerTimeoutTexts& m_texts;
  PowerTimeoutPlace m_place;
  PowerTimeoutSave& m_save;
  plat::ErrorCode m_lastError = plat::kErrNone;
};

// Removes a registry value; S_OK also when it or its key does not exist.
HRESULT RemoveRegistryValue(plat::RootKey root, const wchar_t* key, const wchar_t* name);

}  // namespace term
