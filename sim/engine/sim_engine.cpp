// SimEngine: the simulated scan engine's public face. The protocol itself is
// served by engine_session.cpp on the line of engine_line.cpp.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine_session.h"
#include "platform_testing.h"
#include "sim_engine.h"
#include "transcript.h"

namespace sim {

// SimEngine is a public face over one Impl, which holds the configuration, the shared
// EngineRecord, the cross-thread EngineControl and the transcript. Open creates the
// pseudo-terminal and stores its master handle. Start runs Serve on a new thread, which hands the
// line to ServeEngine until the handle is closed. Stop sets the stopping flag, closes the handle
// to wake the serving thread, and joins it. The accessors copy fields out of the record under its
// mutex, so they can run while serving goes on.
const char* EngineStepName(EngineStep step) {
  switch (step) {
    case EngineStep::kAutodetect: return "autodetect answer";
    case EngineStep::kDownloadStart: return "download start";
    case EngineStep::kBlockRequest: return "block request";
    case EngineStep::kChecksumRequest: return "checksum request";
    case EngineStep::kDownloadDone: return "download done";
    case EngineStep::kCommandAck: return "command ack";
    case EngineStep::kAckModeDone: return "ack mode done";
    case EngineStep::kFlashSize: return "flash size";
    case EngineStep::kFlashVersion: return "driver version text";
    case EngineStep::kVersionWords: return "version words";
    case EngineStep::kVersionText: return "firmware version text";
    case EngineStep::kEraseDone: return "erase done";
    case EngineStep::kWriteDone: return "write done";
    case EngineStep::kRemoveDone: return "remove done";
    case EngineStep::kPreBoot: return "pre-boot stage";
  }
  return "?";
}

// The result ranges over 0 to 250 and is never 0xFF; for example, address 300 gives 49.
uint8_t PreviousFirmwareByte(uint32_t address) { return static_cast<uint8_t>(address % 251); }

struct SimEngine::Impl {
  // config is declared before record, so it is already set when record is built. An oversized
  // flash_size builds an empty record, and Open then refuses the configuration.
  explicit Impl(EngineConfig c) : config(std::move(c)), record(config.flash_size <= kMaxFlashSize ? config.flash_size : 0) {}

  EngineConfig config;
  EngineRecord record;
  EngineControl control;
  Transcript transcript;  // the serving thread's once serving starts

