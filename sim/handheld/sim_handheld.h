// The simulated handheld: a device root laid out like a terminal's file
// system and registry, the terminal profiles, the TM9SE loader stage in
// front of an engine's boot code, and the handheld's own side (the engine on
// a pseudo-terminal under its COM name, the data-collection service, and the
// watcher that applies the mode switches the terminal's lines ask for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handheld_state.h"
#include "platform.h"
#include "platform_testing.h"
#include "sim_engine.h"

namespace sim {

// Lays out a simulated handheld in `root` (a host folder): "My Documents",
// "Windows", an empty registry file and the simulated libraries that every
// handheld has (the *.dll files directly in `library_dir`, where the build put
// them) copied in under their .dll names.
bool CreateDeviceRoot(const std::string& root, const std::string& library_dir, std::string* error);

// How a terminal switches its engine between operating and download mode.
enum class ModeSwitch {
  kPal,       // the platform-abstraction library's PALSysio_KpxSetMode
  kGpio,      // processor GPIO lines (register block and XLLP primitives)
  kExpander,  // the PCA9535 I/O expander
  kOemDriver, // the OEM scanner driver and a serial bootloader
};

// How a terminal keeps itself from suspending while its engine is flashed.
// The terminal may suspend mid-flash otherwise, so the handheld records a
// violation when the engine is erased or written without it ("the terminal
// may suspend during the flash: ACSuspendTimeout is 300 s"), and another
// when the terminal's own setting is not back once the upgrade is over.
enum class KeepAwake {
  kSuspendTimeouts,  // ACSuspendTimeout and BattSuspendTimeout in the registry, both 0
  kPalKeepAlive,     // the platform-abstraction library's keep-alive on (PALSysio_KpxKeepAlive)
};

// The rates an engine's boot code can detect, ended by 0: 38400, 57600,
// 115200, 230400, 256000, 260400 and 460800.
extern const uint32_t kEngineRates[];

// A library the profile installs in "\\Windows": the name it has there and
// the file the build made (in the library folder's "terminal" subfolder).
struct SimLibrary {
  const char* installed_name;  // "QZTOXAPAL.dll"
  const char* built_name;      // "QZTOXAPAL.dll"
};

// One simulated terminal. Plain data; the table below holds them.
struct TerminalProfile {
  const char* id;                 // "fallback", "tavo", "tm7-qa71", ...
  const wchar_t* model;           // model text the platform reports
  const wchar_t* os_name;         // "PocketPC", "WINCE"
  uint32_t os_major;
  uint32_t os_minor;
  uint32_t platform_id;           // OS version record's platform id
  const wchar_t* platform_type;   // platform-type system parameter
  uint32_t hal_device_code;       // HAL parameter 26
  const char* hw_config;          // hardware configuration text
  const wchar_t* serial_number;
  int32_t device_type;            // engine device type (PAL, catalogue)
  const wchar_t* engine;          // engine model, "QA71"
  const wchar_t* port;            // the engine's port, "COM2:"
  uint8_t autodetect_rsp;         // the engine's boot code's autodetect answer
  uint32_t engine_baud;           // the engine catalogue's rate for the engine
  uint32_t ac_suspend_s;          // power timeouts in the registry (seconds)
  uint32_t batt_suspend_s;
  uint32_t boot_ms;               // boot time after a switch into download mode
  ModeSwitch mode_switch;
  bool service_installed;         // the data-collection service and its connection object
  const SimLibrary* libraries;    // installed in \Windows, ended by a null row
  const char* engine_version;     // firmware version text the engine reports
  // The rates the engine's boot code detects, ended by 0 (kEngineRates: all
  // seven): it locks onto the rate of the host's autodetect byte until the
  // engine restarts. A host at another rate is a violation.
  const uint32_t* engine_rates;
  KeepAwake keep_awake;
};

// A serial number a terminal can be given in place of its profile's (fwsim
// serve --serial): printable ASCII, 1 to kSerialNumberMax characters (what
// the identity record holds).
constexpr size_t kSerialNumberMax = 63;
bool IsSerialNumberText(const std::string& text);

// A profile's engine rates as a list.
std::vector<uint32_t> EngineRates(const TerminalProfile& profile);

// The profile table and a look-up by id (case-insensitive); nullptr if none.
extern const TerminalProfile kTerminalProfiles[];
extern const int kTerminalProfileCount;
const TerminalProfile* FindTerminalProfile(const char* id);

// The connection object's registration: ProgID, class id, library.
extern const wchar_t kAdcProgId[];        // "Norlith.ADCConnection"
extern const wchar_t kAdcClassIdText[];   // "{...}"
extern const char kAdcLibraryName[];      // installed name in \Windows

// Lays out `root` for a profile: CreateDeviceRoot, then the registry values a
// real installation leaves (the port under Software\Norlith\ADCPorts\1\Devices,
// the firmware values under Software\Norlith\ADCDevices\<engine>, the power
// timeouts, the connection object's ProgID when the service is installed, and
// for a terminal switched by the OEM scanner driver the bootloader file and its
// "Bootloader" value),
// the profile's libraries in \Windows, and a fresh shared state record.
bool LayOutHandheld(const std::string& root, const std::string& library_dir,
                    const TerminalProfile& profile, std::string* error);

// The terminal's power as fwsim serve and fwsim power set it; what is not
// given stays as it is. A laid-out terminal is on its charger with a full
// battery that does not drain.
struct TerminalPower {
  std::optional<bool> external_power;      // on the charger
  std::optional<uint32_t> battery_percent;  // 0..100
  std::optional<double> drain_per_minute;   // percent a minute while flashing
  std::optional<bool> unreadable;           // the power status cannot be read
};
void SetTerminalPower(HandheldState* state, const TerminalPower& power);
// "on battery, 40 %, drains 2 % a minute while flashing", for fwsim's lines.
std::string DescribeTerminalPower(const HandheldState* state);


// The TM9SE engine's loader stage: what its ROM does after it came up in
// upgrade mode (see OemScannerRecord), before its boot code listens.
//  - Baud detection: every 0x40 is answered with BAUD_RATE_DETECTED,
//    BF xx xx 00 (unless a fault is configured); other bytes are dropped.
//  - Then it takes the bootloader as a plain byte stream, exactly as many
//    bytes as the bootloader file of the terminal holds (the file named by
//    the registry value "Bootloader" under
//    \Software\Norlith\ADCDevices\<engine>), and checks it byte for byte.
//    A gap of kTm9seByteGapMs, or a byte that differs, is a violation; the
//    ROM then waits for 0x40 again.
//  - A bootloader that matches starts: the boot code listens for the usual
//    upgrade (link detection, driver, flash).
//  - It drives its CTS line through the line's test double (SimHandheld
//    attaches one): asserted while it is ready, unless a fault says otherwise.
enum class Tm9seAnswer {
  kBaudDetected,     // BF xx xx 00
  kSilence,          // nothing
  kWrongFourthByte,  // BF xx xx 01
  kTwoBytes,         // BF xx
};

constexpr uint32_t kTm9seByteGapMs = 3000;
// The rate the ROM's baud detection and bootloader transfer listen at.
constexpr uint32_t kTm9seRomBaud = 230400;
constexpr uint32_t kTm9seAllBytes = 0xFFFFFFFFu;

struct Tm9seConfig {
  // The first `faulty_answers` 0x40 bytes get `answer` (-1: every one), the
  // next one the right answer.
  Tm9seAnswer answer = Tm9seAnswer::kBaudDetected;
  int faulty_answers = 0;
  uint8_t detect_byte1 = 0x12;  // bytes 1 and 2 of the answer
  uint8_t detect_byte2 = 0x34;
  // CTS is deasserted while bootloader bytes [cts_off_from, cts_off_from +
  // cts_off_count) are due (0 and kTm9seAllBytes: the whole transfer, from the
  // moment the ROM runs).
  uint32_t cts_off_from = 0;
  uint32_t cts_off_count = 0;
  // After answering baud detection the ROM is busy this long (ms) with CTS
  // deasserted, taking bytes all the same: a host with CTS flow control on
  // stalls meanwhile. 0: not busy.
  uint32_t busy_after_detect_ms = 0;
};

// The bootloader file LayOutHandheld leaves for such a terminal, its size,
// and its content (also for tests that write their own of another size).
constexpr wchar_t kTm9seBootloaderPath[] = L"\\Windows\\tm9se_boot.bin";
constexpr uint32_t kTm9seBootloaderSize = 2048;
std::vector<uint8_t> Tm9seSampleBootloader(size_t size);

class Tm9seLoader final : public PreBootStage {
 public:
  // `engine`: the engine name under ADCDevices whose "Bootloader" value names
  // the file the bootloader is checked against.
  explicit Tm9seLoader(std::wstring engine);
  ~Tm9seLoader() override;

