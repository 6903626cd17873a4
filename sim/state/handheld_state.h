// The simulated handheld's shared state: one small record in a mapped file in
// the device root ("handheld.state"), shared by the program's process (where
// the simulated outside libraries run) and the handheld's process (engine,
// data-collection service). Plain POSIX and std::atomic only, so that the
// simulated libraries can use it without the platform layer.
//
// Who writes what:
//  - identity: written once when the device root is laid out for a profile;
//    read by the libraries that answer model, serial number and the like.
//  - engine: `requested_mode` is written by whatever switches the engine
//    (the platform-abstraction library, and the GPIO, expander and OEM
//    driver sequences through the line rules of hardware_lines.cpp), always
//    through RequestEngineMode; the handheld applies it and reports `mode`.
//  - service, pal: the data-collection service and the platform-abstraction
//    library record what they were asked, and read their injected faults.
//  - gpio, expander, hal: the GPIO register block, the PCA9535 expander and
//    the HAL/warm-boot controls, written by the simulated ceddk.dll,
//    tessaro.dll and kernel library (hardware_lines.h holds their rules).
//  - oem: the OEM scanner driver's lines, written by the simulated Quillon.dll.
//  - violations: every breach of the terminal's contract, by whichever side
//    saw it (the engine, the hardware lines, the simulated libraries).
//
// Every field that changes while the handheld runs is a lock-free atomic, so
// it works across processes. Any change bumps `changes`, which the handheld
// watches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kHandheldStateMagic = 0x48485746u;  // "FWHH"
constexpr uint32_t kHandheldStateVersion = 2;
// File name in the device root.
constexpr char kHandheldStateFile[] = "handheld.state";

using Word = std::atomic<uint32_t>;
static_assert(Word::is_always_lock_free, "shared-state words must be lock-free");

// Engine modes.
constexpr uint32_t kEngineOperating = 0;
constexpr uint32_t kEngineDownload = 1;

// The terminal as its profile describes it (written at layout time).
struct IdentityRecord {
  wchar_t profile[32];
  wchar_t model[64];
  wchar_t os_name[32];        // "PocketPC", "WINCE"
  uint32_t os_major;
  uint32_t os_minor;
  uint32_t platform_id;       // the OS version record's platform id
  wchar_t platform_type[64];  // the platform-type system parameter
  uint32_t hal_device_code;   // HAL parameter 26 (low 7 bits: device code)
  char hw_config[64];         // HAL parameter 10 and the PAL's hardware configuration
  wchar_t serial_number[64];
  int32_t device_type;        // what the PAL reports as the engine's device type
  wchar_t engine_model[16];   // "QA71"
  wchar_t engine_port[16];    // "COM2:"
  uint32_t reserved[32];
};

struct EngineModeRecord {
  Word requested_mode;   // written by the mode switch (kEngine...)
  Word mode;             // the mode the engine is in
  Word mode_switches;    // applied changes of mode
  Word boot_ms;          // time the boot code needs after a switch into download mode
  Word requested_ms;     // when the mode was last requested (the program's clock, low 32 bits)
  Word supply_down_ms;   // when the engine's supply last went off
  Word reserved[10];
};

// The data-collection service.
struct ServiceRecord {
  Word installed;            // 0: no connection object registered (layout)
  Word running;              // the service process serves requests
  Word port_state;           // 1 taken away, 2 in use
  Word holding_port;         // the service has the engine's port open
  Word state_changes;        // SetPortState calls that changed the state
  Word state_queries;        // GetPortState calls
  Word version_queries;      // version commands answered
  Word fault_refuse_state;   // SetPortState fails
  Word fault_query_fails;    // GetPortState fails
  Word fault_reopen_fails;   // the port cannot be opened again at state 2
  Word version_reply_length; // bytes of version_reply
  uint8_t version_reply[64]; // four header bytes and the version text
  Word reserved[8];
};

// Export indexes of the platform-abstraction library (bits of fail_mask).
enum PalExport : uint32_t {
  kPalGetHardwareConfiguration,
  kPalGetSerialNumber,
  kPalKpxSetMode,
  kPalSysioOpen,
  kPalSysioClose,
  kPalKpxKeepAlive,
  kPalScannerInterfaceInit,
  kPalInternalDeviceType,
  kPalBootTerminal,
  kPalGetModel,
  kPalLogVersion,
  kPalExportCount,
};

struct PalRecord {
  Word calls[kPalExportCount];  // calls per export
  Word fail_mask;               // bit per export: answer E_FAIL
  Word last_mode;               // last KpxSetMode value
  Word last_keep_alive;         // last KpxKeepAlive value
  Word sysio_open;              // 1 between PALSysio_Open and PALSysio_Close
  Word last_boot_value;         // last PALSysio_BootTerminal value
  Word reserved[12];
  wchar_t logged_library[260];  // the library name PALVER_LogVersion was last given
};

