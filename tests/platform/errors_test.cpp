// The translation of host errors into the platform's closed set of error values.
#include <cerrno>

#include "platform_internal.h"
#include "test_support.h"

namespace {

struct ErrnoCase {
  int host_errno;
  plat::ErrorCode expected;
};

// Each host errno paired with the platform code it must become. An errno of 0 still yields kErrIo,
// because the call did fail.
const ErrnoCase kErrnoCases[] = {
    {0, plat::kErrIo},  // a failure without a host error is still a failure
    {ENOENT, plat::kErrNotFound},
    {ENOTDIR, plat::kErrNotFound},
    {ENXIO, plat::kErrNotFound},
    {EPERM, plat::kErrAccessDenied},
    {EISDIR, plat::kErrAccessDenied},
    {EWOULDBLOCK, plat::kErrSharingViolation},
    {EBUSY, plat::kErrSharingViolation},
    {EMFILE, plat::kErrNoResources},
    {ENOSPC, plat::kErrDiskFull},
    {EDQUOT, plat::kErrDiskFull},
    {EPIPE, plat::kErrIo},
    {ENOTTY, plat::kErrNotSupported},
    {ETIME, plat::kErrTimeout},
    {ECANCELED, plat::kErrOperationAborted},
};

// Each row of the table is checked on its own, and the errno is printed on a mismatch.
TEST(Errors, HostErrorsMapIntoTheClosedSet) {
  for (const ErrnoCase& c : kErrnoCases) {
    EXPECT_EQ(plat::detail::ErrorFromErrno(c.host_errno), c.expected) << "errno " << c.host_errno;
  }
}

TEST(Errors, AnUnexpectedHostErrorIsAnIoFailureAndTraced) {
  testsupport::DebugCapture capture;
  // EXDEV is not in the table: it falls back to kErrIo, and its number is traced as an unexpected
  // host error.
  plat::detail::SetLastErrorFromErrno(EXDEV);
  EXPECT_EQ(plat::LastError(), plat::kErrIo);
  EXPECT_TRUE(capture.Contains("unexpected host error " + std::to_string(EXDEV))) << capture.Text();
}

}  // namespace
