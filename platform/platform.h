// Flashwright platform layer: the handheld's operating-system services as the
// rest of the program sees them. This is the only part of the program that
// knows it runs on Linux; everything above it speaks in handles, device paths,
// wide text and millisecond ticks, as it would on the terminal.
//
// Conventions of this layer:
//  - Every call that fails returns false (or the invalid value of its result
//    type) and sets the calling thread's last-error value (LastError()).
//    The error values form a closed set, named below (kErr...); each carries
//    the number of the Linux errno it mirrors. Host errors are translated in
//    exactly one place; one outside the set is reported as kErrIo and its
//    number goes to the debugger output.
//  - Wide text is wchar_t (UTF-32 here), so "%ls" works in narrow formats.
//    Narrow text is UTF-8, standing in for the terminal's ANSI code page.
//  - Device paths are written the handheld's way ("\\My Documents\\x.log") and
//    live under the device root (FLASHWRIGHT_ROOT, default ~/.flashwright).
//    A path that starts with "/" is a host path and is used as it is.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// ---------------------------------------------------------------------------
// Errors

using ErrorCode = uint32_t;

constexpr ErrorCode kErrNone = 0;
constexpr ErrorCode kErrNotInitialized = 1;     // EPERM: the thread has not entered the object runtime
constexpr ErrorCode kErrNotFound = 2;           // ENOENT: file, folder, key, value, export, device
constexpr ErrorCode kErrIo = 5;                 // EIO
constexpr ErrorCode kErrInvalidHandle = 9;      // EBADF: no such handle, or a handle of another kind
constexpr ErrorCode kErrNoResources = 12;       // ENOMEM: out of memory or descriptors
constexpr ErrorCode kErrAccessDenied = 13;      // EACCES
constexpr ErrorCode kErrSharingViolation = 16;  // EBUSY: held by another no-sharing open
constexpr ErrorCode kErrPortGone = 19;          // ENODEV: an open serial port whose device went away
                                                // (hung up, unplugged, its device node removed)
constexpr ErrorCode kErrAlreadyExists = 17;     // EEXIST
constexpr ErrorCode kErrInvalidParameter = 22;  // EINVAL: includes line settings a port refuses
constexpr ErrorCode kErrDiskFull = 28;          // ENOSPC: no room left (or quota, or file size limit)
constexpr ErrorCode kErrBufferTooSmall = 34;    // ERANGE: the size needed is reported back
constexpr ErrorCode kErrBadFormat = 74;         // EBADMSG: malformed registry file, unloadable library
constexpr ErrorCode kErrNotSupported = 95;      // EOPNOTSUPP: the host lacks the feature
constexpr ErrorCode kErrTimeout = 110;          // ETIMEDOUT
constexpr ErrorCode kErrOperationAborted = 125; // ECANCELED: a wait ended by a close

// The calling thread's last-error value, as the platform call that failed left it.
ErrorCode LastError();
void SetLastErrorCode(ErrorCode code);

// ---------------------------------------------------------------------------
// Start-up

// Sets the process locale so that wide text survives "%ls" formatting and
// conversion (falls back to C.UTF-8 when the environment names none).
// Every executable calls it first thing in main().
void InitProcess();

// ---------------------------------------------------------------------------
// Time. Every sleep, tick and serial timeout of the program goes through one
// clock, so that tests can replace real time with virtual time.

// Milliseconds since an arbitrary start; wraps after 49.7 days like the handheld's.
uint32_t TickCount();
// Milliseconds on the current clock, without wrapping.
uint64_t NowMs();
// Microseconds on the current clock (virtual time moves in whole milliseconds).
uint64_t NowUs();
void SleepMs(uint32_t ms);
// Sleeps until NowUs() reaches deadline_us (at once if it has). On the real
// clock the calling thread's sleeps lose the host's timer slack from then on,
// so it ends close to the deadline (a busy machine may still wake it late);
// on a virtual clock it rounds up to whole milliseconds.
void SleepUntilUs(uint64_t deadline_us);

// Installs a virtual clock for its lifetime (tests). Virtual time starts at 0
// and moves only when every participating thread waits: it then jumps to the
// earliest deadline among the waiters, so a 5000 ms timeout on a silent line
// costs no real time, while a peer that answers is never cut short. The thread
// that creates it participates; other threads that use the clock while it is
// installed (a simulated engine, a worker) join with ClockParticipant. A
// thread that has not joined counts as a participant only while it waits.
// A thread must join before the others can start waiting, or time may move
// on without it. Destroying the clock ends waits still running on it as
// timeouts.
class VirtualClock {
 public:
  VirtualClock();
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  uint64_t Now() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Marks the current thread as a participant of the installed virtual clock for
// its lifetime: virtual time does not move while this thread runs outside a
// clock wait. Does nothing under the real clock.
class ClockParticipant {
 public:
  ClockParticipant();
  ~ClockParticipant();
  ClockParticipant(const ClockParticipant&) = delete;
  ClockParticipant& operator=(const ClockParticipant&) = delete;

