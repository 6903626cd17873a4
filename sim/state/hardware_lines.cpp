// The simulated GPIO block, expander port and engine boot rules on the shared
// state (see hardware_lines.h).
#include "hardware_lines.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <cwchar>

namespace sim {

namespace {

// The level, direction, set and clear tables are indexed by bank: bank b holds pins 32*b to
// 32*b+31, so pin 100 is bit 4 of bank 3's registers.
constexpr uint32_t kBanks = 4;
constexpr uint32_t kLevelRegs[kBanks] = {0x000, 0x004, 0x008, 0x100};
constexpr uint32_t kDirectionRegs[kBanks] = {0x00C, 0x010, 0x014, 0x10C};
constexpr uint32_t kSetRegs[kBanks] = {0x018, 0x01C, 0x020, 0x118};
constexpr uint32_t kClearRegs[kBanks] = {0x024, 0x028, 0x02C, 0x124};
// Pin p's two function bits sit in the register at kFunctionRegs + 4*(p/16), shifted by 2*(p%16):
// pin 21 uses offset 0x58, bits 10 and 11.
constexpr uint32_t kFunctionRegs = 0x054;  // two bits per pin, sixteen pins per register
constexpr uint32_t kPins = 128;

// Returns the bank whose register in `regs` sits at `offset`, or -1 when none does; the write path
// uses it to tell set, clear, level and direction registers apart (offset 0x01C in kSetRegs gives
// bank 1).
int BankOf(const uint32_t (&regs)[kBanks], uint32_t offset) {
  for (uint32_t b = 0; b < kBanks; ++b) {
    if (regs[b] == offset) return static_cast<int>(b);
  }
  return -1;
}

// The word index is offset / 4 and is not bounded here, so callers pass table offsets or offsets
// already checked by GpioReadRegister and GpioWriteRegister.
Word& Reg(HandheldState* state, uint32_t offset) { return state->gpio.regs[offset / 4]; }

void LogGpio(HandheldState* state, uint32_t line, uint32_t level) {
  RecordLineEvent(state->gpio.events, state->gpio.event_count, line, level);
}

// Compares at most 16 wide characters, the size of identity.engine_model.
bool EngineIs(HandheldState* state, const wchar_t* model) {
  return std::wcsncmp(state->identity.engine_model, model, 16) == 0;
}

// Set while the terminal itself drives the lines (power-on, warm boot): the
// rules are the program's to keep, not the terminal's.
thread_local bool g_terminal_drives = false;

// Stored times are only compared by unsigned differences, which stay right across wrap-around:
// down at 0xFFFFFFF0 and up at 0x10 gives 0x20, 32 ms.
uint32_t Now32() { return static_cast<uint32_t>(HardwareClockMs()); }

// The engines on a TM7's lines and what they need of them.
struct Tm7Engine {
  const wchar_t* name;
  uint32_t reset_ms;       // supply off at least this long to reset
  bool trig_is_strap;      // TRIG is a download strap
  bool scan_en_is_reset;   // SCAN_EN high holds the engine in reset
};
constexpr Tm7Engine kTm7Engines[] = {
    {L"QA71", kQa71ResetMs, true, false},
    {L"QE86", kQe86ResetMs, false, true},
};

// An engine model matching neither entry is treated as a QA71.
const Tm7Engine& Tm7EngineOf(HandheldState* state) {
  for (const Tm7Engine& engine : kTm7Engines) {
    if (EngineIs(state, engine.name)) return engine;
  }
  return kTm7Engines[0];
}

// The TM7 lines by pin, for the violation texts.
struct LineName {
  uint32_t pin;
  const char* name;
};
constexpr LineName kTm7Lines[] = {
    {kPinScanPwrEn, "SCAN_PWR_EN"}, {kPinScanEn, "SCAN_EN"}, {kPinDetIn0, "DET_IN_0"},
    {kPinDetIn1, "DET_IN_1"},       {kPinTrig, "TRIG"},
};

const char* Tm7LineName(uint32_t pin) {
  for (const LineName& line : kTm7Lines) {
    if (line.pin == pin) return line.name;
  }
  return "?";
}

// The download straps count as set only when DET_IN_0 and DET_IN_1 are high, and TRIG as well for
// an engine whose TRIG is a strap.
bool Tm7StrapsSet(HandheldState* state, const Tm7Engine& engine) {
  bool straps = GpioPinLevel(state, kPinDetIn0) != 0 && GpioPinLevel(state, kPinDetIn1) != 0;
  if (engine.trig_is_strap) straps = straps && GpioPinLevel(state, kPinTrig) != 0;
  return straps;
}

// The engine starts: into its boot code when `download`, else its firmware.
void EngineStarts(HandheldState* state, bool download) {
  const uint32_t mode = download ? kEngineDownload : kEngineOperating;
  // The start is logged among the GPIO events before the mode request, so the log shows which mode
  // each start chose.
  LogGpio(state, kEventEngineBoots, mode);
  RequestEngineMode(state, mode);
}

// True (and the breach recorded) when the supply was off shorter than the
// engine's reset time.
bool ResetTooShort(HandheldState* state, uint32_t off_ms, uint32_t reset_ms) {
  // Skipped while the terminal drives the lines; otherwise a supply off for less than reset_ms
  // means no reset, e.g. off 40 ms against a reset_ms of 50 records the breach and returns true.
  if (g_terminal_drives || off_ms >= reset_ms) return false;
  char engine[16] = {};
  // At most 15 bytes go into the zero-filled 16-byte buffer, so the text stays terminated.
  std::wcstombs(engine, state->identity.engine_model, sizeof(engine) - 1);
  RecordViolation(state, "engine supply off for %u ms, the %s needs %u ms to reset", off_ms, engine, reset_ms);
  return true;
}

// The engine's supply changed on a TM7. It boots into its boot code only when
// the supply comes up after its reset time with the download straps set
// (QA71: DET_IN_0, DET_IN_1 and TRIG, with SCAN_EN low; QE86: DET_IN_0 and
// DET_IN_1, sampled when SCAN_EN falls); otherwise it runs its firmware.
void SupplyChanged(HandheldState* state, uint32_t up) {
  LogGpio(state, kEventEngineSupply, up);
  if (up == 0) {
    // Kept so the next rise can measure how long the supply stayed down.
    state->engine.supply_down_ms.store(Now32());
    RequestEngineMode(state, kEngineOperating);  // off: nobody listens
    return;
  }
  const Tm7Engine& engine = Tm7EngineOf(state);
  // A rise too soon after the fall starts nothing: the engine stays at the operating request made
  // when the supply fell.
  if (ResetTooShort(state, Now32() - state->engine.supply_down_ms.load(), engine.reset_ms)) return;
  const bool straps = Tm7StrapsSet(state, engine);
  const bool scan_en = GpioPinLevel(state, kPinScanEn) != 0;
  // On a QE86 the straps are sampled when SCAN_EN falls (Tm7LineChanged), not here; with SCAN_EN
  // already low it starts its firmware whatever the straps say.
  if (engine.scan_en_is_reset) {
    if (scan_en) return;  // held in reset until SCAN_EN falls
    if (!g_terminal_drives) {
      RecordViolation(state, "SCAN_EN low when the QE86's supply rose: it left reset before its supply was up");
    }
    EngineStarts(state, false);
    return;
  }
  // With some straps high but not all, each low strap is reported; the engine then starts its
  // firmware below because straps is false.
  const bool any_strap = GpioPinLevel(state, kPinDetIn0) != 0 || GpioPinLevel(state, kPinDetIn1) != 0 ||
                         (engine.trig_is_strap && GpioPinLevel(state, kPinTrig) != 0);
  if (any_strap && !straps && !g_terminal_drives) {
    for (uint32_t pin : {kPinDetIn0, kPinDetIn1, kPinTrig}) {
      if ((pin != kPinTrig || engine.trig_is_strap) && GpioPinLevel(state, pin) == 0) {
        RecordViolation(state, "strap %s low when the engine started: it runs its firmware", Tm7LineName(pin));
      }
    }
  }
  // A QA71 needs SCAN_EN low at the rise: with the straps set and SCAN_EN high it runs its
  // firmware.
  if (straps && scan_en && !g_terminal_drives) {
    RecordViolation(state, "SCAN_EN high when the QA71's supply rose with its straps set: it runs its firmware");
    EngineStarts(state, false);
    return;
  }
  // Here the straps decide alone: all set gives the boot code, otherwise the firmware.
  EngineStarts(state, straps);
}

// A line other than the supply changed on a TM7.
void Tm7LineChanged(HandheldState* state, uint32_t pin, uint32_t level) {
  const Tm7Engine& engine = Tm7EngineOf(state);
  const bool supply = GpioPinLevel(state, kPinScanPwrEn) != 0;
  // SCAN_EN acts as reset only on a QE86 whose supply is up; with the supply down its change falls
  // through and is ignored, as it is no strap.
  if (pin == kPinScanEn && engine.scan_en_is_reset && supply) {
    if (level == 0) {
      const bool straps = Tm7StrapsSet(state, engine);
      if (!straps && !g_terminal_drives &&
          (GpioPinLevel(state, kPinDetIn0) != 0 || GpioPinLevel(state, kPinDetIn1) != 0)) {
        RecordViolation(state, "strap %s low when the engine started: it runs its firmware",
                        Tm7LineName(GpioPinLevel(state, kPinDetIn0) == 0 ? kPinDetIn0 : kPinDetIn1));
      }
      EngineStarts(state, straps);
    } else {
      RequestEngineMode(state, kEngineOperating);  // back into reset
    }
    return;
  }
  const bool strap = pin == kPinDetIn0 || pin == kPinDetIn1 || (pin == kPinTrig && engine.trig_is_strap);
  // A strap change matters only while a download request is pending and the terminal is not
  // driving the lines; other lines are ignored.
  if (!strap || g_terminal_drives || state->engine.requested_mode.load() != kEngineDownload) return;
  // The boot code samples the straps for boot_ms after the request: requested at 1000 with boot_ms
  // 200, a strap change at 1150 is a breach, at 1250 not.
  if (Now32() - state->engine.requested_ms.load() < state->engine.boot_ms.load()) {
    RecordViolation(state, "strap %s changed while the engine sampled it", Tm7LineName(pin));
  }
}

// Applies new levels to a bank and reports each changed line.
void SetBankLevels(HandheldState* state, uint32_t bank, uint32_t levels) {
  // The whole register is swapped in before any handler runs, so each handler reads every new
  // level of this write: a supply bit and strap bits set together see the straps already high.
  const uint32_t old = Reg(state, kLevelRegs[bank]).exchange(levels);
  const uint32_t changed = old ^ levels;
  if (changed == 0) return;
  // Bits go lowest pin first; each changed bit is logged and, when the engine sits on GPIO lines,
  // routed to the supply rule (SCAN_PWR_EN) or the other-line rule.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((changed & (1u << bit)) == 0) continue;
    const uint32_t pin = bank * 32 + bit;
    const uint32_t level = (levels >> bit) & 1u;
    LogGpio(state, pin, level);
    if (state->gpio.engine_on_lines.load() == 0) continue;
    if (pin == kPinScanPwrEn) {
      SupplyChanged(state, level);
    } else {
      Tm7LineChanged(state, pin, level);
    }
  }
  // Reached only when some bit changed, so a write that changes no level bumps nothing.
  NoteChange(state);
}

// The TM40 download pattern in port 0's output: DETECT0 and ENABLE set, SPI_EN clear.
bool EngineStrapsOnExpander(uint32_t output0) {
  return (output0 & kExpanderDetect0) != 0 && (output0 & kExpanderEnable) != 0 && (output0 & kExpanderSpiEn) == 0;
}

}  // namespace

