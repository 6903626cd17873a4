// Flashwright scan-engine flash protocol: the engine catalogue, the byte
// protocol spoken with the engine's boot code and flash driver, the firmware
// file header and board check, and the routine that runs one whole upgrade.
//
// Result codes of every protocol operation: PROTO_SUCCESS (1), PROTO_FAILURE
// (0), PROTO_BOARD_NOT_SUPPORTED (2), PROTO_ARGUMENT_MISSING (4),
// PROTO_LINK_FAILED (5).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

// ---------------------------------------------------------------------------
// Wire vocabulary. ACK (0x06, host to engine) comes from transport.h.

constexpr uint8_t AUTODETECT_BYTE = 0x00;  // host -> engine: identify yourself
constexpr uint8_t RSP_DONE = 0x31;         // engine -> host: command carried out
constexpr uint8_t RSP_ACK = 0x32;          // engine -> host: frame and checksum intact
constexpr uint8_t CHK_REQ = 0x7F;          // engine -> host: send the driver block's checksum
constexpr uint8_t BLOCK_REQ = 0x80;        // engine -> host: driver block wanted, number follows
constexpr uint8_t DWNLD_RSP = 0x88;        // engine -> host: ready to take a flash driver
constexpr uint8_t START_DWNLD = 0xAA;      // host -> engine: start a flash-driver download
constexpr uint8_t DWNLD_DONE = 0xBB;       // engine -> host: whole flash driver received

// Command frame opcodes (frame byte 1).
constexpr uint8_t CMD_ACK_MODE = 0x10;
constexpr uint8_t CMD_FLASH_INIT = 0x11;
constexpr uint8_t CMD_REMOVE_DRIVER = 0x12;
constexpr uint8_t CMD_FIRMWARE_VERSION = 0x13;
constexpr uint8_t CMD_ERASE_ALL = 0x14;
constexpr uint8_t CMD_WRITE_BLOCK = 0x16;

constexpr int CMD_FRAME_SIZE = 10;           // every command frame
constexpr int FLASH_BLOCK_SIZE = 256;        // driver blocks and image blocks
constexpr uint32_t PROTO_PAUSE_MS = 3000;    // after a failed engine reply
constexpr uint32_t LINK_DETECT_TIMEOUT_MS = 1000;
constexpr int LINK_DETECT_ATTEMPTS = 6;
constexpr int ERASE_MAX_WAITS = 150;
// How long erase_all waits for the engine's RSP_DONE, in milliseconds: by
// default ERASE_MAX_WAITS reads of TRANSPORT_READ_TIMEOUT_MS each, the
// terminal program's rule. A bench may give a dead engine up sooner; the last
// read is then shortened so that the wait ends on time. 0 restores the
// default. Safe from any thread; read once per erase.
void erase_wait_set_limit_ms(uint64_t ms);
uint64_t erase_wait_limit_ms();
constexpr int FLASH_VERSION_MAX = 128;       // flash driver version text, NUL included
constexpr int BOARD_TABLE_CAPACITY = 100;

// Result codes.
constexpr int PROTO_FAILURE = 0;
constexpr int PROTO_SUCCESS = 1;
constexpr int PROTO_BOARD_NOT_SUPPORTED = 2;
constexpr int PROTO_ARGUMENT_MISSING = 4;
constexpr int PROTO_LINK_FAILED = 5;

// ---------------------------------------------------------------------------
// Status texts for the user interface: the text and twice its length plus one.
// The result is ignored.
using StatusCallback = int (*)(const char* text, uint32_t length, uint32_t length2);

// ---------------------------------------------------------------------------
// Engine catalogue

extern const wchar_t ENGINE_QA71[];
extern const wchar_t ENGINE_QB32[];
extern const wchar_t ENGINE_QC53[];
extern const wchar_t ENGINE_QE86[];
extern const wchar_t ENGINE_QF27[];

struct EngineLinkEntry {
  const wchar_t* name;
  uint8_t autodetect_rsp;  // the boot code's answer to AUTODETECT_BYTE
  uint32_t baud;
  const wchar_t* port;     // with the trailing colon, "COM2:"
};
extern const EngineLinkEntry EngineLinkTable[];
extern const int EngineLinkTableCount;  // 4

using EngineUpgradeRoutine = int (*)(const char* port, uint32_t baud, const char* engine,
                                     const char* scanner_driver, const char* psoc_driver,
                                     const char* psoc_image, const char* scanner_image,
                                     char* psoc_version, char* scanner_version,
                                     int32_t* psoc_version_len, int32_t* scanner_version_len,
                                     StatusCallback callback, plat::Handle port_handle);

struct ScannerTypeEntry {
  int32_t device_type;
  const wchar_t* name;
  EngineUpgradeRoutine upgrade;
};
extern const ScannerTypeEntry ScannerTypeTable[];
extern const int ScannerTypeTableCount;  // 5