 private:
  bool joined_ = false;
};

// ---------------------------------------------------------------------------
// Debugger output. Off by default; FLASHWRIGHT_DEBUG_OUTPUT=1 sends it to
// stderr. Tests install a sink to capture it. The sink is called with the
// text as given (no line end added) and must not throw.

using DebugSink = void (*)(void* context, const wchar_t* text);
void DebugOutput(const wchar_t* text);
// Installs a sink (nullptr restores the default). Returns the previous one.
void SetDebugSink(DebugSink sink, void* context, DebugSink* previous = nullptr,
                  void** previous_context = nullptr);

// ---------------------------------------------------------------------------
// Text conversion, UTF-8 standing in for the ANSI code page. Neither call
// allocates. src_len -1 means NUL-terminated (the NUL is converted and
// counted). Returns the number of units written (NUL included when
// converted), or 0 with kErrBufferTooSmall when dst cannot hold the result
// (dst is then filled as far as it goes and stays NUL-terminated if
// dst_cap > 0). dst nullptr with dst_cap 0 asks for the number of units
// needed. A byte that is not valid UTF-8 becomes the lone surrogate U+DC80 to
// U+DCFF (0x80 to 0xFF) and is encoded back to that byte, so narrow text
// such as a host path survives a round trip through wide text unchanged;
// any other lone surrogate is encoded as U+FFFD.
int NarrowToWide(const char* src, int src_len, wchar_t* dst, int dst_cap);
int WideToNarrow(const wchar_t* src, int src_len, char* dst, int dst_cap);
// How many bytes of a UTF-8 text of `length` bytes fit in `max` bytes without
// splitting a character (a text that fits is kept whole). Reads only
// text[0, max).
size_t Utf8CutLength(const char* text, size_t length, size_t max);
std::wstring Widen(const std::string& narrow);
std::string Narrow(const std::wstring& wide);
// vsnprintf with wide arguments ("%ls", "%lc") converted as WideToNarrow
// does, so a byte carried through wide text comes back as that byte and a
// wide argument never makes the formatting fail. Writes at most
// capacity - 1 bytes and a NUL (cut within a character where it must be);
// returns the length of the whole text. A conversion it does not know
// ("%n" among them) is written as it stands, and so is the rest of the
// format after it. Allocates nothing.
int FormatText(char* out, size_t capacity, const char* format, va_list args);

// Comparisons that ignore the case of letters, as the handheld's text
// compares do.
bool EqualsIgnoringCase(const char* a, const char* b);
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b);
// True when the first n characters of a and b are equal, case ignored (a
// text that ends sooner ends the comparison, as it does for two equal texts).
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b, size_t n);

// ---------------------------------------------------------------------------
// Device root and paths

// The device root's host path (FLASHWRIGHT_ROOT, or ~/.flashwright), without
// a trailing slash. Read from the environment on every call.
std::string DeviceRoot();
// Maps a device path to a host path: backslashes become slashes, the path is
// placed under the device root, and every component that exists is matched
// case-insensitively. Components that do not exist keep the given spelling.
// A path starting with "/" is a host path: returned unchanged.
// The entry of a host folder whose name matches `name` as the handheld's file
// system compares names (ignoring case): the exact spelling if it exists, else
// the first match in directory order. Errors: kErrNotFound (no such entry, no
// such folder), kErrInvalidParameter (an empty name, no *found).
bool FindEntryIgnoringCase(const std::string& host_folder, const std::string& name, std::string* found);
std::string HostPath(const wchar_t* device_path);
std::string HostPath(const char* device_path);

// ---------------------------------------------------------------------------
// Handles: files, serial ports and registry keys share one handle space.

using Handle = uint32_t;
constexpr Handle kNoHandle = 0;
constexpr Handle kInvalidHandle = 0xFFFFFFFFu;

// Errors: kErrInvalidHandle (no such handle, or closed already).
bool CloseHandle(Handle h);

// Owns a handle; closes it on destruction.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  Handle get() const { return h_; }
  bool valid() const { return h_ != kNoHandle && h_ != kInvalidHandle; }
  Handle release() {
    Handle h = h_;
    h_ = kNoHandle;
    return h;
  }
  void reset(Handle h = kNoHandle) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  Handle h_ = kNoHandle;
};

// ---------------------------------------------------------------------------
// Events and threads. Both are handles: CloseHandle releases them.

// What WaitForObject found.
enum class WaitResult { kSignalled, kTimedOut, kFailed };

// A manual-reset event: it stays signalled from SignalEvent until ClearEvent.
// One thread may set and clear it while others poll it (WaitForObject with
// 0 ms). Returns kInvalidHandle on failure (the host's error).
Handle CreateManualEvent(bool signalled);
// Errors: kErrInvalidHandle when the handle is not an event.
bool SignalEvent(Handle event);
bool ClearEvent(Handle event);

// A thread running routine(context); its exit code is the routine's result.
// The handle is signalled once the routine has returned. Closing the handle
// of a thread that still runs leaves it running to its end. Returns
// kInvalidHandle on failure (kErrNotSupported or the host's error).
using ThreadRoutine = uint32_t (*)(void* context);
Handle StartThread(ThreadRoutine routine, void* context);
// The routine's result; fails with kErrInvalidParameter while the thread runs.
bool ThreadExitCode(Handle thread, uint32_t* code);

// Waits on the platform clock until an event or a thread is signalled, for at
// most timeout_ms (0: look without waiting; kWaitForever: no limit).
// kFailed with kErrInvalidHandle for any other handle.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
WaitResult WaitForObject(Handle object, uint32_t timeout_ms);

// ---------------------------------------------------------------------------
// Files

constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;
constexpr uint32_t kShareNone = 0;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareWrite = 2;

enum class Disposition {
  kCreateNew,     // fails with kErrAlreadyExists if it exists
  kCreateAlways,  // creates, or truncates an existing file
  kOpenExisting,  // fails with kErrNotFound if it does not exist
  kOpenAlways,    // opens, or creates; never truncates
};

enum class SeekFrom { kBegin, kCurrent, kEnd };