// Uses the program's clock when the process exports FwPlatformNowMs, so events and rule timings
// follow the program's time; otherwise CLOCK_MONOTONIC in milliseconds. The symbol is looked up
// once per process.
uint64_t HardwareClockMs() {
  using ClockFn = uint64_t (*)();
  static const ClockFn program_clock = reinterpret_cast<ClockFn>(dlsym(RTLD_DEFAULT, "FwPlatformNowMs"));
  if (program_clock != nullptr) return program_clock();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void RecordLineEvent(LineEvent* log, Word& count, uint32_t line, uint32_t level) {
  // fetch_add gives each writer its own slot, across threads and processes.
  const uint32_t index = count.fetch_add(1);
  // The count keeps rising past capacity, so it tells how many events occurred while the log holds
  // the first kLineEventCapacity.
  if (index >= kLineEventCapacity) return;
  log[index].time_ms.store(static_cast<uint32_t>(HardwareClockMs()));
  log[index].line.store(line);
  log[index].level.store(level);
}

// Sleeps on the program's clock when the process exports FwPlatformSleepMs, else in real time.
void HardwareSleepMs(uint32_t ms) {
  using SleepFn = void (*)(uint32_t);
  static const SleepFn program_sleep = reinterpret_cast<SleepFn>(dlsym(RTLD_DEFAULT, "FwPlatformSleepMs"));
  if (program_sleep != nullptr) {
    program_sleep(ms);
    return;
  }
  timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into `wait`, so the loop sleeps only the
  // remainder.
  while (nanosleep(&wait, &wait) != 0) {
  }
}

// requested_ms is stored before the mode, so a reader that sees the new requested_mode also sees
// its request time; the `changes` bump is what the handheld watches.
void RequestEngineMode(HandheldState* state, uint32_t mode) {
  state->engine.requested_ms.store(Now32());
  state->engine.requested_mode.store(mode);
  NoteChange(state);
}

uint32_t GpioReadRegister(HandheldState* state, uint32_t offset) {
  if (offset >= kGpioBlockBytes || offset % 4 != 0) return 0;
  // Set and clear registers read as 0; out-of-block or unaligned offsets too.
  if (BankOf(kSetRegs, offset) >= 0 || BankOf(kClearRegs, offset) >= 0) return 0;  // write-only
  return Reg(state, offset).load();
}

void GpioWriteRegister(HandheldState* state, uint32_t offset, uint32_t value) {
  if (offset >= kGpioBlockBytes || offset % 4 != 0) return;
  // Counted before the offset is classified, so writes to level registers count as well.
  state->gpio.register_writes.fetch_add(1);
  int bank = BankOf(kSetRegs, offset);
  if (bank >= 0) {
    // Set register: value's bits are ORed into the bank's levels, e.g. levels 0x5 and a write of
    // 0x2 to 0x01C give 0x7 and report only pin 33.
    SetBankLevels(state, static_cast<uint32_t>(bank), Reg(state, kLevelRegs[bank]).load() | value);
    return;
  }
  bank = BankOf(kClearRegs, offset);
  if (bank >= 0) {
    SetBankLevels(state, static_cast<uint32_t>(bank), Reg(state, kLevelRegs[bank]).load() & ~value);
    return;
  }
  // Levels change only through set and clear registers; this write returns without a change bump.
  if (BankOf(kLevelRegs, offset) >= 0) return;  // read-only
  bank = BankOf(kDirectionRegs, offset);
  // Any other register is stored as written; for direction registers each flipped bit is logged as
  // kEventPinDirection | pin, and no engine rule runs.
  const uint32_t old = Reg(state, offset).exchange(value);
  if (bank >= 0) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if (((old ^ value) & (1u << bit)) != 0) LogGpio(state, kEventPinDirection | (bank * 32 + bit), (value >> bit) & 1u);
    }
  }
  NoteChange(state);
}

