// The power-timeout keeper of the families that keep the terminal awake
// through the registry's suspend timeouts.
#include "power_timeouts.h"

#include "terminal_internal.h"
#include "trace_log.h"

namespace term {

namespace {

// Reads a value's type and bytes, whatever they are.
bool ReadRawValue(const PowerTimeoutPlace& place, const wchar_t* name, RawRegistryValue* raw) {
  // Opening the key with query access can fail, for example when the key itself is absent. The
  // false that follows makes SaveAfterRead record kUnreadable.
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKeyForAccess(place.root, place.key, plat::kKeyQueryValue, &key)) return false;
  // The owner closes the key on every return below, including both failed queries.
  plat::UniqueHandle owner(key);
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query passes no buffer, so it only reports the type and the byte size. The second
  // query fills a buffer of exactly that size.
  if (!plat::RegistryQueryValue(key, name, &type, nullptr, &size)) return false;
  raw->bytes.assign(size, 0);
  if (!plat::RegistryQueryValue(key, name, &type, raw->bytes.data(), &size)) return false;
  // This shrinks the bytes to the size the second query reported, so no trailing zeros from the
  // assign are saved.
  raw->bytes.resize(size);
  raw->type = type;
  return true;
}

// The saved type and bytes are written back unchanged, so a value that was not a DWORD returns
// with its own type and length.
HRESULT WriteRawValue(const PowerTimeoutPlace& place, const wchar_t* name, const RawRegistryValue& raw) {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKeyForAccess(place.root, place.key, plat::kKeySetValue, &key)) return FailureFromLastError();
  plat::UniqueHandle owner(key);
  if (!plat::RegistrySetValue(key, name, raw.type, raw.bytes.data(), static_cast<uint32_t>(raw.bytes.size()))) {
    return FailureFromLastError();
  }
  return S_OK;
}

}  // namespace

// The minutes are references, so the family's class statics go to 0 here. With every found[] set
// to kNothing, the next KeepAlive(0) leaves the registry untouched.
void PowerTimeoutSave::Reset() {
  ac_minutes = 0;
  dc_minutes = 0;
  for (int i = 0; i < 2; ++i) {
    found[i] = SavedTimeout::kNothing;
    raw[i] = RawRegistryValue{};
  }
}

// --- the registry, in minutes ----------------------------------------------

HRESULT PowerTimeoutKeeper::ReadSeconds(const wchar_t* name, uint32_t* seconds) {
  // This is cleared first so that a successful read leaves kErrNone behind. SaveAfterRead reads
  // this field straight after the matching read.
  m_lastError = plat::kErrNone;
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKeyForAccess(m_place.root, m_place.key, plat::kKeyQueryValue, &key)) {
    // The error is captured at once, before any later platform call can replace it.
    m_lastError = plat::LastError();
    return FailureFromLastError();
  }
  plat::UniqueHandle owner(key);
  if (!plat::RegistryQueryDword(key, name, seconds)) {
    m_lastError = plat::LastError();
    return FailureFromLastError();
  }
  return S_OK;
}

// Unlike ReadSeconds, this leaves m_lastError alone. Only reads feed SaveAfterRead.
HRESULT PowerTimeoutKeeper::WriteSeconds(const wchar_t* name, uint32_t seconds) {
  plat::Handle key = plat::kNoHandle;
  if (!plat::RegistryOpenKeyForAccess(m_place.root, m_place.key, plat::kKeySetValue, &key)) {
    return FailureFromLastError();
  }
  plat::UniqueHandle owner(key);
  if (!plat::RegistrySetDword(key, name, seconds)) return FailureFromLastError();
  return S_OK;
}

HRESULT PowerTimeoutKeeper::GetDeviceOff_ExtPwr(int32_t* minutes) {
  uint32_t seconds = 0;
  // On failure, seconds is still 0, so the trace shows 0. The read's own status is replaced by
  // E_FAIL.
  if (ReadSeconds(m_place.ac_value, &seconds) < 0) {
    TraceMsg(true, ZONE_ERROR, m_texts.ac_read_failed, static_cast<int>(seconds));
    return E_FAIL;
  }
  // The division truncates, so 150 seconds reads as 2 minutes. A null pointer still gets the read
  // and its status.
  if (minutes != nullptr) *minutes = static_cast<int32_t>(seconds / 60);
  return S_OK;
}

HRESULT PowerTimeoutKeeper::SetDeviceOff_ExtPwr(int32_t minutes) {
  // Minutes go out as seconds, so 5 minutes is written as 300.
  return WriteSeconds(m_place.ac_value, static_cast<uint32_t>(minutes) * 60u);
}

HRESULT PowerTimeoutKeeper::GetDevOffBatt(int32_t* minutes) {
  uint32_t seconds = 0;
  const HRESULT hr = ReadSeconds(m_place.batt_value, &seconds);
  if (hr < 0) {
    // Unlike the AC read, this one passes on the registry's own status.
    TraceMsg(true, ZONE_ERROR, "%s", m_texts.batt_read_failed);
    return hr;
  }
  const int32_t user = static_cast<int32_t>(seconds / 60);
  TraceMsg(true, ZONE_INFO, m_texts.batt_values, static_cast<int>(seconds), static_cast<int>(user));
  if (minutes != nullptr) *minutes = user;
  return S_OK;
}

HRESULT PowerTimeoutKeeper::SetDevOffBatt(int32_t minutes) {
  TraceMsg(true, ZONE_INFO, m_texts.batt_adjusted, static_cast<unsigned>(minutes));
  return WriteSeconds(m_place.batt_value, static_cast<uint32_t>(minutes) * 60u);
}

// --- keep-alive ----------------------------------------------------------------