// One change on a simulated line or control, timed on the program's clock
// (the low 32 bits of its milliseconds).
struct LineEvent {
  Word time_ms;
  Word line;   // a GPIO pin number, or one of the kEvent... ids below
  Word level;  // the new level, direction, function or mode
};
constexpr uint32_t kLineEventCapacity = 96;
// Event ids beyond the pin numbers (0..127).
constexpr uint32_t kEventPinDirection = 0x100;    // | pin: level 1 output, 0 input
constexpr uint32_t kEventPinFunction = 0x200;     // | pin: the alternate function
constexpr uint32_t kEventTrigAim = 0x300;         // trigger/aimer on or off
constexpr uint32_t kEventScanFlash = 0x301;       // scan flash on or off
constexpr uint32_t kEventIllumination = 0x302;    // illumination on or off
constexpr uint32_t kEventExpanderBits = 0x400;    // | mask: bits of port 0 written with level
constexpr uint32_t kEventEngineSupply = 0x500;    // the engine's supply: level 1 up, 0 down
constexpr uint32_t kEventEngineBoots = 0x501;     // level: the mode the engine boots into
constexpr uint32_t kEventMapping = 0x600;         // level 1 mapped, 0 released

// The processor's GPIO register block (0x14C bytes at 0x40E00000) as the
// program reaches it through ceddk.dll, and the XLLP primitives on it.
struct GpioRecord {
  Word regs[0x150 / 4];
  Word engine_on_lines;   // 1: the engine's supply and straps are GPIO lines (TM7)
  Word live_mappings;     // mappings not released yet
  Word mappings;          // mappings made
  Word fault_map_fails;   // MmMapIoSpace yields no address
  Word register_writes;   // writes through the register entry point
  Word xllp_calls;        // XLLP primitives that acted on the block
  Word xllp_refused;      // XLLP primitives handed something else than the mapped block
  Word mapped_at_low;     // the address the program's process got from MmMapIoSpace
  Word mapped_at_high;
  Word event_count;       // events logged (the log keeps the first kLineEventCapacity)
  LineEvent events[kLineEventCapacity];
};

// The PCA9535 I/O expander (two 8-bit ports) and the controls tessaro.dll
// switches beside it.
struct ExpanderRecord {
  Word input[2];
  Word output[2];
  Word polarity[2];
  Word config[2];
  Word engine_on_expander;  // 1: the engine's straps are port 0 bits (TM40)
  Word trig_aim;            // trigger/aimer on
  Word scan_flash;          // scan flash on
  Word illumination;        // illumination on
  Word calls;               // tessaro.dll control and expander calls
  Word event_count;
  LineEvent events[kLineEventCapacity];
};

// The HAL's parameter reads, the warm-boot control and the platform
// library's system I/O.
struct HalRecord {
  Word warm_boots;          // warm-boot controls received
  Word last_ioctl;          // the last control code
  Word fault_refuse_read;   // parameter reads fail
  Word fault_empty_config;  // parameter 10 is an empty text
  Word fault_no_version;    // the OS version record cannot be read
  Word ioctls;              // controls received
  Word sysio_open;          // 1 between Open_HCR0 and Close_HCR0
  Word sysio_opens;
  Word sysio_closes;
  Word fault_sysio_fails;   // Open_HCR0 and Close_HCR0 answer 0
  Word restarts;            // warm boots the handheld has carried out
  // The process whose handheld carries the warm boots out (0: none), and the
  // count of warm-boot controls it has carried out up to: a warm-boot
  // control waits until this reaches its own (AwaitWarmBoot).
  Word restarter_pid;
  Word warm_boots_done;
  Word reserved[3];
};

// Export indexes of the OEM scanner driver Quillon.dll (calls, fail_status).
enum QuillonExport : uint32_t {
  kQuillonOpen,
  kQuillonClose,
  kQuillonGetMode,
  kQuillonGetTrigger,
  kQuillonGetPower,
  kQuillonGetPowerEnable,
  kQuillonSetMode,
  kQuillonSetPower,
  kQuillonSetPowerEnable,
  kQuillonSetTrigger,
  kQuillonExportCount,
};

// The OEM scanner driver (Quillon.dll) and the engine lines it drives. The
// engine runs while supply and enable are both on. It resets, and samples
// its mode line, only when it starts after its supply was off for its reset
// time: it then comes up in upgrade mode exactly when the mode line was 1.
// Turning only the enable off and on again resumes what it ran before.
struct OemScannerRecord {
  Word opened;         // 1 between SCANOpen and SCANClose
  Word power;          // the engine's supply (SCANSetPower)
  Word power_enable;   // the engine's enable (SCANSetPowerEnable)
  Word mode;           // the mode line (SCANSetMode; 1 = upgrade mode)
  Word trigger;        // SCANSetTrigger
  Word calls[kQuillonExportCount];        // calls per export
  Word fail_status[kQuillonExportCount];  // not 0: the export answers this and does nothing
  Word power_ups;      // times supply and enable both came on
  Word mode_at_power_up;  // the mode line sampled at the last power-up
  Word last_argument;  // the argument of the last getter or SCANSetTrigger call
  Word engine_on_driver;  // 1: the engine's supply, enable and mode line are the driver's (Tolvane)
  Word supply_up_ms;      // when SCANSetPower last turned the supply on
  Word supply_cycled;     // the supply went off since the engine last ran
  Word reserved[2];
};