uint32_t GpioPinLevel(HandheldState* state, uint32_t pin) {
  if (pin >= kPins) return 0;
  return (Reg(state, kLevelRegs[pin / 32]).load() >> (pin % 32)) & 1u;
}

// Goes through the set or clear register, so a level driven here runs the same line rules and
// logging as a program write.
void GpioDriveLevel(HandheldState* state, uint32_t pin, uint32_t level) {
  if (pin >= kPins) return;
  GpioWriteRegister(state, level != 0 ? kSetRegs[pin / 32] : kClearRegs[pin / 32], 1u << (pin % 32));
}

uint32_t GpioPinDirection(HandheldState* state, uint32_t pin) {
  if (pin >= kPins) return 0;
  return (Reg(state, kDirectionRegs[pin / 32]).load() >> (pin % 32)) & 1u;
}

// Read-modify-write through GpioWriteRegister, so the direction change is logged.
void GpioSetDirection(HandheldState* state, uint32_t pin, uint32_t output) {
  if (pin >= kPins) return;
  const uint32_t offset = kDirectionRegs[pin / 32];
  const uint32_t bit = 1u << (pin % 32);
  const uint32_t value = Reg(state, offset).load();
  GpioWriteRegister(state, offset, output != 0 ? (value | bit) : (value & ~bit));
}