  void Configure(const Tm9seConfig& config);
  // The line whose CTS the ROM drives (nullptr: none).
  void SetCtsLine(std::shared_ptr<plat::testing::SerialPortDouble> line);

  bool Run(EngineLine& line) override;

  int DetectBytes() const;       // 0x40 bytes received
  int BootloadersStarted() const;  // bootloaders received whole and matching
  std::vector<uint8_t> Received() const;  // bootloader bytes of the last transfer

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One line of what the handheld records, for fwsim's output and tests:
// "mode: download", "port state: 1", "boot request: 0x30", ...
using HandheldRecorder = void (*)(void* context, const std::string& line);

// The handheld's own side for a device root laid out by LayOutHandheld: the
// engine on a pseudo-terminal under the profile's COM name, the
// data-collection service holding that port while its state is 2 and
// answering on its socket, a watcher that applies mode switches from the
// shared state to the engine (after the profile's boot time, during which the
// boot code does not listen), and a restarter that carries each warm boot out
// before the warm-boot control that asked for it returns (a control asked
// while the terminal has no power returns without a restart: the terminal
// starts afresh once it has power). In-process for
// tests (threads; the engine and the watcher join an installed virtual clock,
// the restarter waits on the shared state alone), or in fwsim's process.
class SimHandheld {
 public:
  // `engine` configures the engine; its model, autodetect answer and pace
  // come from the profile unless set. `inner_pre_boot`, when set, runs after
  // the boot time (a loader handshake).
  SimHandheld(const TerminalProfile& profile, EngineConfig engine = {});
  ~SimHandheld();  // Stop()
  SimHandheld(const SimHandheld&) = delete;
  SimHandheld& operator=(const SimHandheld&) = delete;

