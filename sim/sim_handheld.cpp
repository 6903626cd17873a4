// The simulated handheld's own side: the engine on a pseudo-terminal under
// the profile's COM name, the data-collection service, and a watcher that
// applies mode switches from the shared state to the engine and reports what
// the program's libraries recorded there.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "handheld_recorder.h"
#include "simulator.h"

namespace sim {

namespace {

// How often the watcher looks at the shared state (on the platform clock).
constexpr uint32_t kWatchIntervalMs = 20;

// The boot code does not listen for the boot time after a switch into
// download mode: what arrives meanwhile is lost. Then an inner stage (a
// loader handshake) runs, if there is one.
class BootStage final : public PreBootStage {
 public:
  BootStage(HandheldState* const* state, std::shared_ptr<PreBootStage> inner)
      : state_(state), inner_(std::move(inner)) {}

  bool Run(EngineLine& line) override {
    const uint32_t boot_ms = *state_ != nullptr ? (*state_)->engine.boot_ms.load() : 0;
    const uint64_t until = plat::NowMs() + boot_ms;
    int dropped = 0;
    for (uint64_t now = plat::NowMs(); now < until; now = plat::NowMs()) {
      uint8_t byte = 0;
      const EngineLine::Rx rx = line.Receive(&byte, static_cast<uint32_t>(until - now));
      if (rx == EngineLine::Rx::kEnded) return false;
      if (rx == EngineLine::Rx::kByte) ++dropped;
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

EngineConfig EngineFor(const TerminalProfile& profile, EngineConfig config, HandheldState* const* state) {
  config.model = plat::Narrow(profile.engine);
  config.autodetect_rsp = profile.autodetect_rsp;
  config.pre_boot = std::make_shared<BootStage>(state, std::move(config.pre_boot));
  return config;
}

}  // namespace

struct SimHandheld::Impl {
  Impl(const TerminalProfile& p, EngineConfig config)
      : profile(p), engine(EngineFor(p, std::move(config), &state)) {}

  const TerminalProfile profile;  // a copy: tests adjust theirs
  HandheldState* state = nullptr;  // set by Start, before the engine runs
  SimEngine engine;
  std::unique_ptr<AdcService> service;
  std::thread watcher;
  std::atomic<bool> stop{false};
  std::atomic<bool> watcher_done{false};
  LineRecorder recorder;
  HandheldRecorder recorder_function = nullptr;  // handed on to the service
  void* recorder_context = nullptr;

  void Record(const std::string& line) { recorder.Record(line); }

  // Applies a requested mode change and reports what the libraries did.
  void Watch() {
    uint32_t applied = state->engine.mode.load();
    uint32_t seen_calls[kPalExportCount];
    for (uint32_t i = 0; i < kPalExportCount; ++i) seen_calls[i] = state->pal.calls[i].load();
    while (!stop.load()) {
      const uint32_t wanted = state->engine.requested_mode.load();
      if (wanted != applied) {
        applied = wanted;
        engine.SetDownloadMode(wanted == kEngineDownload);
        state->engine.mode.store(wanted);
        state->engine.mode_switches.fetch_add(1);
        NoteChange(state);
        Record(wanted == kEngineDownload
                   ? "engine mode: download (boot code listens in " + std::to_string(state->engine.boot_ms.load()) + " ms)"
                   : "engine mode: operating");
      }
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
      plat::SleepMs(kWatchIntervalMs);
    }
    watcher_done.store(true);
  }
};

SimHandheld::SimHandheld(const TerminalProfile& profile, EngineConfig engine)
    : impl_(new Impl(profile, std::move(engine))) {}

SimHandheld::~SimHandheld() { Stop(); }

SimEngine& SimHandheld::engine() { return impl_->engine; }

HandheldState* SimHandheld::state() { return impl_->state; }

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
  // The engine starts in operating mode, running its firmware.
  d.state->engine.requested_mode.store(kEngineOperating);
  d.state->engine.mode.store(kEngineOperating);
  d.engine.SetDownloadMode(false);
  if (!d.engine.Start(d.profile.port)) {
    return fail("cannot start the engine on " + plat::Narrow(d.profile.port) + ": error " +
                std::to_string(plat::LastError()));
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
  return true;
}

void SimHandheld::Stop() {
  Impl& d = *impl_;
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
}

}  // namespace sim