void GpioSetFunction(HandheldState* state, uint32_t pin, uint32_t function) {
  if (pin >= kPins) return;
  const uint32_t offset = kFunctionRegs + 4 * (pin / 16);
  const uint32_t shift = 2 * (pin % 16);
  const uint32_t value = (Reg(state, offset).load() & ~(3u << shift)) | ((function & 3u) << shift);
  // The function is masked to two bits; only an actual change is logged, but `changes` is bumped
  // either way.
  if (Reg(state, offset).exchange(value) != value) LogGpio(state, kEventPinFunction | pin, function & 3u);
  NoteChange(state);
}

uint32_t GpioPinFunction(HandheldState* state, uint32_t pin) {
  if (pin >= kPins) return 0;
  return (Reg(state, kFunctionRegs + 4 * (pin / 16)).load() >> (2 * (pin % 16))) & 3u;
}

// Sets (level non-zero) or clears the masked bits of port 0's output; mask bits above the low
// eight are dropped.
void ExpanderWriteOutput0(HandheldState* state, uint32_t mask, uint32_t level) {
  ExpanderRecord& expander = state->expander;
  mask &= 0xFFu;
  const uint32_t old = expander.output[0].load();
  const uint32_t now = level != 0 ? (old | mask) : (old & ~mask);
  expander.output[0].store(now);
  // Port 0's pins read back what they drive.
  expander.input[0].store(now);
  // Logged even when no bit changed.
  RecordLineEvent(expander.events, expander.event_count, kEventExpanderBits | mask, level != 0 ? 1u : 0u);
  if (expander.engine_on_expander.load() != 0) {
    // A TM40's engine boots into its boot code once DETECT0 and ENABLE are
    // set and SPI_EN is clear; taking a strap away again returns it to its
    // firmware.
    const bool download = EngineStrapsOnExpander(now);
    // The same sampling window as on a TM7: a download request less than boot_ms old.
    const bool sampling = state->engine.requested_mode.load() == kEngineDownload &&
                          Now32() - state->engine.requested_ms.load() < state->engine.boot_ms.load();
    if (sampling && now != old && !g_terminal_drives) {
      RecordViolation(state, "strap port 0 bits 0x%02X changed while the engine sampled them", mask);
    }
    // Only a transition moves the engine: entering the pattern requests download, leaving it
    // requests operating, and a write that keeps it either way requests nothing.
    if (download && EngineStrapsOnExpander(old)) {
      // Straps already set: the engine runs on.
    } else if (download) {
      RecordLineEvent(expander.events, expander.event_count, kEventEngineBoots, kEngineDownload);
      RequestEngineMode(state, kEngineDownload);
    } else if (EngineStrapsOnExpander(old)) {
      RecordLineEvent(expander.events, expander.event_count, kEventEngineBoots, kEngineOperating);
      RequestEngineMode(state, kEngineOperating);
    }
  }
  NoteChange(state);
}

