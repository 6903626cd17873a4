// One whole upgrade: the firmware file headers, the port, link detection, and
// up to two phases of driver load, board check, erase, write and version
// read-back, first for the co-processor, then for the scan engine.

#include <cstring>
#include <string>

#include "flash_image.h"
#include "protocol_internal.h"
#include "trace_log.h"
#include "transport.h"

namespace {

constexpr int kPsocDriverNumber = 3;
constexpr int kScannerDriverNumber = 2;

// The texts and numbers that tell the two phases apart.
struct UpgradePhase {
  int driver_number;
  const char* driver_status;  // posted before the driver load, or nullptr
  const char* erase_status;   // posted before the erase
  const char* write_status;   // posted before the image write, or nullptr
  const char* driver_error;
  const char* board_error;  // formatted with the board id
  const char* erase_error;
  const char* write_error;
  const char* remove_error;
  const char* version_warning;  // formatted with the length value and the length needed
  bool psoc;                    // version reported as the co-processor's
  // The names of the phase's steps in the run's facts.
  const char* step_driver;
  const char* step_board;
  const char* step_erase;
  const char* step_write;
  const char* step_version;
  const char* step_remove;
};

constexpr UpgradePhase kPsocPhase = {
    kPsocDriverNumber,
    "Updating PSOC driver\r\n",
    "Erasing PSOC flash. Please wait...",
    "Updating PSOC firmware. Please wait...",
    "Upgrade - PSOC ERROR: writing driver\r\n",
    "Upgrade - PSOC ERROR: Validating board id: 0x%x\r\n",
    "Upgrade - PSOC ERROR: erasing flash\r\n",
    "Upgrade - PSOC ERROR: writing image\r\n",
    "Upgrade - PSOC ERROR: removing driver\r\n",
    "Upgrade - PSOC WARNING! Cannot return ver. in_len: %d, actual_len: %x\r\n",
    true,
    "psoc_driver", "psoc_board", "psoc_erase", "psoc_write", "psoc_version", "psoc_remove",
};

constexpr UpgradePhase kScannerPhase = {
    kScannerDriverNumber,
    nullptr,
    "Erasing Scanner flash. Please wait...",
    nullptr,
    "Upgrade - SCANNER ERROR: dwnld_flash_driver failed\r\n",
    "Upgrade - SCANNER ERROR: Validating board id: 0x%x\r\n",
    "Upgrade - SCANNER ERROR: erasing flash\r\n",
    "Upgrade - SCANNER ERROR: writing flash\r\n",
    "Upgrade - SCANNER ERROR: removing driver\r\n",
    "Upgrade - SCANNER WARNING! Cannot return ver. in_len: %d, actual_len: %x\r\n",
    false,
    "driver", "board", "erase", "write", "version", "remove",
};

// The header of one firmware image: its board table, where the image starts,
// and what opening the file found (its size for the fit check).
struct ImageHeader {
  BoardEntry table[BOARD_TABLE_CAPACITY] = {};
  int count = BOARD_TABLE_CAPACITY;
  int32_t offset = -1;
  ImageFile file;  // held open from the header read to the sequence's end
};

// Working data shared by both phases.
struct UpgradeState {
  int32_t flash_size = 0;
  uint16_t board_id = 0;
  uint16_t words[4] = {};
  char text[kVersionTextSize] = {};
  StatusCallback callback = nullptr;
  // A check stops after the board check and the image's fit; what the
  // engine told goes to report (optional).
  bool check_only = false;
  EngineReport* report = nullptr;
};

// Where a phase hands its version text back to the caller.
struct VersionOutput {
  char* buffer;
  int32_t* length;
};

void PostText(StatusCallback callback, const char* text) {
  post_status(callback, text, static_cast<uint32_t>(strlen(text) + 1));
}

constexpr char kFlashUntouched[] = "the engine's flash was not touched";

// Reads the header of a given image; false if the file could not be read.
bool ReadImageHeader(const char* file, ImageHeader* header, const char* offset_line, const char* failure_line) {
  if (file == nullptr) return true;
  int result = ReadBinFileHeader(file, header->table, &header->count, &header->offset, &header->file);
  const ImageFileFacts& facts = header->file.facts();
  // An empty file is the cause of whatever fails later (the board check).
  if (facts.size_known && facts.size == 0) {
    upgrade_failure_note("the firmware file %s is empty; the engine's flash was not touched", file);
  }
  TraceMsg(true, ZONE_INFO, offset_line, header->offset);
  if (result != PROTO_SUCCESS) TraceMsg(true, ZONE_ERROR, failure_line, file);
  if (result == PROTO_FAILURE) {
    const char* trouble = FileTrouble(facts);
    upgrade_failure_note("the firmware file %s %s; the engine's flash was not touched", file,
                         trouble[0] != '\0' ? trouble : "has a board header that cannot be read");
  }
  return result != PROTO_FAILURE;
}

// Notes why the port could not be opened.
void NotePortFailure(const char* port) {
  const uint32_t error = transport_open_error();
  if (error == plat::kErrNotFound) {
    upgrade_failure_note("the port %s does not exist on this terminal; give the engine's port with p<n>, or leave p "
                         "out to use the terminal's own; the engine's flash was not touched",
                         port);
  } else if (error == plat::kErrSharingViolation) {
    uint32_t pid = 0;
    std::string program;
    if (plat::FindLockHolder(plat::HostPath(port), &pid, &program)) {
      upgrade_failure_note("the port %s is held by another program (%s, process %u); end that program and run again; "
                           "the engine's flash was not touched",
                           port, program.empty() ? "unnamed" : program.c_str(), pid);
    } else {
      upgrade_failure_note("the port %s is held by another program; end that program and run again; the engine's "
                           "flash was not touched",
                           port);
    }
  } else {
    upgrade_failure_note("the port %s cannot be opened (error %u); the engine's flash was not touched", port, error);
  }
}

// Notes that link detection found no engine it knows.
void NoteLinkFailure(const char* port, uint32_t baud, const char* engine) {
  const int answer = link_detect_answer();
  if (answer < 0) {
    upgrade_failure_note("link detection failed: nothing answered on %s at %u baud (the engine is not in download "
                         "mode, or the rate is wrong); the engine's flash was not touched",
                         port, baud);
  } else {
    upgrade_failure_note("link detection failed: the engine on %s answered 0x%02x, which is not the answer of a %s "
                         "engine; check the engine and the rate; the engine's flash was not touched",
                         port, answer, engine);
  }
}

// Copies the version text with its NUL to the caller's buffer if the length
// value allows it; the length value becomes the length needed either way.
void HandBackVersion(const UpgradePhase& phase, const char* text, VersionOutput out) {
  const int32_t needed = static_cast<int32_t>(strlen(text) + 1);
  const int32_t in_len = out.length != nullptr ? *out.length : 0;
  if (out.buffer != nullptr && in_len >= needed) {
    memcpy(out.buffer, text, static_cast<size_t>(needed));
  } else {
    TraceMsg(true, ZONE_WARNING, phase.version_warning, in_len, needed);
  }
  if (out.length != nullptr) *out.length = needed;
}

// Reads the version back after the image has been written, reports it and
// hands it back. Returns the result of the read.
int ReadBackVersion(const UpgradePhase& phase, UpgradeState* state, VersionOutput out) {
  // Cleared for each phase, so that a failed read never hands back the
  // version of the phase before.
  memset(state->words, 0, sizeof(state->words));
  memset(state->text, 0, sizeof(state->text));
  int result = firmware_version(state->words, state->text, kVersionTextSize);
  const uint16_t* w = state->words;
  if (phase.psoc) {
    char line[PROTO_ERROR_TEXT_MAX + 1];
    ComposeText(line, sizeof(line), "PSOC version after load. reserved: %d,%d,%d,%d, ver: %s\r\n", w[0], w[1], w[2],
                w[3], state->text);
    LogResult(true, RESULT_FLASH_VER, ZONE_INFO, "%s", line);
    PostText(state->callback, line);
  } else {
    TraceMsg(true, ZONE_INFO, "firmware version after load. reserved: %d,%d,%d,%d, ver: %s\r\n", w[0], w[1], w[2], w[3],
             state->text);
    LogResult(true, RESULT_FIRMWARE_VER, ZONE_INFO, "%s", state->text);
  }
  HandBackVersion(phase, state->text, out);
  return result;
}

// Records that the upgrade stopped on a request before `where`, and that the
// engine's flash is as it was.
int ReportInterruptedBefore(const char* where) {
  upgrade_failure_note("the upgrade was interrupted before %s; the engine's flash is unchanged", where);
  ReportProtocolError("", "Upgrade - ERROR: interrupted before %s: the engine's flash is unchanged", where);
  return PROTO_FAILURE;
}

// The image must fit the flash and hold at least one byte; checked before
// the erase, since an erase that cannot be followed by a write leaves the
// engine without firmware. The file's size is the one the header read found.
int CheckImageFits(const char* image, const ImageHeader& header, int32_t flash_size) {
  const ImageFileFacts& facts = header.file.facts();
  if (!facts.size_known) {
    upgrade_failure_note("the firmware file %s %s; the engine's flash was not touched", image, FileTrouble(facts));
    ReportProtocolError("", "Upgrade - ERROR: cannot read the size of %s. win32err: 0x%x; nothing was erased", image,
                       facts.size_error);
    return PROTO_FAILURE;
  }
  const uint64_t file_size = facts.size;
  const int32_t offset = header.offset;
  const int64_t length = static_cast<int64_t>(file_size) - (offset > 0 ? offset : 0);
  if (length <= 0) {
    upgrade_failure_note("the firmware file %s %s; the engine's flash was not touched", image,
                         file_size == 0 ? "is empty" : "holds no image after its board header");
    ReportProtocolError("", "Upgrade - ERROR: %s holds no image bytes after its header (offset %d); nothing was erased",
                       image, offset);
    return PROTO_FAILURE;
  }
  if (length > flash_size) {
    upgrade_failure_note("the image of %s (%lld bytes) does not fit the engine's flash of %d bytes; the engine's "
                         "flash was not touched",
                         image, static_cast<long long>(length), flash_size);
    ReportProtocolError("", "Upgrade - ERROR: the image of %lld bytes does not fit the flash of %d bytes; nothing was "
                       "erased", static_cast<long long>(length), flash_size);
    return PROTO_FAILURE;
  }
  return PROTO_SUCCESS;
}

// The board check; the engine's version reply is kept for the run's facts
// (and for a check's report).
int ValidateBoard(const ImageHeader& header, UpgradeState* state) {
  EngineReport report;
  report.flash_size = state->flash_size;
  const int result =
      ValidateBoardIdReporting(header.table, header.count, &state->board_id, report.words, report.version,
                               header.offset == 0);
  report.version_read = result != PROTO_FAILURE;
  NoteEngineReport(report);
  if (state->report != nullptr) *state->report = report;
  return result;
}

// The results of the phases of the last engine_upgrade.
UpgradePhaseResults g_phase_results;

// Loads the phase's flash driver; a failure is noted and traced here.
int LoadDriver(const UpgradePhase& phase, const char* driver, UpgradeState* state) {
  if (phase.driver_status != nullptr) PostText(state->callback, phase.driver_status);
  const uint64_t step_ms = plat::NowMs();
  const int result = dwnld_driver_and_init(driver, phase.driver_number, &state->flash_size);
  NoteStep(phase.step_driver, step_ms);
  if (result != PROTO_SUCCESS) {
    const char* trouble = FileTrouble(driver);
    if (trouble[0] != '\0') {
      upgrade_failure_note("the flash driver %s %s; the engine's flash was not touched", driver, trouble);
    } else if (!NotePortGone("before the erase", kFlashUntouched)) {
      upgrade_failure_note("the engine did not take the flash driver %s (is it the driver for this engine?); the "
                           "engine's flash was not touched",
                           driver);
    }
    TraceMsg(true, ZONE_ERROR, "%s", phase.driver_error);
  }
  return result;
}

// The board check and the image's fit, before anything is erased; *fits is
// true when both passed. A failure is noted and traced here.
int CheckBoardAndFit(const UpgradePhase& phase, const char* image, const ImageHeader& header, UpgradeState* state,
                     bool* fits) {
  const uint64_t step_ms = plat::NowMs();
  int result = PROTO_SUCCESS;
  *fits = false;
  if (upgrade_cancel_reason() != 0) {
    result = ReportInterruptedBefore("the board check");
  } else if ((result = ValidateBoard(header, state)) != PROTO_SUCCESS) {
    if (!NotePortGone("before the erase", kFlashUntouched)) {
      upgrade_failure_note("the engine did not report its board id; the engine's flash was not touched");
    }
    TraceMsg(true, ZONE_ERROR, phase.board_error, state->board_id);
  } else if ((result = CheckImageFits(image, header, state->flash_size)) != PROTO_SUCCESS) {
    TraceMsg(true, ZONE_ERROR, "%s", phase.erase_error);
  } else {
    *fits = true;
  }
  NoteStep(phase.step_board, step_ms);
  return result;
}

// Erase, image write and version read-back; a failure is noted and traced
// here. The flash counts as left erased from the erase until the write ends.
int EraseWriteReadBack(const UpgradePhase& phase, const char* image, const ImageHeader& header,
                       UpgradeState* state, VersionOutput out) {
  PostText(state->callback, phase.erase_status);
  g_phase_results.flash_left_erased = true;
  uint64_t step_ms = plat::NowMs();
  int result = erase_all(state->callback);
  NoteStep(phase.step_erase, step_ms);
  step_ms = plat::NowMs();
  if (result != PROTO_SUCCESS) {
    if (!NotePortGone("during the erase", "the engine's flash may be partly erased: flash it again")) {
      upgrade_failure_note("erasing the engine's flash failed: the flash may be partly erased, and the engine must "
                           "be flashed again");
    }
    TraceMsg(true, ZONE_ERROR, "%s", phase.erase_error);
    return result;
  }

  if (phase.write_status != nullptr) PostText(state->callback, phase.write_status);
  result = dwnld_image_ex(state->flash_size, header.offset, image, state->callback);
  NoteStep(phase.step_write, step_ms);
  step_ms = plat::NowMs();
  if (result != PROTO_SUCCESS) {
    upgrade_failure_note("writing the engine's flash failed: the flash is erased and partly written, and the "
                         "engine must be flashed again");
    TraceMsg(true, ZONE_ERROR, "%s", phase.write_error);
    return result;
  }

  g_phase_results.flash_left_erased = false;
  result = ReadBackVersion(phase, state, out);
  NoteStep(phase.step_version, step_ms);
  if (result != PROTO_SUCCESS &&
      !NotePortGone("after the image was written", "the image was written whole, but its version was not read "
                    "back: check the engine before use")) {
    upgrade_failure_note("the engine did not report its firmware version after the write; the image was "
                         "written, but check the engine before use");
  }
  return result;
}

// Once the image fits: a check stops here; otherwise the gates may skip the
// write (the engine already runs the image) or refuse it, a stop request
// ends it before the erase, and else the flash is erased and written.
int WriteUnlessGated(const UpgradePhase& phase, const char* image, ImageHeader& header, UpgradeState* state,
                     VersionOutput out) {
  if (state->check_only) {
    // The image's digest completed, for what a check reports of it.
    CompleteImageDigest(header.file, false);
    TraceMsg(true, ZONE_SUCCESS, "Upgrade - check: the image fits the engine; nothing was erased\r\n");
    return PROTO_SUCCESS;
  }
  const GateVerdict verdict = phase.psoc ? GateVerdict::kGoOn : AskGates(engine_upgrade_facts().engine, header.file);
  if (verdict == GateVerdict::kSkip) {
    TraceMsg(true, ZONE_SUCCESS, "Upgrade - the engine already runs this image; nothing was erased\r\n");
    // The record names the version the engine runs, as after a write.
    LogResult(true, RESULT_FIRMWARE_VER, ZONE_INFO, "%s", engine_upgrade_facts().engine.version);
    return PROTO_SUCCESS;
  }
  if (verdict == GateVerdict::kRefuse) return PROTO_FAILURE;  // the gate noted and traced its reason
  if (upgrade_cancel_reason() != 0) return ReportInterruptedBefore("the erase");
  return EraseWriteReadBack(phase, image, header, state, out);
}

// Removes the driver; a driver on an engine whose port went away, or that
// was given up during its erase, ends with the engine's power.
void RemoveDriver(const UpgradePhase& phase) {
  const uint64_t step_ms = plat::NowMs();
  if (g_phase_results.flash_left_erased && EraseAbandoned()) {
    TraceMsg(true, ZONE_ERROR, "Upgrade - the engine was given up during its erase; its driver is not ended\r\n");
  } else if (transport_port_gone() == 0 && remove_driver() != PROTO_SUCCESS) {
    TraceMsg(true, ZONE_ERROR, "%s", phase.remove_error);
  }
  NoteStep(phase.step_remove, step_ms);
}

// One phase: driver load, board check, erase, image write, version read-back,
// and the driver removed once it was loaded. Returns the phase's result.
int RunPhase(const UpgradePhase& phase, const char* driver, const char* image, ImageHeader& header,
             UpgradeState* state, VersionOutput out) {
  int result = LoadDriver(phase, driver, state);
  if (result != PROTO_SUCCESS) return result;
  bool fits = false;
  result = CheckBoardAndFit(phase, image, header, state, &fits);
  if (fits) result = WriteUnlessGated(phase, image, header, state, out);
  RemoveDriver(phase);
  return result;
}

// What engine_upgrade and engine_check were asked to do: their arguments,
// texts narrow, absent values null.
struct SequenceRequest {
  const char* port = nullptr;
  uint32_t baud = 0;
  const char* engine = nullptr;
  const char* scanner_driver = nullptr;
  const char* psoc_driver = nullptr;
  const char* psoc_image = nullptr;
  const char* scanner_image = nullptr;
  char* psoc_version = nullptr;
  char* scanner_version = nullptr;
  int32_t* psoc_version_len = nullptr;
  int32_t* scanner_version_len = nullptr;
  plat::Handle port_handle = plat::kNoHandle;
};

// The sequence itself, for an upgrade and for a check (state->check_only).
int RunSequence(const SequenceRequest& request, UpgradeState& state) {
  const char* port = request.port;
  const char* engine = request.engine;
  const char* psoc_image = request.psoc_image;
  const char* scanner_image = request.scanner_image;
  int result = PROTO_SUCCESS;
  ImageHeader psoc_header;
  ImageHeader scanner_header;
  g_phase_results = UpgradePhaseResults{};
  upgrade_failure_reset();
  NoteUpgradePort(port);
  FactsReset();

  bool headers_read = ReadImageHeader(psoc_image, &psoc_header, "Upgrade - PSOC: Offset: %d\r\n",
                                      "Upgrade - PSOC ERROR: %s offset acquisition failed\r\n");
  headers_read &= ReadImageHeader(scanner_image, &scanner_header, "Upgrade - Scanner firmware: Offset: %d\r\n",
                                  "Upgrade - Scanner ERROR: %s offset acquisition failed\r\n");
  if (!headers_read) {
    TraceMsg(true, ZONE_ERROR, "Upgrade - ERROR: Scanner validation failure\r\n");
    return PROTO_FAILURE;
  }

  const uint64_t detect_ms = plat::NowMs();
  if (transport_open(port, request.baud, request.port_handle) != 1) {
    NotePortFailure(port != nullptr ? port : "(none)");
    result = PROTO_FAILURE;
  } else if (upgrade_cancel_reason() != 0) {
    result = ReportInterruptedBefore("link detection");
  } else if (data_rate_detect(engine) != PROTO_SUCCESS) {
    NoteStep("detect", detect_ms);
    if (!NotePortGone("before the erase", kFlashUntouched)) {
      NoteLinkFailure(port != nullptr ? port : "(none)", request.baud, engine != nullptr ? engine : "(unknown)");
    }
    result = PROTO_LINK_FAILED;
    TraceMsg(true, ZONE_ERROR, "Upgrade - ERROR: data_rate_detect\r\n");
  } else {
    NoteStep("detect", detect_ms);
    if (request.psoc_driver != nullptr && psoc_image != nullptr) {
      result = RunPhase(kPsocPhase, request.psoc_driver, psoc_image, psoc_header, &state,
                        VersionOutput{request.psoc_version, request.psoc_version_len});
      g_phase_results.psoc = result;
    }
    if (request.scanner_driver != nullptr && scanner_image != nullptr) {
      if (upgrade_cancel_reason() != 0) {
        // A co-processor phase that stopped has recorded where.
        if (g_phase_results.psoc != PROTO_FAILURE) ReportInterruptedBefore("the scanner phase");
        result = PROTO_FAILURE;
      } else {
        result = RunPhase(kScannerPhase, request.scanner_driver, scanner_image, scanner_header, &state,
                          VersionOutput{request.scanner_version, request.scanner_version_len});
      }
      g_phase_results.scanner = result;
    }
  }

  transport_close();
  return result;
}

}  // namespace