// Opens a file by device or host path. With kShareNone a second open of the
// same file (from this process or another) fails with kErrSharingViolation,
// and so does a no-sharing open of a file someone else holds open.
// Returns kInvalidHandle on failure; a refused open creates or truncates
// nothing. On success LastError() is kErrAlreadyExists when kCreateAlways or
// kOpenAlways found the file existing, else kErrNone.
Handle OpenFile(const wchar_t* path, uint32_t access, uint32_t share, Disposition disposition);

// Read and Write work on files and serial ports. On a serial port they follow
// the port's timeouts (see SerialTimeouts); a read that times out succeeds
// with *done == 0.
// Errors: kErrInvalidHandle (no handle, or one that cannot read or write, such
// as a registry key); kErrInvalidParameter (no buffer or no *done); kErrIo (a
// line that hung up, a device failure); kErrTimeout (a serial write that could
// not finish in time); kErrOperationAborted (the port was closed from another
// thread); kErrDiskFull; kErrAccessDenied (a file opened without that access).
bool Read(Handle h, void* buffer, uint32_t size, uint32_t* done);
bool Write(Handle h, const void* buffer, uint32_t size, uint32_t* done);
// Seek and FileSize work on files only. Errors: kErrInvalidHandle,
// kErrInvalidParameter (a position before the start, no *size).
bool Seek(Handle h, int64_t offset, SeekFrom from, uint64_t* new_position = nullptr);
bool FileSize(Handle h, uint64_t* size);
// Ends the file at its current position: whatever lies beyond is cut off.
// Files only, opened with write access. Errors: kErrInvalidHandle, and the
// host's error for a file that cannot be cut.
bool SetEndOfFile(Handle h);

// False when the path is missing or is the other kind: kErrNotFound
// (kErrInvalidParameter for no path).
bool FileExists(const wchar_t* path);
bool DirectoryExists(const wchar_t* path);
// Creates the folder (and missing parents); an existing folder is not an error.
// Errors: kErrInvalidParameter (no path), kErrAlreadyExists (a file is in the
// way), kErrAccessDenied, kErrDiskFull.
bool CreateDirectories(const wchar_t* path);
// Fails with kErrSharingViolation while the file is open anywhere, as on the
// handheld. Other errors: kErrNotFound, kErrAccessDenied, kErrInvalidParameter.
bool DeleteFileAt(const wchar_t* path);

// Appends one record (normally a line ending in "\n") to a file that
// several threads and processes share, with one write under an exclusive
// lock of the file: records of concurrent appenders never interleave. The
// file (device or host path) is created when missing. When it holds a record
// cut short (its last byte is not "\n"), a "\n" goes first, so the new
// record is a line of its own. With rotate_at > 0, a file of rotate_at bytes
// or more is first renamed to "<path>.1" (replacing an older one) and the
// record starts a new file; *rotated (when given) tells. A record that could
// be written only in part is taken back: the file ends as before. Waits at
// most 5 s for another appender. Errors: kErrInvalidParameter, kErrNotFound
// (no such folder), kErrAccessDenied (also a folder at the path),
// kErrDiskFull, kErrSharingViolation (the lock stayed held), and the host's.
bool AppendRecord(const char* path, const void* data, uint32_t size, uint64_t rotate_at, bool* rotated = nullptr);

struct FindEntry {
  std::wstring name;  // the entry's own name, as stored
  bool is_directory = false;
  uint64_t size = 0;
};
// Lists the entries of a folder whose names match the last component of
// pattern, case-insensitively; "*" matches any run of characters, "?" one.
// "\\My Documents\\*.bin". Fails with kErrNotFound if the folder does not
// exist or nothing matches. Entries come sorted by name.
bool FindFiles(const wchar_t* pattern, std::vector<FindEntry>* out);

// ---------------------------------------------------------------------------
// Registry, kept in the device root as a registry export text file
// ("registry.reg"), read and written whole on each operation, saved
// atomically. A malformed file makes every operation fail with kErrBadFormat;
// RegistryLoadError() then tells the file and line, and the file is never
// overwritten while it is malformed.

enum class RootKey { kLocalMachine, kCurrentUser, kClassesRoot, kUsers };

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegString = 1;
constexpr uint32_t kRegExpandString = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiString = 7;

// Host path of the registry file.
std::string RegistryFilePath();
// Describes the last malformed-file failure: "<path>:<line>: <reason>".
std::string RegistryLoadError();

// Opens a key (subkey like "Software\\Norlith\\ADCDevices\\QA71"; a leading
// backslash is ignored). With create, missing keys are created (and saved).
// Errors: kErrNotFound (no such key without create), kErrInvalidParameter (an
// unknown root, no *key), kErrBadFormat (malformed file), and the file errors
// of the save with create.
bool RegistryOpenKey(RootKey root, const wchar_t* subkey, bool create, Handle* key);
// Reads a value ("" or nullptr for the default value). String types come back
// as wchar_t text with its NUL; *size is in bytes, in: buffer size, out: the
// data size. data == nullptr asks for the size only. A buffer that is too
// small fails with kErrBufferTooSmall and *size set to the size needed.
bool RegistryQueryValue(Handle key, const wchar_t* name, uint32_t* type, void* data, uint32_t* size);
// Writes a value and saves the file. String data is wchar_t text; size in bytes.
bool RegistrySetValue(Handle key, const wchar_t* name, uint32_t type, const void* data, uint32_t size);
// Errors of the three value calls: kErrInvalidHandle (not an open key),
// kErrNotFound (no such value, or the key was deleted meanwhile),
// kErrBufferTooSmall (query), kErrInvalidParameter (no *size, a size that does
// not fit the type), kErrBadFormat, and the file errors of the save.
bool RegistryDeleteValue(Handle key, const wchar_t* name);
// Closing a key is CloseHandle.

