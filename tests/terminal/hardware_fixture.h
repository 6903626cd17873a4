// A simulated handheld laid out for one terminal profile in a throw-away
// device root, with helpers to reach its registry, libraries and shared
// state, and a capture of every trace line. The adapters' process-wide
// bindings are forgotten between tests, as a fresh process would have them.
#pragma once

#include <filesystem>
#include <string>

#include "hardware_lines.h"
#include "sim_handheld.h"
#include "tavo.h"
#include "terminal_internal.h"
#include "test_support.h"
#include "tm40.h"
#include "tm7.h"
#include "trace_log.h"

namespace terminaltest {

constexpr wchar_t kTimeoutsKey[] = L"System\\CurrentControlSet\\Control\\Power\\Timeouts";

class HandheldFixture {
 public:
  HandheldFixture() = default;
  ~HandheldFixture() {
    CloseTraceLog();
    ResetBindings();
  }
  HandheldFixture(const HandheldFixture&) = delete;
  HandheldFixture& operator=(const HandheldFixture&) = delete;

  // Lays the device root out for a profile; false (with a test failure) if
  // that does not work.
  bool LayOut(const char* profile_id) {
    ResetBindings();
    profile_ = sim::FindTerminalProfile(profile_id);
    EXPECT_NE(profile_, nullptr) << profile_id;
    if (profile_ == nullptr) return false;
    std::string error;
    const bool ok = sim::LayOutHandheld(root_.path(), FLASHWRIGHT_SIMLIB_DIR, *profile_, &error);
    EXPECT_TRUE(ok) << error;
    state_ = ok ? sim::MapHandheldState(root_.path().c_str()) : nullptr;
    EXPECT_NE(state_, nullptr);
    return ok && state_ != nullptr;
  }

  sim::HandheldState* state() const { return state_; }
  const sim::TerminalProfile& profile() const { return *profile_; }
  const testsupport::TempDeviceRoot& root() const { return root_; }
  testsupport::DebugCapture& trace() { return trace_; }

  // Installs a built simulated library (simlibs/terminal) under a name in
  // \Windows, replacing what is there.
  void InstallLibrary(const std::string& built, const std::string& installed) const {
    std::filesystem::copy_file(std::string(FLASHWRIGHT_SIMLIB_DIR) + "/terminal/" + built,
                               root_.Host("Windows/" + installed),
                               std::filesystem::copy_options::overwrite_existing);
  }
  void RemoveLibrary(const std::string& installed) const {
    std::filesystem::remove(root_.Host("Windows/" + installed));
  }

  // The power timeouts in the registry; -1 for a missing value.
  static int64_t ReadTimeout(const wchar_t* name) {
    plat::Handle key = plat::kNoHandle;
    if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kTimeoutsKey, false, &key)) return -1;
    plat::UniqueHandle owner(key);
    uint32_t value = 0;
    return plat::RegistryQueryDword(key, name, &value) ? static_cast<int64_t>(value) : -1;
  }
  // Writes a value, or removes it for -1.
  static void WriteTimeout(const wchar_t* name, int64_t seconds) {
    plat::Handle key = plat::kNoHandle;
    ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kTimeoutsKey, true, &key));
    plat::UniqueHandle owner(key);
    if (seconds < 0) {
      plat::RegistryDeleteValue(key, name);
    } else {
      ASSERT_TRUE(plat::RegistrySetDword(key, name, static_cast<uint32_t>(seconds)));
    }
  }

  // Writes a value that is there but no timeout (a string): unreadable.
  static void WriteUnreadableTimeout(const wchar_t* name) {
    plat::Handle key = plat::kNoHandle;
    ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kTimeoutsKey, true, &key));
    plat::UniqueHandle owner(key);
    static const wchar_t kText[] = L"never";
    ASSERT_TRUE(plat::RegistrySetValue(key, name, plat::kRegString, kText, sizeof(kText)));
  }
  // True when a value is still the string WriteUnreadableTimeout wrote.
  static bool StillUnreadable(const wchar_t* name) {
    plat::Handle key = plat::kNoHandle;
    if (!plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kTimeoutsKey, false, &key)) return false;
    plat::UniqueHandle owner(key);
    wchar_t text[16] = {};
    uint32_t size = sizeof(text);
    uint32_t type = 0;
    return plat::RegistryQueryValue(key, name, &type, text, &size) && type == plat::kRegString &&
           std::wstring(text) == L"never";
  }

  // The events a record logged, as "line:level@time" relative to `since`.
  struct Event {
    uint32_t time_ms;
    uint32_t line;
    uint32_t level;
  };
  static std::vector<Event> Events(const sim::LineEvent* log, const sim::Word& count) {
    std::vector<Event> out;
    const uint32_t n = std::min<uint32_t>(count.load(), sim::kLineEventCapacity);
    for (uint32_t i = 0; i < n; ++i) out.push_back({log[i].time_ms.load(), log[i].line.load(), log[i].level.load()});
    return out;
  }
  std::vector<Event> GpioEvents() const { return Events(state_->gpio.events, state_->gpio.event_count); }
  std::vector<Event> ExpanderEvents() const {
    return Events(state_->expander.events, state_->expander.event_count);
  }

 private:
  static void ResetBindings() {
    term::ResetPalBindingForTesting();
    term::ResetKeepAliveForTesting();
    CTM7Interface::ResetForTesting();
    CTM40WMInterface::ResetForTesting();
  }

  testsupport::TempDeviceRoot root_;
  testsupport::DebugCapture trace_;
  const sim::TerminalProfile* profile_ = nullptr;
  sim::HandheldState* state_ = nullptr;
};

}  // namespace terminaltest
