// The simulated handheld's own side: the engine on a pseudo-terminal under
// the profile's COM name, the data-collection service, and a watcher that
// applies mode switches from the shared state to the engine and reports what
// the program's libraries recorded there.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "handheld_recorder.h"
#include "hardware_lines.h"
#include "battery_rules.h"
#include "power_rules.h"
#include "sim_handheld.h"

namespace sim {

namespace {

// How often the watcher looks at the shared state (on the platform clock).
constexpr uint32_t kWatchIntervalMs = 20;
// The port state at which the data-collection service holds the engine's port.
constexpr uint32_t kPortStateInUse = 2;

// The boot code does not listen for the boot time after the engine started
// (from the moment its lines asked for download mode): a byte the host sends
// meanwhile is lost, and a breach. Then an inner stage (a loader handshake)
// runs, if there is one.
class BootStage final : public PreBootStage {
 public:
  BootStage(HandheldState* const* state, std::shared_ptr<PreBootStage> inner)
      : state_(state), inner_(std::move(inner)) {}

  bool Run(EngineLine& line) override {
    HandheldState* state = *state_;
    const uint32_t boot_ms = state != nullptr ? state->engine.boot_ms.load() : 0;
    const uint32_t started = state != nullptr ? state->engine.requested_ms.load() : static_cast<uint32_t>(plat::NowMs());
    int dropped = 0;
    for (;;) {
      const uint32_t since = static_cast<uint32_t>(plat::NowMs()) - started;
      if (since >= boot_ms) break;
      uint8_t byte = 0;
      const EngineLine::Rx rx = line.Receive(&byte, boot_ms - since);
      if (rx == EngineLine::Rx::kEnded) return false;
      if (rx != EngineLine::Rx::kByte) continue;
      if (static_cast<uint32_t>(plat::NowMs()) - started >= boot_ms) {
        line.Unread(byte);  // it came as the boot code started listening
        break;
      }
      if (dropped++ == 0) {
        char text[128];
        std::snprintf(text, sizeof(text),
                      "byte 0x%02X sent before the boot code listens (%u ms after the engine started, it needs %u ms)",
                      byte, static_cast<uint32_t>(plat::NowMs()) - started, boot_ms);
        line.Violation(text);
      }
    }
    line.Note("boot code listens after " + std::to_string(boot_ms) + " ms" +
              (dropped > 0 ? " (" + std::to_string(dropped) + " bytes lost while booting)" : ""));
    return inner_ == nullptr || inner_->Run(line);
  }

 private:
  HandheldState* const* state_;
  std::shared_ptr<PreBootStage> inner_;
};

const char* const kPalExportNames[kPalExportCount] = {
    "hardware configuration query", "serial number query", "mode switch", "system I/O open",
    "system I/O close", "keep-alive", "scanner interface init", "device type query",
    "boot request", "model query", "version log",
};

std::string DescribeLineEvent(uint32_t line, uint32_t level) {
  const std::string value = std::to_string(level);
  switch (line) {
    case kEventTrigAim: return "trigger/aimer: " + value;
    case kEventScanFlash: return "scan flash: " + value;
    case kEventIllumination: return "illumination: " + value;
    case kEventEngineSupply: return "engine supply: " + value;
    case kEventEngineBoots: return std::string("engine boots into ") + (level == kEngineDownload ? "its boot code" : "its firmware");
    case kEventMapping: return level != 0 ? "register block mapped" : "register block released";
    default: break;
  }
  char text[48];
  if ((line & 0xF00) == kEventPinDirection) {
    std::snprintf(text, sizeof(text), "pin %u direction: %s", line & 0xFF, level != 0 ? "output" : "input");
  } else if ((line & 0xF00) == kEventPinFunction) {
    std::snprintf(text, sizeof(text), "pin %u function: %u", line & 0xFF, level);
  } else if ((line & 0xF00) == kEventExpanderBits) {
    std::snprintf(text, sizeof(text), "port 0 bits 0x%02X: %u", line & 0xFF, level);
  } else {
    std::snprintf(text, sizeof(text), "pin %u: %u", line, level);
  }
  return text;
}

const char* const kQuillonExportNames[kQuillonExportCount] = {
    "SCANOpen",    "SCANClose",   "SCANGetMode",  "SCANGetTrigger",     "SCANGetPower",
    "SCANGetPowerEnable", "SCANSetMode", "SCANSetPower", "SCANSetPowerEnable", "SCANSetTrigger",
};

// The TM9SE ROM of a terminal whose OEM scanner driver switches the engine.
std::shared_ptr<Tm9seLoader> LoaderFor(const TerminalProfile& profile, const EngineConfig& config) {
  if (profile.mode_switch != ModeSwitch::kOemDriver || config.pre_boot != nullptr) return nullptr;
  return std::make_shared<Tm9seLoader>(profile.engine);
}

EngineConfig EngineFor(const TerminalProfile& profile, EngineConfig config, HandheldState* const* state,
                       const std::shared_ptr<Tm9seLoader>& loader, const std::shared_ptr<PowerRules>& power,
                       const std::shared_ptr<BatteryRules>& battery) {
  config.model = plat::Narrow(profile.engine);
  config.autodetect_rsp = profile.autodetect_rsp;
  if (config.line.baud == 0) {
    // The boot code detects the host's rate; before it has, it reads at the
    // catalogue's rate.
    config.line.baud = profile.engine_baud;
    config.line.autobaud = EngineRates(profile);
  }
  if (!config.before_flash) {
    config.before_flash = [power, battery] {
      power->BeforeFlash();
      battery->BeforeFlash();
    };
  }
  config.operating_bytes_violate = true;
  config.download_requested = [state] {
    return *state != nullptr && (*state)->engine.requested_mode.load() == kEngineDownload;
  };
  if (!config.on_violation) {
    config.on_violation = [state](EngineStep step, const std::string& what) {
      RecordViolation(*state, "%s: %s", EngineStepName(step), what.c_str());
    };
  }
  if (loader != nullptr) config.pre_boot = loader;
  config.pre_boot = std::make_shared<BootStage>(state, std::move(config.pre_boot));
  return config;
}

}  // namespace

struct SimHandheld::Impl {
  Impl(const TerminalProfile& p, EngineConfig config)
      : profile(p),
        loader(LoaderFor(p, config)),
        power(std::make_shared<PowerRules>(p.keep_awake, &state)),
        battery(std::make_shared<BatteryRules>(&state)),
        engine(EngineFor(p, std::move(config), &state, loader, power, battery)) {}