SavedTimeout PowerTimeoutKeeper::SaveAfterRead(int which, HRESULT hr, const wchar_t* name) {
  // On success, the Get call has already stored the minutes through m_save's references, so only
  // the kind is recorded.
  if (hr >= 0) return SavedTimeout::kValue;
  // An absent key and an absent value both end here. Restore then removes the value, and
  // RemoveRegistryValue accepts a missing key.
  if (m_lastError == plat::kErrNotFound) return SavedTimeout::kMissing;
  // There, but no timeout: its type and bytes go back as they were.
  return ReadRawValue(m_place, name, &m_save.raw[which]) ? SavedTimeout::kRaw : SavedTimeout::kUnreadable;
}

// Puts one timeout back as the matching KeepAlive(1) found it.
HRESULT PowerTimeoutKeeper::Restore(int which, const wchar_t* name, int32_t minutes) {
  // The saved kind is taken and cleared before acting. A second KeepAlive(0) therefore finds
  // kNothing, even when this restore fails.
  const SavedTimeout saved = m_save.found[which];
  m_save.found[which] = SavedTimeout::kNothing;
  switch (saved) {
    case SavedTimeout::kValue:
      return which == kAc ? SetDeviceOff_ExtPwr(minutes) : SetDevOffBatt(minutes);
    case SavedTimeout::kMissing:
      TraceMsg(true, ZONE_INFO, "%s::KeepAlive - %ls did not exist before, removing it\r\n", m_texts.who, name);
      return RemoveRegistryValue(m_place.root, m_place.key, name);
    case SavedTimeout::kRaw: {
      const RawRegistryValue& raw = m_save.raw[which];
      TraceMsg(true, ZONE_INFO, "%s::KeepAlive - %ls was no timeout (type %u, %u bytes), putting it back as it was\r\n",
               m_texts.who, name, static_cast<unsigned>(raw.type), static_cast<unsigned>(raw.bytes.size()));
      return WriteRawValue(m_place, name, raw);
    }
    case SavedTimeout::kUnreadable:
      TraceMsg(true, ZONE_WARNING, "%s::KeepAlive - %ls could not be read when saved, it stays 0\r\n", m_texts.who,
               name);
      // The 0 that KeepAlive(1) wrote stays, because there are no bytes to put back.
      return S_OK;
    case SavedTimeout::kNothing:
      break;
  }
  // Only kNothing reaches this line.
  TraceMsg(true, ZONE_WARNING, "%s::KeepAlive - nothing saved for %ls, left as it is\r\n", m_texts.who, name);
  return S_OK;
}

HRESULT PowerTimeoutKeeper::KeepAlive(uint32_t on) {
  if (on == 1) {
    // Each SaveAfterRead must come straight after its own read, because it classifies using the
    // m_lastError that this read left. Reading DC first would classify AC with DC's error.
    HRESULT hrAC = GetDeviceOff_ExtPwr(&m_save.ac_minutes);
    m_save.found[kAc] = SaveAfterRead(kAc, hrAC, m_place.ac_value);
    HRESULT hrDC = GetDevOffBatt(&m_save.dc_minutes);
    m_save.found[kDc] = SaveAfterRead(kDc, hrDC, m_place.batt_value);
    if (hrAC < 0 || hrDC < 0) {
      TraceMsg(true, ZONE_ERROR, m_texts.save_failed, static_cast<unsigned>(hrAC), static_cast<unsigned>(hrDC));
    } else {
      TraceMsg(true, ZONE_SUCCESS, m_texts.saved, static_cast<int>(m_save.ac_minutes),
               static_cast<int>(m_save.dc_minutes));
    }
    // Also after a failed save: the terminal must stay awake for the upgrade
    // (a value that was no timeout has its bytes saved for the restore).
    hrAC = SetDeviceOff_ExtPwr(0);
    // Both zeros are written even when the AC write fails.
    hrDC = SetDevOffBatt(0);
    if (hrAC < 0 || hrDC < 0) {
      TraceMsg(true, ZONE_ERROR, m_texts.disable_failed, static_cast<unsigned>(hrAC), static_cast<unsigned>(hrDC));
    }
  } else if (on == 0) {
    // Both restores run whatever the first one returns.
    const HRESULT hrAC = Restore(kAc, m_place.ac_value, m_save.ac_minutes);
    const HRESULT hrDC = Restore(kDc, m_place.batt_value, m_save.dc_minutes);
    if (hrAC < 0 || hrDC < 0) {
      TraceMsg(true, ZONE_ERROR, m_texts.restore_failed, static_cast<unsigned>(hrAC), static_cast<unsigned>(hrDC));
    } else {
      TraceMsg(true, ZONE_SUCCESS, m_texts.restored, static_cast<int>(m_save.ac_minutes),
               static_cast<int>(m_save.dc_minutes));
    }
  }
  // Any value of on other than 0 and 1 does nothing and still answers S_OK.
  return S_OK;
}

HRESULT RemoveRegistryValue(plat::RootKey root, const wchar_t* key, const wchar_t* name) {
  plat::Handle handle = plat::kNoHandle;
  // An absent key counts as an absent value. Any other open failure becomes that error's HRESULT.
  if (!plat::RegistryOpenKeyForAccess(root, key, plat::kKeySetValue, &handle)) {
    // No key: the value is absent, as it was.
    return plat::LastError() == plat::kErrNotFound ? S_OK : HResultFromError(static_cast<int32_t>(plat::LastError()));
  }
  plat::UniqueHandle owner(handle);
  // Deleting a value that is already gone is not an error.
  if (!plat::RegistryDeleteValue(handle, name) && plat::LastError() != plat::kErrNotFound) {
    return HResultFromError(static_cast<int32_t>(plat::LastError()));
  }
  return S_OK;
}

}  // namespace term