// Access rights of a key opened with RegistryOpenKeyForAccess. A key opened
// by RegistryOpenKey has them all.
constexpr uint32_t kKeyQueryValue = 0x1;  // RegistryQueryValue, RegistryQueryDword
constexpr uint32_t kKeySetValue = 0x2;    // RegistrySetValue, RegistrySetDword, RegistryDeleteValue
// Opens an existing key with only the given rights: an operation the rights
// do not cover fails with kErrAccessDenied. Fails with kErrNotFound when the
// key does not exist, kErrInvalidParameter for no rights or a bad path.
bool RegistryOpenKeyForAccess(RootKey root, const wchar_t* subkey, uint32_t access, Handle* key);
// Reads a 32-bit DWORD value. Fails with kErrNotFound when the value is
// missing, kErrInvalidParameter when it is not a 4-byte DWORD (*value then
// untouched), kErrAccessDenied without query rights.
bool RegistryQueryDword(Handle key, const wchar_t* name, uint32_t* value);
// Writes a 32-bit DWORD value. Fails with kErrAccessDenied without set rights.
bool RegistrySetDword(Handle key, const wchar_t* name, uint32_t value);

// ---------------------------------------------------------------------------
// Dynamic libraries. The handheld's outside libraries are ELF shared objects
// stored in the device root under their .dll names.

using ModuleHandle = void*;
// Loads a library by bare name (searched in the device root's \Windows folder,
// case-insensitively; ".dll" is added to a name without extension), by device
// path or by host path. Returns nullptr on failure: kErrNotFound when there is
// no such file, kErrBadFormat when the file does not load (the loader's reason
// goes to the debugger output).
ModuleHandle LoadModule(const wchar_t* name);
// Returns nullptr with kErrNotFound when the library has no such export.
void* FindExport(ModuleHandle module, const char* name);
bool ReleaseModule(ModuleHandle module);

// Whether the library file at a device or host path is present, asked
// without heap allocation: the path is mapped to the host once, when the
// probe is made (that allocates); Present() only asks the host. For a caller
// that looks a library up again on every call (the trace log's event-log
// library) and must not allocate doing so.
class ModuleProbe {
 public:
  explicit ModuleProbe(const wchar_t* path);
  bool Present() const;

 private:
  std::string host_;
};

// ---------------------------------------------------------------------------
// The handheld's kernel: I/O controls, the OS version record and system
// parameters. The device root's stand-in for the kernel is a library,
// "\\Windows\\kernel.dll" (the simulated handheld's), loaded on first use
// and kept for the process per device root. Without it every call here fails
// with kErrNotSupported. Its exports (C linkage, each 1 on success, else 0
// with *error set to the failure's platform error value):
//   int FwKernelIoControl(uint32_t code, const void* in, uint32_t in_size,
//                         void* out, uint32_t out_size, uint32_t* returned,
//                         uint32_t* error);
//   int FwGetVersion(OsVersionInfo* info, uint32_t* error);
//   int FwSystemParameterText(uint32_t action, wchar_t* buffer,
//                             uint32_t bytes, uint32_t* error);

constexpr char kKernelLibraryExportIoControl[] = "FwKernelIoControl";
constexpr char kKernelLibraryExportGetVersion[] = "FwGetVersion";
constexpr char kKernelLibraryExportSystemParameter[] = "FwSystemParameterText";

// HAL parameter read: the input names the parameter (26: a 32-bit value, the
// engine's device code in the low 7 bits; 10: the hardware configuration as
// narrow text of at most 64 bytes).
constexpr uint32_t kIoctlHalReadParameter = 0x010122C4u;
// Asks the platform to warm-boot the terminal (no buffers).
constexpr uint32_t kIoctlHalWarmBoot = 0x01012010u;

// Issues a kernel I/O control. *returned (may be null) gets the bytes written
// to out. Fails with the kernel's error value (kErrNotSupported for a control
// it does not know, kErrInvalidParameter for buffers that do not fit), or
// kErrNotSupported when the device root has no kernel library.
bool KernelIoControl(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned);

// The OS version record.
struct OsVersionInfo {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;  // 3 on the handheld's OS
};
constexpr uint32_t kPlatformIdHandheldOs = 3;
// Fails with the kernel's error value, or kErrNotSupported without kernel.
bool GetOsVersion(OsVersionInfo* info);

// System parameter: the platform-type text ("PocketPC" on a Pocket PC).
constexpr uint32_t kSystemParameterPlatformType = 257;
// Reads a text system parameter into buffer (bytes: its size in bytes, the
// text and its terminator must fit). Fails with kErrBufferTooSmall,
// kErrNotSupported for an unknown parameter or without kernel.
bool GetSystemParameterText(uint32_t action, wchar_t* buffer, uint32_t bytes);