  const TerminalProfile profile;  // a copy: tests adjust theirs
  HandheldState* state = nullptr;  // set by Start, before the engine runs
  std::shared_ptr<Tm9seLoader> loader;
  std::shared_ptr<PowerRules> power;
  std::shared_ptr<BatteryRules> battery;
  std::shared_ptr<plat::testing::SerialPortDouble> line_double;
  std::string line_double_path;
  SimEngine engine;
  std::unique_ptr<AdcService> service;
  std::thread watcher;
  std::atomic<bool> stop{false};
  std::atomic<bool> watcher_done{false};
  LineRecorder recorder;
  HandheldRecorder recorder_function = nullptr;  // handed on to the service
  void* recorder_context = nullptr;

  void Record(const std::string& line) { recorder.Record(line); }

  // Reports the line changes logged since the last look.
  void ReportLineEvents(const LineEvent* log, const Word& count, uint32_t* seen, const char* where) {
    const uint32_t now = count.load();
    if (now < *seen) *seen = 0;  // the log was started afresh
    for (; *seen < now && *seen < kLineEventCapacity; ++*seen) {
      Record(std::string(where) + " " + DescribeLineEvent(log[*seen].line.load(), log[*seen].level.load()) + " at " +
             std::to_string(log[*seen].time_ms.load()) + " ms");
    }
    *seen = now;
  }

  // What the watcher and the restarter share: the mode the engine was last
  // switched into, and the violations reported so far.
  std::mutex mutex;
  uint32_t applied = kEngineOperating;
  size_t seen_violations = 0;
  std::thread restarter;
  std::atomic<bool> restarter_done{false};

  // Reports the violations recorded since the last look. Call with `mutex` held.
  void ReportViolations() {
    const std::vector<std::string> violations = ViolationTexts(state);
    if (violations.size() < seen_violations) seen_violations = 0;  // the state was laid out afresh
    for (; seen_violations < violations.size(); ++seen_violations) {
      Record("violation: " + violations[seen_violations]);
    }
  }

  // Applies a requested change of the engine's mode. Call with `mutex` held.
  void ApplyRequestedMode() {
    const uint32_t wanted = state->engine.requested_mode.load();
    if (wanted == applied) return;
    if (wanted == kEngineOperating) battery->FlashOver();
    applied = wanted;
    engine.SetDownloadMode(wanted == kEngineDownload);
    state->engine.mode.store(wanted);
    state->engine.mode_switches.fetch_add(1);
    NoteChange(state);
    Record(wanted == kEngineDownload
               ? "engine mode: download (boot code listens in " + std::to_string(state->engine.boot_ms.load()) + " ms)"
               : "engine mode: operating");
  }

