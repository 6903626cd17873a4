// The thread's last-error value and the one translation of host errno values
// into the closed set of platform error values.
#include <cerrno>
#include <cwchar>

#include "platform_internal.h"

namespace plat {

namespace {
thread_local ErrorCode t_last_error = kErrNone;
}  // namespace

ErrorCode LastError() { return t_last_error; }

void SetLastErrorCode(ErrorCode code) { t_last_error = code; }

namespace detail {

// Each named value mirrors the host error it stands for, so that a value
// seen in a debugger or a trace reads the same on both sides.
static_assert(kErrNotInitialized == EPERM);
static_assert(kErrNotFound == ENOENT);
static_assert(kErrIo == EIO);
static_assert(kErrInvalidHandle == EBADF);
static_assert(kErrNoResources == ENOMEM);
static_assert(kErrAccessDenied == EACCES);
static_assert(kErrSharingViolation == EBUSY);
static_assert(kErrPortGone == ENODEV);
static_assert(kErrAlreadyExists == EEXIST);
static_assert(kErrInvalidParameter == EINVAL);
static_assert(kErrDiskFull == ENOSPC);
static_assert(kErrBufferTooSmall == ERANGE);
static_assert(kErrBadFormat == EBADMSG);
static_assert(kErrNotSupported == EOPNOTSUPP);
static_assert(kErrTimeout == ETIMEDOUT);
static_assert(kErrOperationAborted == ECANCELED);

ErrorCode ErrorFromErrno(int host_errno) {
  switch (host_errno) {
    case 0:
      // A call failed without leaving a host error: still a failure.
      return kErrIo;
    case ECONNREFUSED:  // a socket name nobody listens on
    case ENOENT:
    case ENOTDIR:  // a component of the path is not a folder
    case ENODEV:
    case ENXIO:
    case ELOOP:  // a link that points at itself leads nowhere
      return kErrNotFound;
    case EIO:
    case EPIPE:  // the other end of the line is gone
      return kErrIo;
    case EBADF:
      return kErrInvalidHandle;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return kErrNoResources;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrAccessDenied;
    case EBUSY:
    case EWOULDBLOCK:  // a lock held by another open (flock with LOCK_NB)
    case ETXTBSY:
      return kErrSharingViolation;
    case EEXIST:
      return kErrAlreadyExists;
    case EINVAL:
    case ENAMETOOLONG:
      return kErrInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrDiskFull;
    case ERANGE:
      return kErrBufferTooSmall;
    case EBADMSG:
    case ENOEXEC:  // a file started as a program that the host cannot run
      return kErrBadFormat;
    case EOPNOTSUPP:
    case ENOSYS:
    case ENOTTY:
      return kErrNotSupported;
    case ETIMEDOUT:
    case ETIME:
      return kErrTimeout;
    case ECANCELED:
      return kErrOperationAborted;
    default: {
      // Outside the set the program knows: report it as an I/O failure and
      // leave the host's own number in the debugger output.
      wchar_t text[96];
      std::swprintf(text, sizeof text / sizeof text[0], L"platform: unexpected host error %d, reported as %u\n",
                    host_errno, static_cast<unsigned>(kErrIo));
      DebugOutput(text);
      return kErrIo;
    }
  }
}

void SetLastErrorFromErrno(int host_errno) { t_last_error = ErrorFromErrno(host_errno); }

ErrorCode SerialErrorFromErrno(int host_errno) {
  switch (host_errno) {
    case 0:       // a read at the end of the line: the device hung up
    case EIO:     // a tty whose device was unplugged, or whose other side closed
    case ENODEV:  // the driver has let the device go
    case ENXIO:
      return kErrPortGone;
    default:
      return ErrorFromErrno(host_errno);
  }
}

bool HandleObject::Read(void*, uint32_t, uint32_t* done) {
  if (done) *done = 0;
  SetLastErrorCode(kErrInvalidHandle);
  return false;
}

bool HandleObject::Write(const void*, uint32_t, uint32_t* done) {
  if (done) *done = 0;
  SetLastErrorCode(kErrInvalidHandle);
  return false;
}

}  // namespace detail
}  // namespace plat