// The terminal's power status as its kernel reports it (the kernel library's
// export "FwGetPowerStatus", int FwGetPowerStatus(PowerStatusRecord* record,
// uint32_t* error), C linkage, 1 on success).
constexpr char kKernelLibraryExportPowerStatus[] = "FwGetPowerStatus";
constexpr uint32_t kPowerUnknown = 0xFFFFFFFFu;
struct PowerStatusRecord {
  uint32_t external_power;     // 1 on its charger or cradle, 0 on battery, kPowerUnknown
  uint32_t battery_percent;    // 0..100, or kPowerUnknown
  uint32_t battery_present;    // 1 a battery is fitted
  uint32_t charging;           // 1 the battery is being charged
  uint32_t drain_milli_per_minute;  // the battery's drain while the terminal works hard,
                                    // thousandths of a percent a minute, or kPowerUnknown
};
// The same in the program's terms: what cannot be read is unknown (its
// `known` flag false).
struct PowerStatus {
  bool read = false;              // the kernel answered at all
  bool external_known = false;
  bool external_power = false;
  bool battery_known = false;
  uint32_t battery_percent = 0;   // when battery_known
  bool battery_present = false;
  bool charging = false;
  bool drain_known = false;
  double drain_percent_per_minute = 0;  // when drain_known
};
// Reads the terminal's power status. Never fails: a kernel that does not
// answer (or a device root without one) gives a status with nothing known,
// and the platform error value of the failure in *error (kErrNone when read).
PowerStatus GetPowerStatus(uint32_t* error = nullptr);

// ---------------------------------------------------------------------------
// The running program

// The process id.
uint32_t ProcessId();
// The program's own executable, in device-root form ("\\Windows\\fwflash")
// when it lies under the device root, else its host path. An override set by
// SetProgramPathOverride (tests, a simulated install) wins.
std::wstring ProgramPath();
// Makes ProgramPath answer `path` (nullptr or empty: the real one again).
void SetProgramPathOverride(const wchar_t* path);
// The host path of a file installed with this program, `relative` taken from
// the folder of the running executable (<prefix>/bin in an installation,
// <build>/bin in the build tree): "../lib/flashwright/simlibs". Symbolic links
// to the executable are followed; "" when the executable cannot be read.
// The override of ProgramPath plays no part.
std::string CompanionPath(const char* relative);