int engine_upgrade(const char* port, uint32_t baud, const char* engine, const char* scanner_driver,
                   const char* psoc_driver, const char* psoc_image, const char* scanner_image, char* psoc_version,
                   char* scanner_version, int32_t* psoc_version_len, int32_t* scanner_version_len,
                   StatusCallback callback, plat::Handle port_handle) {
  UpgradeState state;
  state.callback = callback;
  const SequenceRequest request{port,          baud,         engine,        scanner_driver,
                                psoc_driver,   psoc_image,   scanner_image, psoc_version,
                                scanner_version, psoc_version_len, scanner_version_len, port_handle};
  return RunSequence(request, state);
}

int engine_check(const char* port, uint32_t baud, const char* engine, const char* scanner_driver,
                 const char* scanner_image, EngineReport* report, plat::Handle port_handle) {
  if (scanner_driver == nullptr || scanner_image == nullptr) return PROTO_ARGUMENT_MISSING;
  UpgradeState state;
  state.check_only = true;
  state.report = report;
  SequenceRequest request;
  request.port = port;
  request.baud = baud;
  request.engine = engine;
  request.scanner_driver = scanner_driver;
  request.scanner_image = scanner_image;
  request.port_handle = port_handle;
  return RunSequence(request, state);
}

UpgradePhaseResults engine_upgrade_phase_results() { return g_phase_results; }
