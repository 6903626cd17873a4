// The simulated GPIO block, expander port and engine boot rules on the shared
// state (see hardware_lines.h).
#include "hardware_lines.h"

#include <dlfcn.h>
#include <time.h>

#include <cwchar>

namespace sim {

namespace {

constexpr uint32_t kBanks = 4;
constexpr uint32_t kLevelRegs[kBanks] = {0x000, 0x004, 0x008, 0x100};
constexpr uint32_t kDirectionRegs[kBanks] = {0x00C, 0x010, 0x014, 0x10C};
constexpr uint32_t kSetRegs[kBanks] = {0x018, 0x01C, 0x020, 0x118};
constexpr uint32_t kClearRegs[kBanks] = {0x024, 0x028, 0x02C, 0x124};
constexpr uint32_t kFunctionRegs = 0x054;  // two bits per pin, sixteen pins per register
constexpr uint32_t kPins = 128;

int BankOf(const uint32_t (&regs)[kBanks], uint32_t offset) {
  for (uint32_t b = 0; b < kBanks; ++b) {
    if (regs[b] == offset) return static_cast<int>(b);
  }
  return -1;
}

Word& Reg(HandheldState* state, uint32_t offset) { return state->gpio.regs[offset / 4]; }

void LogGpio(HandheldState* state, uint32_t line, uint32_t level) {
  RecordLineEvent(state->gpio.events, state->gpio.event_count, line, level);
}

bool EngineIs(HandheldState* state, const wchar_t* model) {
  return std::wcsncmp(state->identity.engine_model, model, 16) == 0;
}

// The engine's supply changed on a TM7: it boots into its boot code only when
// the supply comes up with the download straps set (QA71: DET_IN_0, DET_IN_1
// and TRIG; QE86: DET_IN_0 and DET_IN_1); otherwise it runs its firmware.
void SupplyChanged(HandheldState* state, uint32_t up) {
  LogGpio(state, kEventEngineSupply, up);
  if (up == 0) {
    RequestEngineMode(state, kEngineOperating);  // off: nobody listens
    return;
  }
  bool straps = GpioPinLevel(state, kPinDetIn0) != 0 && GpioPinLevel(state, kPinDetIn1) != 0;
  if (EngineIs(state, L"QA71")) straps = straps && GpioPinLevel(state, kPinTrig) != 0;
  const uint32_t mode = straps ? kEngineDownload : kEngineOperating;
  LogGpio(state, kEventEngineBoots, mode);
  RequestEngineMode(state, mode);
}

// Applies new levels to a bank and reports each changed line.
void SetBankLevels(HandheldState* state, uint32_t bank, uint32_t levels) {
  const uint32_t old = Reg(state, kLevelRegs[bank]).exchange(levels);
  const uint32_t changed = old ^ levels;
  if (changed == 0) return;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((changed & (1u << bit)) == 0) continue;
    const uint32_t pin = bank * 32 + bit;
    const uint32_t level = (levels >> bit) & 1u;
    LogGpio(state, pin, level);
    if (pin == kPinScanPwrEn && state->gpio.engine_on_lines.load() != 0) SupplyChanged(state, level);
  }
  NoteChange(state);
}

bool EngineStrapsOnExpander(uint32_t output0) {
  return (output0 & kExpanderDetect0) != 0 && (output0 & kExpanderEnable) != 0 && (output0 & kExpanderSpiEn) == 0;
}

}  // namespace