// ---------------------------------------------------------------------------
// Instance locks: one holder at a time for something every process names by
// a lock file (the terminal of a device root). The kernel releases the lock
// when its holder ends, however it ends (kill -9 included); the file stays
// behind and is taken again by the next holder.

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of the lock file at host path `path` (created, readable
  // and writable by its owner only, when absent) and records this process's
  // id in it. Never waits. Errors: kErrSharingViolation while another
  // holder, in this process or another, has it (*holder, when given, then
  // receives the holder's process id, or 0 when the holder has not recorded
  // it yet); kErrNotFound when the folder is missing; kErrAccessDenied;
  // other host errors of creating the file.
  bool Acquire(const std::string& path, uint32_t* holder = nullptr);
  // Lets the lock go (the file stays). Safe when not held.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Who holds a lock on the file (or device) at host path `path`, for a
// message that names the holder: its process id and program name (or "").
// False when no lock is known (the host does not tell, or none is held).
bool FindLockHolder(const std::string& path, uint32_t* pid, std::string* program);

// ---------------------------------------------------------------------------
// Processes

// Starts a program as a new process of its own and does not wait for it: the
// process runs detached (its own session, never a child to be reaped), with
// this process's environment, working folder and standard streams, and no
// other descriptor of this process. `path` is a device path
// ("\\Windows\\Flashwright.exe") or a host path. `command_line` is handed
// to the program whole, as its one argument, the way the handheld passes a
// command line; nullptr or "" starts it with no command line (no argument).
// Returns once the program runs (it has replaced the new process), or false:
//  kErrNotFound      no such program (or a folder of its path is missing)
//  kErrAccessDenied  the file is not executable, or is a folder
//  kErrBadFormat     the file is not a program the host can run
//  other values     the host could not create the process (out of processes
//                   or memory)
// Nothing refers to the new process afterwards.
bool StartProcess(const wchar_t* path, const wchar_t* command_line);

// The stop signals (interrupt, terminate, hang-up). WatchStopSignals blocks
// them in the calling thread and in every thread it starts later, and starts
// a watcher thread that hands each one that arrives, as its number, to
// on_signal, one at a time. Call it before any other thread starts.
void WatchStopSignals(std::function<void(int signo)> on_signal);
// "SIGINT", "SIGTERM", "SIGHUP", else "a signal".
const char* StopSignalName(int signo);
// The host's description of a signal ("Interrupt").
const char* SignalDescription(int signo);
// Ends the process at once with this status: no destructor, no exit handler.
[[noreturn]] void ExitAtOnce(int status);
// True when the stream writes to a terminal.
bool IsConsole(std::FILE* stream);

// ---------------------------------------------------------------------------
// Serial ports

enum class Parity : uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : uint8_t { kOne, kOneAndHalf, kTwo };
enum class LineControl : uint8_t { kDisable, kEnable, kHandshake, kToggle };

// Line settings of a port, in the terms of the handheld's serial driver.
struct SerialSettings {
  uint32_t baud = 9600;
  uint8_t data_bits = 8;
  Parity parity = Parity::kNone;
  bool parity_check = false;
  StopBits stop_bits = StopBits::kOne;
  bool binary = true;               // raw bytes, no end-of-file character
  bool cts_output_flow = false;
  bool dsr_output_flow = false;
  LineControl dtr = LineControl::kDisable;
  LineControl rts = LineControl::kDisable;
  bool dsr_sensitivity = false;
  bool tx_continue_on_xoff = true;
  bool xon_xoff_output = false;
  bool xon_xoff_input = false;
  bool error_char_replace = false;
  bool null_strip = false;
  bool abort_on_error = false;
  char event_char = 0;
};

constexpr uint32_t kTimeoutAllBits = 0xFFFFFFFFu;

// Timeouts of a port, in milliseconds.
//  read: interval and multiplier both kTimeoutAllBits with 0 < constant <
//    kTimeoutAllBits: a read returns at once with what is buffered, else as
//    soon as the first byte arrives, else after `read_constant` ms with 0
//    bytes and no error. Interval kTimeoutAllBits with multiplier and constant
//    0: a read returns at once with what is buffered. Otherwise the total
//    budget is multiplier * n + constant (0 and 0: no limit) and interval, if
//    not 0, the longest gap between two bytes.
//  write: the whole write must finish within multiplier * n + constant
//    (0 and 0: no limit); a write that cannot finish in time reports the
//    bytes that went out and fails with kErrTimeout. A serial port needs the
//    line time of its bytes at its rate: a write whose limit is shorter
//    sends what fits and fails so once the limit has passed.
struct SerialTimeouts {
  uint32_t read_interval = 0;
  uint32_t read_multiplier = 0;
  uint32_t read_constant = 0;
  uint32_t write_multiplier = 0;
  uint32_t write_constant = 0;
};

constexpr uint32_t kPurgeTxAbort = 0x1;
constexpr uint32_t kPurgeRxAbort = 0x2;
constexpr uint32_t kPurgeTxClear = 0x4;
constexpr uint32_t kPurgeRxClear = 0x8;

// Modem status bits (GetModemStatus) and modem events (WaitModemEvent).
constexpr uint32_t kModemCts = 0x10;
constexpr uint32_t kModemDsr = 0x20;
constexpr uint32_t kModemRing = 0x40;
constexpr uint32_t kModemDcd = 0x80;

// Opens a serial port for exclusive read/write. "COM7:" is looked up in the
// device root, where an entry of that name is a symbolic link to the tty to
// use; a host path such as "/dev/ttyUSB0" is used as it is. Existing devices
// only (kErrNotFound). A port held by another no-sharing open fails with
// kErrSharingViolation. The port starts raw, 8N1, with no timeouts.
// Other errors: kErrNotFound (a path that is not a tty, an empty name),
// kErrAccessDenied, kErrNoResources.
Handle OpenSerialPort(const wchar_t* name);
// The calls below fail with kErrInvalidHandle for a handle that is not an
// open serial port (timeouts and purging also take a pseudo-terminal's master
// side) and with kErrInvalidParameter for a missing output.
// Settings the device does not take: kErrInvalidParameter.
bool SetSerialSettings(Handle port, const SerialSettings& settings);
// On a pseudo-terminal's master side: the line settings the program set on
// the other side (rate, framing, CTS flow control), as the far end of a
// line would meet them.
bool GetSerialSettings(Handle port, SerialSettings* settings);
bool SetSerialTimeouts(Handle port, const SerialTimeouts& timeouts);
bool GetSerialTimeouts(Handle port, SerialTimeouts* timeouts);
// Unknown flag bits: kErrInvalidParameter.
bool PurgeSerial(Handle port, uint32_t flags);
// A line without modem lines (a pseudo-terminal) reports none set.
bool GetModemStatus(Handle port, uint32_t* status);
// Selects the modem lines whose changes WaitModemEvent reports (kModem...
// bits; others: kErrInvalidParameter).
bool SetModemEventMask(Handle port, uint32_t mask);
// Waits until a selected modem line changes; *events gets the changed lines.
// Ends with false and kErrOperationAborted when the port is closed from
// another thread, and with kErrInvalidParameter when no line is selected.
bool WaitModemEvent(Handle port, uint32_t* events);
// Break and modem lines: kErrNotSupported where the tty has none to set.
bool SetBreak(Handle port);
bool ClearBreak(Handle port);
bool SetModemLines(Handle port, bool dtr, bool rts);

// A pseudo-terminal for the simulated engine and for tests: the master side
// is a handle that Read/Write/SetSerialTimeouts/PurgeSerial accept, the slave
// side a tty path that OpenSerialPort opens like a real port.
struct PseudoTerminal {
  Handle master = kNoHandle;
  std::string slave_path;
};
// Errors: kErrInvalidParameter (no *pty), kErrNoResources, kErrNotSupported
// (the host has no pseudo-terminals).
bool OpenPseudoTerminal(PseudoTerminal* pty);
// Makes the device root's COM name ("COM7:") point at a tty (replacing any
// earlier link). Errors: kErrInvalidParameter (no name, a host path, no tty
// path), kErrNotFound (no device root), kErrAccessDenied.
bool LinkComPort(const wchar_t* com_name, const std::string& tty_path);

// The machine's serial ports, as the host describes them (on Linux: sysfs).
struct SerialPortInfo {
  std::string name;         // "ttyUSB0"
  std::string device_path;  // the host path to open: "/dev/ttyUSB0"
  std::string driver;       // "ftdi_sio", "cp210x", "cdc_acm", "serial8250"; empty if unknown
  bool usb = false;         // a USB serial adapter (the ids and texts below are its)
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string product;      // empty where the device names none
  std::string serial;
  int latency_ms = -1;      // the driver's latency timer; -1 where it has none
};
// The serial ports with a device behind them, sorted by name (a legacy UART
// slot with no UART in it is left out). Read from the folder the environment
// variable FLASHWRIGHT_SYSFS names, laid out like /sys (for tests), else
// /sys; the device paths are under FLASHWRIGHT_DEV, else /dev. A tree that
// cannot be read gives no ports.
std::vector<SerialPortInfo> ListSerialPorts();

// A COM name of the device root ("COM2:") and the tty its link leads to.
struct ComPortLink {
  std::string com_name;  // "COM2:"
  std::string target;    // where the link leads, as written in the link
  bool target_exists = false;
};
// The device root's COM names that are links, sorted by name.
std::vector<ComPortLink> ListComPortLinks();

// The width in columns of the terminal that stream writes to; 0 when stream
// is no terminal or the terminal does not tell.
int ConsoleColumns(std::FILE* stream);

// ---------------------------------------------------------------------------
// Console input: lines a person types on the standard input, read so that
// another thread (the program's signal watcher) can end a read that waits
// for them.

class ConsoleInput {
 public:
  enum class ReadStatus {
    kLine,         // *line holds the next line
    kEnd,          // the input has ended, or cannot be read any more (a
                   // hung-up terminal: LastError() tells why)
    kInterrupted,  // Interrupt was called (now or before)
  };

  ConsoleInput() = default;
  ~ConsoleInput() { Close(); }
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // Reads `stream` from now on. A stream on a host descriptor (the standard
  // input) is read through that descriptor, not the stream's buffer, so
  // nothing else may read it while this reads; a stream without one (a
  // memory stream) is read through the stream and never waits. False when
  // the means to end a wait cannot be made (kErrNoResources): reads then
  // work, but Interrupt ends only the reads that begin after it.
  bool Open(std::FILE* stream);
  // The next line, without its line end ("\n" or "\r\n"); a last line
  // without a line end is a line too.
  ReadStatus ReadLine(std::string* line);
  // Any thread, also a signal handler; never waits. Ends a ReadLine that
  // waits now, and every later one, with kInterrupted.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }
  // Stops reading. Call it only when no ReadLine runs.
  void Close();

 private:
  // Takes a whole line out of pending_ if one is there.
  bool TakeLine(std::string* line);

  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> interrupted_{false};
  bool ended_ = false;
  std::string pending_;  // read from the descriptor, not yet returned
};

// ---------------------------------------------------------------------------
// Copy-data messages: a short text one process hands to another's window.
// On Linux the receiving window's mailbox is a datagram socket at a host
// path (readable and writable by its owner only); one datagram is one
// message.

class CopyDataReceiver {
 public:
  CopyDataReceiver() = default;
  ~CopyDataReceiver() { Close(); }
  CopyDataReceiver(const CopyDataReceiver&) = delete;
  CopyDataReceiver& operator=(const CopyDataReceiver&) = delete;

  // Creates the mailbox at path. A mailbox left behind by a process that
  // ended is replaced. Errors: kErrSharingViolation while another receiver
  // holds path; kErrInvalidParameter when path is too long for a socket
  // name; kErrAlreadyExists when path is something other than a mailbox;
  // host errors of the socket calls.
  bool Open(const std::string& path);
  // Waits for the next message and stores it in *message. A message longer
  // than max_bytes is dropped whole and the wait goes on. Errors:
  // kErrOperationAborted once Cancel was called (now or before); host errors.
  bool Receive(std::string* message, size_t max_bytes);
  // Ends a Receive waiting on another thread, and every later one.
  void Cancel();
  // Removes the mailbox. Call it only when no Receive runs.
  void Close();

 private:
  std::string m_path;
  int m_socket = -1;
  int m_cancel[2] = {-1, -1};
};

// Sends one message to the mailbox at path. Errors: kErrNotFound when no
// receiver holds path; kErrInvalidParameter when path is too long for a
// socket name; host errors (EMSGSIZE, 90, for a message the host refuses as
// too long).
bool SendCopyData(const std::string& path, const std::string& message);

// ===========================================================================
// The object runtime as the program uses it: per-thread entry, a class id
// looked up from a ProgID in the registry, and in-process creation from a
// library in the device root through its factory export. Also the interfaces
// of the data-collection service's connection object, whose method order is
// fixed so that a stand-in library built against this header stays
// compatible.

// ---------------------------------------------------------------------------
// Status codes of objects and of the terminal side: negative means failure.

using Status = int32_t;
constexpr Status kStatusOk = 0;
constexpr Status kStatusFail = static_cast<Status>(0x80004005u);
constexpr Status kStatusNotImpl = static_cast<Status>(0x80004001u);
constexpr Status kStatusNoInterface = static_cast<Status>(0x80004002u);
// A platform error code as a status: 0x80070000 | (code & 0xFFFF) when the
// code is positive; 0 (and a negative value) unchanged.
constexpr Status StatusFromError(int32_t code) {
  return code > 0 ? static_cast<Status>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu)) : code;
}
constexpr bool Failed(Status status) { return status < 0; }

