// The contract's front: InternalScannerId and DetermineScannerType.
#include <cwchar>

#include "terminal_interface.h"
#include "test_support.h"

namespace {

TEST(TerminalFront, InternalScannerIdIsAlwaysOne) {
  EXPECT_EQ(InternalScannerId(), 1u);
  EXPECT_EQ(InternalScannerId(), 1u);
}

}  // namespace