// Default link settings: baud and port of the first row whose name equals
// the engine name, ignoring case. False if the engine has no row.
bool FindEngineLink(const wchar_t* engine, uint32_t* baud, const wchar_t** port);
// True if a row pairs this engine name with this autodetect answer.
bool IsAutodetectAccepted(const char* engine, uint8_t response);
// The engine name of the first row with this device type, or nullptr.
const wchar_t* EngineNameForDeviceType(int32_t device_type);

// ---------------------------------------------------------------------------
// Command exchange

int transmit_cmd(const uint8_t* frame, int n);
// Position-weighted checksum; 4 when no buffer is given.
uint32_t block_checksum(const uint8_t* data, int n);
void post_status(StatusCallback callback, const char* text, uint32_t n);

void KpxSetTotalBlocks(int32_t total);
void KpxSetCurrentBlock(int32_t index);
int32_t KpxGetTotalBlocks();
int32_t KpxGetCurrentBlock();
// Both counters back to 0 before an upgrade, without a trace line.
void KpxResetProgress();

// The time the image write still needs, in milliseconds, once its pace is
// steady, else -1. `done` of `total` blocks are written, `elapsed_ms` since
// block `start_block`. The line time of the blocks that remain at `baud`,
// stretched by the pace measured so far (an engine slower than its line
// makes it longer, never shorter). Steady: at least 4 blocks and 2 % of the
// image written since the start, over at least 500 ms.
int64_t write_time_left_ms(int32_t done, int32_t total, int32_t start_block, uint64_t elapsed_ms, uint32_t baud);
// The line time of one image block at `baud` (0 for 0), milliseconds.
double flash_line_ms_per_block(uint32_t baud);

// ---------------------------------------------------------------------------
// Link detection, driver download and driver commands

int data_rate_detect(const char* engine_name);
// The last byte any attempt of the last link detection (data_rate_detect or
// engine_identify) received, or -1 when every attempt went unanswered: tells
// a wrong engine from a silent one.
int link_detect_answer();
// Identifies the engine on a port: opens it (or adopts port_handle), sends
// AUTODETECT_BYTE as link detection does until an answer arrives, and closes
// it again. 1 with the answer in *answer, 0 when no attempt was answered or
// the port did not open, 4 without `answer`. Which engine the answer names is
// the catalogue's to tell (EngineLinkTable).
int engine_identify(const char* port, uint32_t baud, uint8_t* answer, plat::Handle port_handle);

int dwnld_driver_and_init(const char* file, int driver_number, int32_t* flash_size);
int dwnld_flash_driver(const char* file);
int ack_mode_request();
int flash_init(int32_t* flash_size);
int remove_driver();
int firmware_version(uint16_t words[4], char* text, int size);

// ---------------------------------------------------------------------------
// Erase and write

int erase_all(StatusCallback callback);
int write_block(uint16_t n, uint32_t address, const uint8_t* data);
int write_flash_ex(int32_t flash_size, int32_t offset, const char* file, StatusCallback callback);
int dwnld_image_ex(int32_t flash_size, int32_t offset, const char* file, StatusCallback callback);

// ---------------------------------------------------------------------------
// Firmware file and board check

// Magic bytes at the start of a firmware file with a board header.
constexpr uint8_t BIN_FILE_MAGIC[6] = {0x33, 0x05, 0x61, 0x39, 0x98, 0x58};

struct BoardEntry {
  uint16_t scanner_type;
  uint16_t board_id;
};

int GetBinFileInfo(const char* file, BoardEntry* table, int* count, int32_t* offset);
int ValidateBoardId(const BoardEntry* table, int n, uint16_t* board_id);

// ---------------------------------------------------------------------------
// Stopping an upgrade early. A request is honoured at the next safe point:
// between two exchanges on the line, never inside one. The upgrade then ends
// the driver if one runs, records (ErrStr) where it stopped and what that
// means for the engine's flash, closes the port and returns PROTO_FAILURE.
// A driver download and an erase in progress are finished first: the engine
// takes no command before they end.

// Asks the running (or next) upgrade to stop. `reason` is non-zero (a signal
// number, or any code the caller chooses); the first request's reason is
// kept. Safe from any thread and from a signal handler: it only stores to a
// lock-free atomic.
void upgrade_cancel_request(int reason);
// The reason of the pending request, or 0 when none.
int upgrade_cancel_reason();
// Forgets a request, so that the next upgrade runs to its end.
void upgrade_cancel_reset();

// How the phases of the last engine_upgrade ended: the phase's result code,
// or -1 when the phase did not run.
struct UpgradePhaseResults {
  int psoc = -1;
  int scanner = -1;
  // An erase began and no image was written whole after it: the engine's
  // flash (the co-processor's or the scanner's) must be written again.
  bool flash_left_erased = false;
};
UpgradePhaseResults engine_upgrade_phase_results();