uint64_t HardwareClockMs() {
  using ClockFn = uint64_t (*)();
  static const ClockFn program_clock = reinterpret_cast<ClockFn>(dlsym(RTLD_DEFAULT, "FwPlatformNowMs"));
  if (program_clock != nullptr) return program_clock();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void RecordLineEvent(LineEvent* log, Word& count, uint32_t line, uint32_t level) {
  const uint32_t index = count.fetch_add(1);
  if (index >= kLineEventCapacity) return;
  log[index].time_ms.store(static_cast<uint32_t>(HardwareClockMs()));
  log[index].line.store(line);
  log[index].level.store(level);
}

uint32_t GpioReadRegister(HandheldState* state, uint32_t offset) {
  if (offset >= kGpioBlockBytes || offset % 4 != 0) return 0;
  if (BankOf(kSetRegs, offset) >= 0 || BankOf(kClearRegs, offset) >= 0) return 0;  // write-only
  return Reg(state, offset).load();
}

void GpioWriteRegister(HandheldState* state, uint32_t offset, uint32_t value) {
  if (offset >= kGpioBlockBytes || offset % 4 != 0) return;
  state->gpio.register_writes.fetch_add(1);
  int bank = BankOf(kSetRegs, offset);
  if (bank >= 0) {
    SetBankLevels(state, static_cast<uint32_t>(bank), Reg(state, kLevelRegs[bank]).load() | value);
    return;
  }
  bank = BankOf(kClearRegs, offset);
  if (bank >= 0) {
    SetBankLevels(state, static_cast<uint32_t>(bank), Reg(state, kLevelRegs[bank]).load() & ~value);
    return;
  }
  if (BankOf(kLevelRegs, offset) >= 0) return;  // read-only
  bank = BankOf(kDirectionRegs, offset);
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

void GpioDriveLevel(HandheldState* state, uint32_t pin, uint32_t level) {
  if (pin >= kPins) return;
  GpioWriteRegister(state, level != 0 ? kSetRegs[pin / 32] : kClearRegs[pin / 32], 1u << (pin % 32));
}

uint32_t GpioPinDirection(HandheldState* state, uint32_t pin) {
  if (pin >= kPins) return 0;
  return (Reg(state, kDirectionRegs[pin / 32]).load() >> (pin % 32)) & 1u;
}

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
  if (Reg(state, offset).exchange(value) != value) LogGpio(state, kEventPinFunction | pin, function & 3u);
  NoteChange(state);
}

uint32_t GpioPinFunction(HandheldState* state, uint32_t pin) {
  if (pin >= kPins) return 0;
  return (Reg(state, kFunctionRegs + 4 * (pin / 16)).load() >> (2 * (pin % 16))) & 3u;
}

void ExpanderWriteOutput0(HandheldState* state, uint32_t mask, uint32_t level) {
  ExpanderRecord& expander = state->expander;
  mask &= 0xFFu;
  const uint32_t old = expander.output[0].load();
  const uint32_t now = level != 0 ? (old | mask) : (old & ~mask);
  expander.output[0].store(now);
  // Port 0's pins read back what they drive.
  expander.input[0].store(now);
  RecordLineEvent(expander.events, expander.event_count, kEventExpanderBits | mask, level != 0 ? 1u : 0u);
  if (expander.engine_on_expander.load() != 0) {
    // A TM40's engine boots into its boot code once DETECT0 and ENABLE are
    // set and SPI_EN is clear; taking a strap away again returns it to its
    // firmware.
    const bool download = EngineStrapsOnExpander(now);
    if (download) {
      RecordLineEvent(expander.events, expander.event_count, kEventEngineBoots, kEngineDownload);
      RequestEngineMode(state, kEngineDownload);
    } else if (EngineStrapsOnExpander(old)) {
      RecordLineEvent(expander.events, expander.event_count, kEventEngineBoots, kEngineOperating);
      RequestEngineMode(state, kEngineOperating);
    }
  }
  NoteChange(state);
}

void RecordControl(HandheldState* state, uint32_t event, uint32_t on) {
  ExpanderRecord& expander = state->expander;
  const uint32_t level = on != 0 ? 1u : 0u;
  if (event == kEventTrigAim) expander.trig_aim.store(level);
  if (event == kEventScanFlash) expander.scan_flash.store(level);
  if (event == kEventIllumination) expander.illumination.store(level);
  RecordLineEvent(expander.events, expander.event_count, event, level);
  NoteChange(state);
}

void PowerOnEngineLines(HandheldState* state) {
  if (state->gpio.engine_on_lines.load() != 0) {
    for (uint32_t pin : {kPinScanPwrEn, kPinScanEn, kPinDetIn0, kPinDetIn1, kPinTrig}) {
      if (GpioPinDirection(state, pin) == 0) GpioSetDirection(state, pin, 1);
    }
    GpioDriveLevel(state, kPinDetIn0, 0);
    GpioDriveLevel(state, kPinDetIn1, 0);
    GpioDriveLevel(state, kPinTrig, 0);
    GpioDriveLevel(state, kPinScanEn, 1);
    if (GpioPinLevel(state, kPinScanPwrEn) != 0) GpioDriveLevel(state, kPinScanPwrEn, 0);
    GpioDriveLevel(state, kPinScanPwrEn, 1);  // comes up without straps: firmware
  }
  if (state->expander.engine_on_expander.load() != 0) {
    ExpanderRecord& expander = state->expander;
    expander.config[0].store(0);  // port 0 all outputs
    ExpanderWriteOutput0(state, 0xFF, 0);
    ExpanderWriteOutput0(state, kExpanderOutput0AtPowerOn, 1);
  }
  RequestEngineMode(state, kEngineOperating);
}

}  // namespace sim