// ---------------------------------------------------------------------------
// Class and interface identifiers.

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces required, hex
// digits of either case). False on anything else.
bool ParseGuid(const wchar_t* text, Guid* out);

// The base of every object interface: slots 0 to 2.
class IObject {
 public:
  virtual Status QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IObject() = default;
};

// The factory export every in-process object library provides:
//   extern "C" plat::Status FwCreateObject(const plat::Guid* clsid,
//                                          const plat::Guid* iid, void** object);
// It returns a new reference in *object, or a failure status.
using ObjectFactory = Status (*)(const Guid* clsid, const Guid* iid, void** object);
constexpr char kObjectFactoryExport[] = "FwCreateObject";

// ---------------------------------------------------------------------------
// The runtime. Registry layout (HKEY_CLASSES_ROOT):
//   <ProgID>\CLSID                   default value: "{class id}"
//   CLSID\{class id}\InprocServer32  default value: the library (a bare name
//                                    searched in \Windows, or a device path)

// Enters the runtime on the calling thread (may nest; each entry needs a
// Leave). Always succeeds here.
bool EnterObjectRuntime();
// Leaves it; false with kErrNotInitialized when the thread has not entered.
bool LeaveObjectRuntime();
// Looks up a ProgID's class id. Fails with kErrNotFound when the ProgID is not
// registered, kErrBadFormat when its class id text does not parse, or the
// registry's own error.
bool ClassIdFromProgId(const wchar_t* prog_id, Guid* clsid);
// Creates an object in-process: finds the class's library in the registry,
// loads it (kept loaded for the process), calls its factory export. Fails
// with kErrNotInitialized when the thread has not entered the runtime,
// kErrNotFound when the class is not registered, its library or its factory
// export is missing (the library's load error otherwise), and
// kErrIo when the factory refuses (*status then holds the factory's status).
bool CreateInProcObject(const Guid& clsid, const Guid& iid, void** object, Status* status = nullptr);