  // Maps the shared state of the current device root, starts the engine in
  // operating mode, the service (when the profile installs one), the watcher
  // and the restarter. False with *error on failure.
  bool Start(std::string* error);
  void Stop();

  SimEngine& engine();
  HandheldState* state();
  // The TM9SE loader stage of a profile whose engine is switched by the OEM
  // scanner driver (created unless `engine` brought a pre-boot stage), else
  // nullptr.
  Tm9seLoader* loader();
  // The test double on the engine's line, which carries the engine's CTS
  // (attached by Start for such profiles), else nullptr.
  std::shared_ptr<plat::testing::SerialPortDouble> line_double();
  void SetRecorder(HandheldRecorder recorder, void* context);

  // The program's upgrade is over (its front has returned): a violation is
  // recorded when the terminal's own power setting is not back, "the
  // terminal's own power setting is not back after the upgrade:
  // ACSuspendTimeout is 0 s, it was 300 s". The handheld judges this itself
  // at a warm boot and when it stops (then only while the service holds its
  // port, i.e. no upgrade is under way). The setting it was is the one at
  // Start, or at the last judgement.
  void UpgradeOver();

  // The terminal's battery (PowerRecord in the shared state): it drains at
  // its drain rate while the engine is erased and written on battery; at 0 %
  // the terminal loses power: the engine's supply goes (its flash stays as it
  // is) and `action` runs, which ends every process of the terminal (fwsim
  // serve: the program holding the terminal, as kill -9). A flash that starts
  // on battery below the program's threshold is a violation: the threshold
  // is the program's registry value MinBatteryPercent (default 30), or what
  // `threshold` makes of it (the program's run option).
  void SetPowerLossAction(std::function<void()> action);
  void SetProgramThreshold(std::function<uint32_t(uint32_t registry)> threshold);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The data-collection service alone (SimHandheld runs one): holds the port
// while the state is 2, answers on the device root's socket. Its thread does
// not take part in a virtual clock: it only ever blocks on its socket.
class AdcService {
 public:
  explicit AdcService(HandheldState* state);
  ~AdcService();
  AdcService(const AdcService&) = delete;
  AdcService& operator=(const AdcService&) = delete;
  // Opens the port (state 2) and starts serving. False with *error.
  bool Start(std::string* error);
  // The service as the terminal's restart leaves it: it holds the port
  // again, state 2, once for each warm boot asked for (hal.warm_boots); a
  // request that comes after a warm boot was asked for finds this done
  // already. False when the port cannot be opened.
  bool Restart();
  void Stop();
  void SetRecorder(HandheldRecorder recorder, void* context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Copies the host file `from` to the host path `to`: in beside its final name
// and renamed over an earlier file, so that nobody sees it half copied and a
// process that has the earlier library loaded keeps an intact mapping.
bool InstallFile(const std::string& from, const std::string& to, std::string* error);

// The device root's entry for the upgrade utility, "Windows/Flashwright.exe"
// ("\\Windows\\Flashwright.exe" on the handheld), which the setup library
// starts after installation.
constexpr const char* kProgramEntry = "Flashwright.exe";
// Makes the entry a symbolic link to `program` (a host path, made absolute),
// replacing an earlier entry; `root` must hold a "Windows" folder. Fails when
// `program` is not an executable file.
bool LinkProgram(const std::string& root, const std::string& program, std::string* error);

}  // namespace sim