// Only the three control ids update a flag; any other id is only logged, and `on` is reduced to 0
// or 1.
void RecordControl(HandheldState* state, uint32_t event, uint32_t on) {
  ExpanderRecord& expander = state->expander;
  const uint32_t level = on != 0 ? 1u : 0u;
  if (event == kEventTrigAim) expander.trig_aim.store(level);
  if (event == kEventScanFlash) expander.scan_flash.store(level);
  if (event == kEventIllumination) expander.illumination.store(level);
  RecordLineEvent(expander.events, expander.event_count, event, level);
  NoteChange(state);
}

namespace {

bool OemRunning(const OemScannerRecord& oem) { return oem.power.load() != 0 && oem.power_enable.load() != 0; }

// Supply or enable changed: the engine starts or stops.
void OemLinesChanged(HandheldState* state, bool was_running) {
  // Callers read was_running before changing one line, so this sees the edge that change made.
  OemScannerRecord& oem = state->oem;
  const bool running = OemRunning(oem);
  if (running && !was_running) {
    // A start is a reset only when the supply went off since the last run and stayed off at least
    // kTm9seResetMs (supply_up_ms minus supply_down_ms); exchange clears the flag on every start.
    const bool reset = oem.supply_cycled.exchange(0) != 0 &&
                       !ResetTooShort(state, oem.supply_up_ms.load() - state->engine.supply_down_ms.load(),
                                      kTm9seResetMs);
    const uint32_t mode = oem.mode.load();
    if (reset) {
      oem.mode_at_power_up.store(mode);
      oem.power_ups.fetch_add(1);
    } else if (mode == 1 && oem.mode_at_power_up.load() != 1 && !g_terminal_drives) {
      RecordViolation(state, "mode line set but the QF27's supply was not switched off: it did not sample it");
    }
    // Without a reset it resumes what it ran before.
    RequestEngineMode(state, oem.mode_at_power_up.load() == 1 ? kEngineDownload : kEngineOperating);
  } else if (!running && was_running) {
    RequestEngineMode(state, kEngineOperating);
  }
  NoteChange(state);
}

}  // namespace