  std::mutex mutex;  // guards what follows
  // Atomic so that Stop can swap it out, and Serve can load it, without taking the mutex.
  std::atomic<plat::Handle> master{plat::kNoHandle};
  std::string slave_path;
  bool opened = false;
  std::thread thread;
  std::condition_variable joined_cv;
  // Set by the new thread once it holds its clock participant; Start waits on joined_cv until this
  // is true.
  bool joined = false;
};

SimEngine::SimEngine(EngineConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

SimEngine::~SimEngine() { Stop(); }

bool SimEngine::Open(const wchar_t* com_name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // stopping stays set after Stop, so an engine that has been stopped cannot be opened again.
  if (impl_->opened || impl_->control.stopping) {
    plat::SetLastErrorCode(plat::kErrAlreadyExists);
    return false;
  }
  if (impl_->config.flash_size > kMaxFlashSize || impl_->config.watchdog_ms == 0) {
    plat::SetLastErrorCode(plat::kErrInvalidParameter);
    return false;
  }
  if (!impl_->transcript.Open(impl_->config.transcript_path)) {
    plat::SetLastErrorCode(plat::kErrAccessDenied);
    return false;
  }
  plat::PseudoTerminal pty;
  if (!plat::OpenPseudoTerminal(&pty)) return false;
  if (com_name != nullptr && !plat::LinkComPort(com_name, pty.slave_path)) {
    // The link's error is kept across CloseHandle, so the caller sees that error and not a later
    // one.
    plat::ErrorCode error = plat::LastError();
    plat::CloseHandle(pty.master);
    plat::SetLastErrorCode(error);
    return false;
  }
  // Stop ends the serving thread by closing this port; the thread's next use
  // of it then fails, which is how it learns it has ended.
  plat::testing::EndedByClose(pty.master);
  impl_->master = pty.master;
  impl_->slave_path = pty.slave_path;
  impl_->opened = true;
  return true;
}

bool SimEngine::Start(const wchar_t* com_name) {
  if (!Open(com_name)) return false;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The participant is created before joined is announced, so Start returns only once the thread
  // takes part in the clock.
  impl_->thread = std::thread([this] {
    plat::ClockParticipant participant;
    {
      std::lock_guard<std::mutex> joined_lock(impl_->mutex);
      impl_->joined = true;
    }
    impl_->joined_cv.notify_all();
    Serve();
  });
  // wait releases the mutex, which the new thread needs in order to set joined.
  impl_->joined_cv.wait(lock, [this] { return impl_->joined; });
  return true;
}

void SimEngine::Serve() {
  plat::Handle master = impl_->master.load();
  // With no open line, or after Stop, there is nothing to serve.
  if (master == plat::kNoHandle || impl_->control.stopping) return;
  ServeEngine(impl_->config, impl_->record, impl_->control, master, impl_->transcript);
  impl_->transcript.Close();
}

void SimEngine::Stop() {
  impl_->control.stopping = true;
  // The exchange lets only one caller close the handle, so a second Stop, including the
  // destructor's, closes nothing.
  plat::Handle master = impl_->master.exchange(plat::kNoHandle);
  if (master != plat::kNoHandle) plat::CloseHandle(master);  // ends the serving thread's wait
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Joining happens outside the lock because the serving thread takes this same mutex when it
    // starts.
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) thread.join();
}

const std::string& SimEngine::slave_path() const { return impl_->slave_path; }

void SimEngine::SetDownloadMode(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // If the mode is unchanged, the epoch and the unread input are left alone.
  if (impl_->control.download_mode == on) return;
  impl_->control.download_mode = on;
  ++impl_->control.mode_epoch;
  // The engine restarts: what the host sent and the engine has not read is
  // lost. A pre-boot stage reads it instead, to judge a host that spoke
  // before the engine listened.
  plat::Handle master = impl_->master.load();
  // Pending input is purged on every change except a switch into download mode with a pre-boot
  // stage configured.
  if (master != plat::kNoHandle && !(on && impl_->config.pre_boot)) plat::PurgeSerial(master, plat::kPurgeRxClear);
}

bool SimEngine::DownloadMode() const { return impl_->control.download_mode; }

namespace {

// Copies one record field under the record's mutex, so each accessor returns a consistent snapshot
// of that field.
template <class T>
T Read(const EngineRecord& record, T EngineRecord::*field) {
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.*field;
}

}  // namespace

std::vector<Violation> SimEngine::Violations() const { return Read(impl_->record, &EngineRecord::violations); }
std::vector<uint8_t> SimEngine::Flash() const { return Read(impl_->record, &EngineRecord::flash); }
std::vector<uint8_t> SimEngine::DriverReceived() const { return Read(impl_->record, &EngineRecord::driver); }
std::vector<uint8_t> SimEngine::CommandLog() const { return Read(impl_->record, &EngineRecord::command_log); }
int SimEngine::DriverBlockCount() const { return Read(impl_->record, &EngineRecord::driver_block_count); }
int SimEngine::DriverStarts() const { return Read(impl_->record, &EngineRecord::driver_starts); }
int SimEngine::Erases() const { return Read(impl_->record, &EngineRecord::erases); }
int SimEngine::BlocksWritten() const { return Read(impl_->record, &EngineRecord::blocks_written); }
bool SimEngine::DriverRemoved() const { return Read(impl_->record, &EngineRecord::driver_removed); }
int SimEngine::AutodetectsReceived() const { return Read(impl_->record, &EngineRecord::autodetects); }
int SimEngine::FaultsInjected() const { return Read(impl_->record, &EngineRecord::faults_injected); }
// ReadInstalledVersion takes the record's lock itself.
InstalledVersion SimEngine::InstalledFirmware() const { return ReadInstalledVersion(impl_->config, impl_->record); }

}  // namespace sim
