// The simulated TM7 terminal with a QA71 engine that the whole-terminal
// benchmarks upgrade, and the firmware files where its registry points.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sample_firmware.h"
#include "sim_handheld.h"

// Lays the device root out for `profile` once (the terminal front keeps the
// libraries it loaded from it for the life of the process), writes a 4 KiB
// flash driver and a firmware file of image_bytes into My Documents, and
// serves the terminal, its engine's 1 MiB flash paced at `pace` baud (0: not
// paced). nullptr with *error when any of it fails.
inline std::unique_ptr<sim::SimHandheld> ServeBenchTerminal(const std::string& root,
                                                            const sim::TerminalProfile& profile,
                                                            size_t image_bytes, uint32_t pace, std::string* error) {
  constexpr size_t kDriverBytes = 4096;
  constexpr uint32_t kFlashBytes = 1024 * 1024;
  static bool laid_out = false;
  if (!laid_out && !sim::LayOutHandheld(root, FLASHWRIGHT_SIMLIB_DIR, profile, error)) return nullptr;
  laid_out = true;
  if (!sample::WriteBytes(root + "/My Documents/QA71drv.bin", sample::DriverBytes(kDriverBytes)) ||
      !sample::WriteBytes(root + "/My Documents/QA71.bin",
                          sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}},
                                          sample::ImageBytes(image_bytes)))) {
    *error = "cannot write the sample files";
    return nullptr;
  }
  sim::EngineConfig engine;
  engine.flash_size = kFlashBytes;
  engine.pace_baud = pace;
  auto handheld = std::make_unique<sim::SimHandheld>(profile, engine);
  if (!handheld->Start(error)) return nullptr;
  return handheld;
}