void OemSetSupply(HandheldState* state, uint32_t on) {
  OemScannerRecord& oem = state->oem;
  const bool was_running = OemRunning(oem);
  const uint32_t value = on != 0 ? 1u : 0u;
  const uint32_t old = oem.power.exchange(value);
  // A falling supply records its time and marks the cycle for the next start's reset check.
  if (old != 0 && value == 0) {
    state->engine.supply_down_ms.store(Now32());
    oem.supply_cycled.store(1);
  }
  if (old == 0 && value != 0) oem.supply_up_ms.store(Now32());
  OemLinesChanged(state, was_running);
}

// Enable alone never marks a supply cycle, so toggling it resumes the mode sampled at the last
// power-up.
void OemSetEnable(HandheldState* state, uint32_t on) {
  OemScannerRecord& oem = state->oem;
  const bool was_running = OemRunning(oem);
  oem.power_enable.store(on != 0 ? 1u : 0u);
  OemLinesChanged(state, was_running);
}

// g_terminal_drives silences violations and the reset-time check on this thread for the whole
// sequence.
void PowerOnEngineLines(HandheldState* state) {
  g_terminal_drives = true;
  const bool qe86 = EngineIs(state, L"QE86");
  // Each engine line becomes an output, straps go low and SCAN_EN high before the supply rises, so
  // the start sees no straps.
  if (state->gpio.engine_on_lines.load() != 0) {
    for (uint32_t pin : {kPinScanPwrEn, kPinScanEn, kPinDetIn0, kPinDetIn1, kPinTrig}) {
      if (GpioPinDirection(state, pin) == 0) GpioSetDirection(state, pin, 1);
    }
    GpioDriveLevel(state, kPinDetIn0, 0);
    GpioDriveLevel(state, kPinDetIn1, 0);
    GpioDriveLevel(state, kPinTrig, 0);
    GpioDriveLevel(state, kPinScanEn, 1);
    // Dropping a supply that is already up makes the next drive a rising edge, which is what runs
    // SupplyChanged.
    if (GpioPinLevel(state, kPinScanPwrEn) != 0) GpioDriveLevel(state, kPinScanPwrEn, 0);
    GpioDriveLevel(state, kPinScanPwrEn, 1);  // comes up without straps: firmware
    // SCAN_EN falling with the supply up lets Tm7LineChanged start the QE86 with its straps low.
    if (qe86) GpioDriveLevel(state, kPinScanEn, 0);  // a QE86 leaves reset
  }
  if (state->expander.engine_on_expander.load() != 0) {
    ExpanderRecord& expander = state->expander;
    expander.config[0].store(0);  // port 0 all outputs
    ExpanderWriteOutput0(state, 0xFF, 0);
    ExpanderWriteOutput0(state, kExpanderOutput0AtPowerOn, 1);
  }
  // Stored directly rather than through OemSetSupply, so no power-up is counted and no start is
  // checked.
  if (state->oem.engine_on_driver.load() != 0) {
    // Supply and enable on, running its firmware.
    OemScannerRecord& oem = state->oem;
    oem.mode.store(0);
    oem.mode_at_power_up.store(0);
    oem.power.store(1);
    oem.power_enable.store(1);
    oem.supply_cycled.store(0);
  }
  // Whatever the wiring, power-on ends with an operating request.
  RequestEngineMode(state, kEngineOperating);
  g_terminal_drives = false;
}

}  // namespace sim