  // The terminal restarts: its own power setting is judged (the program asks
  // for the restart once its upgrade is over), the engine powers up into its
  // firmware, the service holds its port again. Call with `mutex` held.
  void WarmBoot() {
    power->JudgeRestore();
    ReportViolations();
    Record("warm boot: the terminal restarts");
    PowerOnEngineLines(state);
    if (service) service->Restart();
    ApplyRequestedMode();
    state->hal.restarts.fetch_add(1);
    NoteChange(state);
  }

  // Carries every warm boot out as it is asked for, before the control that
  // asked returns. Not on the virtual clock: it waits on the shared state
  // alone, so a control asked under a virtual clock that stands still is
  // carried out all the same.
  void Restart() {
    constexpr uint32_t kWaitMs = 1000;  // woken at once by a request or by Stop
    uint32_t done = state->hal.warm_boots_done.load();
    while (!stop.load()) {
      const uint32_t boots = state->hal.warm_boots.load();
      if (boots == done) {
        WaitWord(state->hal.warm_boots, boots, kWaitMs);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        // A terminal without power runs nothing: the program that asked has
        // ended with it (its control returns, it waits for no restart), and
        // the terminal starts afresh once it has power (WatchPower).
        if (state->power.off.load() != 0) {
          Record("warm boot: the terminal has no power");
        } else {
          WarmBoot();
        }
      }
      done = boots;
      WarmBootsDone(state, boots);
    }
    restarter_done.store(true);
  }

  // The battery drains while the engine is flashed; at 0 % on battery the
  // terminal loses power: the engine's supply goes with it (its flash stays as
  // it is) and every process of the terminal ends. Once it has power again,
  // it starts as after a warm boot, carried out by the restarter; the power
  // setting the program could not restore is the terminal's own from then on.
  // Call with `mutex` held.
  void WatchPower() {
    if (battery->Tick(plat::NowMs())) {
      Record("power lost: the battery is empty; every program of the terminal ends");
      engine.SetDownloadMode(false);
      state->engine.requested_mode.store(kEngineOperating);
      state->engine.mode.store(kEngineOperating);
      applied = kEngineOperating;
      NoteChange(state);
    }
    if (battery->PowerBack()) {
      Record("power back: the terminal starts again");
      power->NoteOwnSetting();
      state->hal.warm_boots.fetch_add(1);
      NoteChange(state);
      WakeWord(state->hal.warm_boots);
    }
  }

  // Applies requested mode changes and reports what the libraries did.
  void Watch() {
    uint32_t seen_calls[kPalExportCount];
    for (uint32_t i = 0; i < kPalExportCount; ++i) seen_calls[i] = state->pal.calls[i].load();
    uint32_t seen_oem_calls[kQuillonExportCount];
    for (uint32_t i = 0; i < kQuillonExportCount; ++i) seen_oem_calls[i] = state->oem.calls[i].load();
    uint32_t seen_gpio = state->gpio.event_count.load();
    uint32_t seen_expander = state->expander.event_count.load();
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ReportViolations();
        ReportLineEvents(state->gpio.events, state->gpio.event_count, &seen_gpio, "GPIO");
        ReportLineEvents(state->expander.events, state->expander.event_count, &seen_expander, "expander");
        WatchPower();
        ApplyRequestedMode();
      }
      ReportCalls(seen_calls, seen_oem_calls);
      plat::SleepMs(kWatchIntervalMs);
    }
    // The terminal is switched off: unless an upgrade holds the port, it is over.
    std::lock_guard<std::mutex> lock(mutex);
    if (state->service.port_state.load() == kPortStateInUse) power->JudgeRestore();
    ReportViolations();
    watcher_done.store(true);
  }

  // Reports the calls of the platform library and the OEM driver since the last look.
  void ReportCalls(uint32_t* seen_calls, uint32_t* seen_oem_calls) {
    for (uint32_t i = 0; i < kPalExportCount; ++i) {
      const uint32_t calls = state->pal.calls[i].load();
      if (calls == seen_calls[i]) continue;
      seen_calls[i] = calls;
      std::string line = std::string("PAL ") + kPalExportNames[i];
      if (i == kPalKpxSetMode) line += ": " + std::to_string(state->pal.last_mode.load());
      if (i == kPalKpxKeepAlive) line += ": " + std::to_string(state->pal.last_keep_alive.load());
      if (i == kPalBootTerminal) {
        char value[16];
        std::snprintf(value, sizeof(value), ": 0x%X", state->pal.last_boot_value.load());
        line += value;
      }
      Record(line);
    }
    for (uint32_t i = 0; i < kQuillonExportCount; ++i) {
      const uint32_t calls = state->oem.calls[i].load();
      if (calls == seen_oem_calls[i]) continue;
      seen_oem_calls[i] = calls;
      Record(std::string("OEM ") + kQuillonExportNames[i] + " (supply " + std::to_string(state->oem.power.load()) +
             ", enable " + std::to_string(state->oem.power_enable.load()) + ", mode line " +
             std::to_string(state->oem.mode.load()) + ")");
    }
  }
};