// ---------------------------------------------------------------------------
// The data-collection service's connection object (ProgID
// "Norlith.ADCConnection") and its command interface, slot by slot. Unused
// slots are reserved and answer kStatusNotImpl.

#define FW_RESERVED_SLOT(n) \
  virtual Status ReservedSlot##n() { return kStatusNotImpl; }

// {6E6F726C-6164-4300-8000-000000000001}
constexpr Guid kIidAdcConnection = {0x6E6F726C, 0x6164, 0x4300, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
// {6E6F726C-6164-4300-8000-000000000002}
constexpr Guid kIidZenraCommand = {0x6E6F726C, 0x6164, 0x4300, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};

class IAdcConnection : public IObject {
 public:
  FW_RESERVED_SLOT(3)
  FW_RESERVED_SLOT(4)
  FW_RESERVED_SLOT(5)
  FW_RESERVED_SLOT(6)
  // Slot 7: the service's state of a port (1 taken away, 2 in use).
  virtual Status GetPortState(uint32_t port_id, uint32_t* state) = 0;
  // Slot 8: asks the service to leave (1) or use (2) a port.
  virtual Status SetPortState(uint32_t port_id, uint32_t state) = 0;
  FW_RESERVED_SLOT(9)
  FW_RESERVED_SLOT(10)
  FW_RESERVED_SLOT(11)
  FW_RESERVED_SLOT(12)
  FW_RESERVED_SLOT(13)
  FW_RESERVED_SLOT(14)
  FW_RESERVED_SLOT(15)
  // Slot 16: the command interface of a port.
  virtual Status GetDeviceInterface(const Guid& iid, uint32_t port_id, const wchar_t* device,
                                    uint32_t flags, void** object) = 0;

 protected:
  ~IAdcConnection() = default;
};

class IZenraCommand : public IObject {
 public:
  FW_RESERVED_SLOT(3) FW_RESERVED_SLOT(4) FW_RESERVED_SLOT(5) FW_RESERVED_SLOT(6)
  FW_RESERVED_SLOT(7) FW_RESERVED_SLOT(8) FW_RESERVED_SLOT(9) FW_RESERVED_SLOT(10)
  FW_RESERVED_SLOT(11) FW_RESERVED_SLOT(12) FW_RESERVED_SLOT(13) FW_RESERVED_SLOT(14)
  FW_RESERVED_SLOT(15) FW_RESERVED_SLOT(16) FW_RESERVED_SLOT(17) FW_RESERVED_SLOT(18)
  FW_RESERVED_SLOT(19) FW_RESERVED_SLOT(20) FW_RESERVED_SLOT(21) FW_RESERVED_SLOT(22)
  FW_RESERVED_SLOT(23) FW_RESERVED_SLOT(24) FW_RESERVED_SLOT(25) FW_RESERVED_SLOT(26)
  FW_RESERVED_SLOT(27) FW_RESERVED_SLOT(28) FW_RESERVED_SLOT(29) FW_RESERVED_SLOT(30)
  FW_RESERVED_SLOT(31) FW_RESERVED_SLOT(32) FW_RESERVED_SLOT(33) FW_RESERVED_SLOT(34)
  FW_RESERVED_SLOT(35) FW_RESERVED_SLOT(36) FW_RESERVED_SLOT(37) FW_RESERVED_SLOT(38)
  FW_RESERVED_SLOT(39) FW_RESERVED_SLOT(40) FW_RESERVED_SLOT(41) FW_RESERVED_SLOT(42)
  FW_RESERVED_SLOT(43) FW_RESERVED_SLOT(44) FW_RESERVED_SLOT(45) FW_RESERVED_SLOT(46)
  FW_RESERVED_SLOT(47) FW_RESERVED_SLOT(48) FW_RESERVED_SLOT(49) FW_RESERVED_SLOT(50)
  FW_RESERVED_SLOT(51) FW_RESERVED_SLOT(52) FW_RESERVED_SLOT(53) FW_RESERVED_SLOT(54)
  FW_RESERVED_SLOT(55) FW_RESERVED_SLOT(56) FW_RESERVED_SLOT(57) FW_RESERVED_SLOT(58)
  FW_RESERVED_SLOT(59) FW_RESERVED_SLOT(60) FW_RESERVED_SLOT(61)
  // Slot 62: sends a command to the engine and returns its reply
  // (*reply_length bytes, at most reply_size).
  virtual Status SendCommand(const uint8_t* command, uint32_t command_length, uint8_t* reply,
                             uint32_t reply_size, uint32_t* reply_length) = 0;

 protected:
  ~IZenraCommand() = default;
};

#undef FW_RESERVED_SLOT

}  // namespace plat