// ---------------------------------------------------------------------------
// Why the last upgrade failed, in the words of the person who runs it: one
// sentence saying what went wrong, what it means for the engine and, where
// it helps, what to do. The failure that stopped the upgrade is noted where
// it is known (the protocol, the terminal front, the adapters); the first
// note after a reset stands, since later failures (a driver that cannot be
// removed after a failed write) are its consequences. The trace log and the
// results record are not changed by a note. Safe from any thread.

// Forgets the noted reason: a new upgrade begins.
void upgrade_failure_reset();
// Notes a reason unless one is noted already; cut to 511 bytes.
void upgrade_failure_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The noted reason, or "" when none, cut to size bytes with its terminator.
void upgrade_failure_text(char* text, size_t size);

// ---------------------------------------------------------------------------
// One whole upgrade of an engine whose boot code listens on its port.

int engine_upgrade(const char* port, uint32_t baud, const char* engine,
                   const char* scanner_driver, const char* psoc_driver,
                   const char* psoc_image, const char* scanner_image,
                   char* psoc_version, char* scanner_version,
                   int32_t* psoc_version_len, int32_t* scanner_version_len,
                   StatusCallback callback, plat::Handle port_handle);

// What an engine told about itself before anything was erased.
struct EngineReport {
  int32_t flash_size = 0;     // from flash init; 0 until the driver runs
  bool version_read = false;  // the firmware version reply arrived
  uint16_t words[4] = {};     // w0, w1, w2 (scanner type), w3 (board id)
  char version[256] = {};     // the engine's firmware version text
};

// The upgrade sequence of the scanner image up to its board check and
// nothing further: the header, the port, link detection, the driver load,
// the board check and the image's fit to the flash; then the driver is
// ended and the port closed. Nothing is erased or written; once the image
// fits, the rest of it is read through the header's open, so that its
// digest is complete (upgrade_file_digest). The result is
// the one engine_upgrade would have reached by then: 1 the image fits the
// engine, 2 the board is not in the image's table, 5 link detection failed,
// 0 any other failure. *report (optional) receives what the engine told.
int engine_check(const char* port, uint32_t baud, const char* engine, const char* scanner_driver,
                 const char* scanner_image, EngineReport* report, plat::Handle port_handle);

// ---------------------------------------------------------------------------
// What the last upgrade (or check) learned, for the run's history: the
// engine's reports, how long each step took, and the files as they were read.

// One step of the sequence and its length: "detect", "driver", "board",
// "erase", "write", "version", "remove"; a co-processor step has the prefix
// "psoc_".
struct UpgradeStepTime {
  const char* name;
  uint32_t ms;
};
constexpr int kUpgradeStepsMax = 16;

struct UpgradeFacts {
  // The engine's version reply at the board check of the last phase that got
  // there (version_read false: none came), and the flash driver's version.
  EngineReport engine;
  char driver_version[FLASH_VERSION_MAX] = {};
  // A gate (upgrade_add_gate) left the engine's flash as it was: skipped
  // because it is current, or refused.
  bool skipped = false;
  bool refused = false;
  int step_count = 0;
  UpgradeStepTime steps[kUpgradeStepsMax] = {};
};
UpgradeFacts engine_upgrade_facts();

// A firmware or driver file as the last upgrade or check read it: its size
// and SHA-256 (64 lower-case hex digits and a NUL), hashed from the bytes as
// the sequence read them for its own use, never in a pass of its own. False
// when the sequence did not read the file whole (a run that stopped early)
// or not at all.
bool upgrade_file_digest(const char* file, uint64_t* size, char sha256[65]);
// How many bytes of the file the last upgrade or check read from it: with
// gates, the image's bytes are read once, the write writing the bytes the
// gates checked.
uint64_t upgrade_file_bytes_read(const char* file);

// Gates are asked in the scanner phase once the engine has reported its
// firmware version and board and the image is known to fit, before anything
// is erased, with the engine's report and the image file (whose digest is
// complete by then: the rest of the image is read for it and kept, and the
// write writes those bytes; an image whose size changed on disk after the
// gates fails the write before its next block). They are asked in
// the order they were added, and the first that does not go on decides:
// - kGoOn: the next gate is asked; when all go on, the erase begins;
// - kSkip: the engine's flash is left as it is: the driver is ended, the port
//   closed, and the upgrade returns PROTO_SUCCESS with
//   engine_upgrade_facts().skipped set;
// - kRefuse: the same, but the upgrade fails (PROTO_FAILURE) with
//   engine_upgrade_facts().refused set; the gate notes its own reason
//   (upgrade_failure_note) and traces it before it returns.
// No gate added: every upgrade goes on (the default).
enum class GateVerdict { kGoOn, kSkip, kRefuse };
using UpgradeGate = GateVerdict (*)(const EngineReport& engine, const char* image, void* context);
// A gate is added once and removed by the same pair; adding a pair that is
// there already does nothing.
void upgrade_add_gate(UpgradeGate gate, void* context);
void upgrade_remove_gate(UpgradeGate gate, void* context);