SimHandheld::SimHandheld(const TerminalProfile& profile, EngineConfig engine)
    : impl_(new Impl(profile, std::move(engine))) {}

SimHandheld::~SimHandheld() { Stop(); }

SimEngine& SimHandheld::engine() { return impl_->engine; }

HandheldState* SimHandheld::state() { return impl_->state; }

Tm9seLoader* SimHandheld::loader() { return impl_->loader.get(); }

std::shared_ptr<plat::testing::SerialPortDouble> SimHandheld::line_double() { return impl_->line_double; }

void SimHandheld::SetRecorder(HandheldRecorder recorder, void* context) {
  impl_->recorder.Set(recorder, context);
  impl_->recorder_function = recorder;
  impl_->recorder_context = context;
  if (impl_->service) impl_->service->SetRecorder(recorder, context);
}

bool SimHandheld::Start(std::string* error) {
  Impl& d = *impl_;
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    Stop();
    return false;
  };
  d.state = MapHandheldState(plat::DeviceRoot().c_str());
  if (d.state == nullptr) {
    return fail("no handheld state in " + plat::DeviceRoot() + " (lay the device root out for a profile first)");
  }
  d.power->NoteOwnSetting();
  // The engine starts in operating mode, running its firmware.
  d.state->engine.requested_mode.store(kEngineOperating);
  d.state->engine.mode.store(kEngineOperating);
  d.applied = kEngineOperating;
  d.engine.SetDownloadMode(false);
  if (!d.engine.Start(d.profile.port)) {
    return fail("cannot start the engine on " + plat::Narrow(d.profile.port) + ": error " +
                std::to_string(plat::LastError()));
  }
  if (d.loader != nullptr) {
    // The engine's CTS reaches the program's port through the line's double;
    // the engine runs its firmware with CTS asserted.
    d.line_double_path = d.engine.slave_path();
    d.line_double = plat::testing::AttachSerialDouble(d.line_double_path);
    d.line_double->SetModemStatus(plat::kModemCts);
    d.loader->SetCtsLine(d.line_double);
  }
  d.Record("engine " + plat::Narrow(d.profile.engine) + " on " + plat::Narrow(d.profile.port) + " (" +
         d.engine.slave_path() + "), operating mode");
  if (d.state->service.installed.load() != 0) {
    d.service = std::make_unique<AdcService>(d.state);
    d.service->SetRecorder(d.recorder_function, d.recorder_context);
    std::string why;
    if (!d.service->Start(&why)) return fail(why);
  }
  d.stop.store(false);
  d.watcher_done.store(false);
  // The watcher joins the clock before this returns, so virtual time cannot
  // pass a mode switch by.
  std::atomic<bool> joined{false};
  d.watcher = std::thread([&d, &joined] {
    plat::ClockParticipant participant;
    joined.store(true);
    d.Watch();
  });
  while (!joined.load()) std::this_thread::yield();
  d.restarter_done.store(false);
  StartRestarting(d.state);
  d.restarter = std::thread([&d] { d.Restart(); });
  return true;
}

void SimHandheld::UpgradeOver() { impl_->power->JudgeRestore(); }

void SimHandheld::SetPowerLossAction(std::function<void()> action) {
  impl_->battery->SetPowerLossAction(std::move(action));
}

void SimHandheld::SetProgramThreshold(std::function<uint32_t(uint32_t registry)> threshold) {
  impl_->battery->SetProgramThreshold(std::move(threshold));
}

void SimHandheld::Stop() {
  Impl& d = *impl_;
  if (d.restarter.joinable()) {
    d.stop.store(true);
    // A wake may come before the restarter waits: wake it until it is done.
    while (!d.restarter_done.load()) {
      WakeWord(d.state->hal.warm_boots);
      std::this_thread::yield();
    }
    d.restarter.join();
    StopRestarting(d.state);
  }
  if (d.watcher.joinable()) {
    d.stop.store(true);
    // Wait on the clock: under a virtual clock the watcher's sleep ends only
    // when time moves.
    while (!d.watcher_done.load()) plat::SleepMs(1);
    d.watcher.join();
  }
  if (d.service) {
    d.service->Stop();
    d.service.reset();
  }
  d.engine.Stop();
  if (d.line_double != nullptr) {
    if (d.loader != nullptr) d.loader->SetCtsLine(nullptr);
    plat::testing::DetachSerialDouble(d.line_double_path);
    d.line_double.reset();
  }
}

}  // namespace sim
