// The simulated terminal hardware on the shared state: the XScale GPIO
// register block, the PCA9535 expander's port 0, and the rules by which the
// engine's supply and download straps decide how it boots. Used by the
// simulated ceddk.dll, tessaro.dll, kernel and platform-abstraction libraries
// and by the handheld's own side. Plain POSIX, like handheld_state.h.
#pragma once

#include <cstdint>

#include "handheld_state.h"

namespace sim {

// The GPIO register block.
constexpr uint64_t kGpioBlockPhysical = 0x40E00000u;
constexpr uint32_t kGpioBlockBytes = 0x14C;

// Engine lines of a TM7 (processor GPIO numbers).
constexpr uint32_t kPinScanPwrEn = 20;   // engine supply
constexpr uint32_t kPinScanEn = 100;     // engine enable
constexpr uint32_t kPinDetIn0 = 36;      // download strap 0
constexpr uint32_t kPinDetIn1 = 37;      // download strap 1
// Trigger: a QA71 download strap. The XLLP primitives call the same pin the
// aimer (XLLP_GPIO_AIMER): one line, whichever way it is driven.
constexpr uint32_t kPinTrig = 101;
constexpr uint32_t kPinScanTxd = 43;

// PCA9535 port-0 bits of a TM40's engine.
constexpr uint32_t kExpanderDetect0 = 0x02;
constexpr uint32_t kExpanderEnable = 0x04;
constexpr uint32_t kExpanderSpiEn = 0x08;
// Port 0 as a powered-up TM40 has it: SPI enabled, no download straps.
constexpr uint32_t kExpanderOutput0AtPowerOn = kExpanderSpiEn;

// What the engine on the terminal's lines needs (the rules the lines check;
// a breach is recorded with RecordViolation):
//  - supply (TM7 SCAN_PWR_EN, Tolvane SCANSetPower) off for at least its
//    reset time before it rises again, else the engine does not reset and
//    runs on what it ran: "engine supply off for 20 ms, the QA71 needs 100 ms
//    to reset";
//  - download straps (DET_IN_0, DET_IN_1, and TRIG for a QA71; port 0 bits
//    on a TM40; the mode line on a Tolvane) set before the engine starts
//    ("strap TRIG low when the engine started: it runs its firmware", when
//    some but not all are set) and held while it samples them (its boot
//    time): "strap DET_IN_1 changed while the engine sampled it";
//  - SCAN_EN: a QA71 boots its boot code only with SCAN_EN low when its
//    supply rises ("SCAN_EN high when the QA71's supply rose with its straps
//    set: it runs its firmware"); a QE86 is held in reset while SCAN_EN is
//    high and samples its straps when SCAN_EN falls, so SCAN_EN must be high
//    before its supply rises ("SCAN_EN low when the QE86's supply rose: it
//    left reset before its supply was up");
//  - a Tolvane engine with its mode line set resets only through its supply
//    ("mode line set but the QF27's supply was not switched off: it did not
//    sample it").
// The boot code listens only after the boot time (engine.boot_ms) from the
// moment the engine starts (see the handheld's boot stage).
constexpr uint32_t kQa71ResetMs = 100;
constexpr uint32_t kQe86ResetMs = 150;
constexpr uint32_t kTm9seResetMs = 300;

// The program's clock in milliseconds (FwPlatformNowMs of the process that
// loaded the library, so virtual time in tests), else the host's monotonic
// clock.
uint64_t HardwareClockMs();

// Sleeps on the program's clock (FwPlatformSleepMs), else the host's.
void HardwareSleepMs(uint32_t ms);

// Register access at a byte offset of the block. A write to a pin-set or
// pin-clear register drives the lines of its 1 bits high or low in the
// pin-level register; level registers ignore writes; set and clear
// registers read 0; other registers hold what is written.
uint32_t GpioReadRegister(HandheldState* state, uint32_t offset);
void GpioWriteRegister(HandheldState* state, uint32_t offset, uint32_t value);

// Pin-level helpers of the XLLP primitives (pins 0..127).
uint32_t GpioPinLevel(HandheldState* state, uint32_t pin);
void GpioDriveLevel(HandheldState* state, uint32_t pin, uint32_t level);
uint32_t GpioPinDirection(HandheldState* state, uint32_t pin);  // 1 output
void GpioSetDirection(HandheldState* state, uint32_t pin, uint32_t output);
void GpioSetFunction(HandheldState* state, uint32_t pin, uint32_t function);
uint32_t GpioPinFunction(HandheldState* state, uint32_t pin);

// Port 0 of the expander: the bits of mask set to level (0 or 1).
void ExpanderWriteOutput0(HandheldState* state, uint32_t mask, uint32_t level);
// Records a tessaro.dll control (kEventTrigAim ...) switched on or off.
void RecordControl(HandheldState* state, uint32_t event, uint32_t on);
// The OEM scanner driver's supply (SCANSetPower) and enable
// (SCANSetPowerEnable) lines; starts or stops the engine by the rules above.
void OemSetSupply(HandheldState* state, uint32_t on);
void OemSetEnable(HandheldState* state, uint32_t on);

// Puts the engine's lines as a terminal has them after power-on: supply and
// enable up, straps down, the engine running its firmware. What the scanner
// interface's initialisation and a warm boot do (the terminal's own doing:
// no rule is checked).
void PowerOnEngineLines(HandheldState* state);

// Appends one event to a log (kept while there is room; the count goes on).
void RecordLineEvent(LineEvent* log, Word& count, uint32_t line, uint32_t level);

}  // namespace sim