// Breaches of the terminal's contract, in the order they were seen. Each
// entry's text is written before its `ready` word is set, so a reader (the
// handheld's watcher, another process) sees it whole once `ready` is 1.
constexpr uint32_t kViolationCapacity = 32;
constexpr size_t kViolationTextBytes = 192;
struct ViolationEntry {
  Word ready;
  char text[kViolationTextBytes];
};
struct ViolationLog {
  Word count;  // violations seen (the log keeps the first kViolationCapacity)
  ViolationEntry entries[kViolationCapacity];
};
// The terminal's power: its charger, its battery and how fast the battery
// drains while the engine is erased and written. At 0 % on battery the
// terminal loses power (`lost` counts it); it is on again once it is on its
// charger or its battery is charged again.
struct PowerRecord {
  Word laid_out;          // 1: the values below were set (a state without them is on its charger)
  Word external_power;    // 1 on the charger
  Word battery_milli;     // the charge in thousandths of a percent (100000 full)
  Word battery_present;   // 1 a battery is fitted
  Word drain_milli_per_minute;  // drain while flashing, thousandths of a percent a minute
  Word fault_unreadable;  // the power status cannot be read
  Word flashing;          // the engine is being erased or written
  Word off;               // 1 the terminal has lost power
  Word lost;              // times the terminal lost power
  Word reserved[7];
};

struct HandheldState {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  Word changes;  // bumped on every change
  IdentityRecord identity;
  EngineModeRecord engine;
  ServiceRecord service;
  PalRecord pal;
  GpioRecord gpio;
  ExpanderRecord expander;
  HalRecord hal;
  OemScannerRecord oem;
  ViolationLog violations;
  PowerRecord power;
  Word reserved[64 - sizeof(PowerRecord) / sizeof(Word)];
};

// The terminal's battery charge in whole percent (rounded down) and whether it
// runs on battery alone.
inline uint32_t BatteryPercent(const HandheldState* state) { return state->power.battery_milli.load() / 1000u; }
inline bool OnBattery(const HandheldState* state) {
  return state->power.laid_out.load() != 0 && state->power.external_power.load() == 0;
}

// The device root's host folder as the program finds it: FLASHWRIGHT_ROOT,
// else ~/.flashwright (the home folder from HOME, else the user database).
std::string SimDeviceRoot();
// The same into a buffer, allocating nothing; false when it does not fit.
bool SimDeviceRoot(char* out, size_t capacity);

// Maps the shared state of the device root `root` (a host folder; nullptr:
// FLASHWRIGHT_ROOT, else ~/.flashwright). Returns nullptr when the file is
// missing or not a handheld state of this version. The mapping stays for the
// process (one per root; calling again returns the same record).
HandheldState* MapHandheldState(const char* root = nullptr);
// Creates (or resets) the file in `root` and maps it; nullptr on failure.
HandheldState* CreateHandheldState(const char* root);

// Marks a change: bumps `changes`.
inline void NoteChange(HandheldState* state) { state->changes.fetch_add(1); }
// Records a breach of the terminal's contract ("byte sent before the boot
// code listens"): a printf format, cut to kViolationTextBytes - 1.
void RecordViolation(HandheldState* state, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The texts recorded so far, in order (those the log kept).
std::vector<std::string> ViolationTexts(const HandheldState* state);

// Waits, in real time and across processes, until `word` no longer holds
// `seen`, it is woken (WakeWord), or timeout_ms passed; no virtual clock
// knows of this wait.
void WaitWord(const Word& word, uint32_t seen, uint32_t timeout_ms);
// Wakes every WaitWord on `word`, in any process.
void WakeWord(Word& word);
// The warm-boot control: counts the request and returns once the handheld
// has carried the restart out, as a terminal runs nothing of the asking
// program after it. It does not wait when no handheld carries warm boots out
// (restarter_pid 0, or that process is gone); false then.
bool AwaitWarmBoot(HandheldState* state);
// The calling process's handheld carries the warm boots out from now on
// (those asked for before are moot: the terminal starts afresh); until
// StopRestarting, which also ends the waits of AwaitWarmBoot.
void StartRestarting(HandheldState* state);
void StopRestarting(HandheldState* state);
// The handheld has carried the warm boots out up to `boots` (a count of
// hal.warm_boots): their controls return.
void WarmBootsDone(HandheldState* state, uint32_t boots);

// Asks the handheld to switch the engine into `mode` (kEngine...), noting
// when (the boot time counts from then). In hardware_lines.cpp.
void RequestEngineMode(HandheldState* state, uint32_t mode);

}  // namespace sim
