// The main() every test executable shares, and the check after every test
// that it used no handle after its close.
#include <gmock/gmock.h>

#include <cstdio>
#include <string>

#include "platform.h"
#include "platform_testing.h"

namespace {

// A handle closed twice, or read or written after its close, is named with
// the test in which it happened and fails the run.
class HandleFaultCheck final : public testing::EmptyTestEventListener {
 public:
  bool failed() const { return failed_; }

 private:
  void OnTestStart(const testing::TestInfo&) override { (void)plat::testing::TakeHandleFaults(); }
  void OnTestEnd(const testing::TestInfo& test) override {
    std::string last;
    const uint32_t faults = plat::testing::TakeHandleFaults(&last);
    if (faults == 0) return;
    failed_ = true;
    std::printf("[ HANDLE FAULT ] %s.%s: %s (%u in this test)\n", test.test_suite_name(), test.name(), last.c_str(),
                faults);
  }
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  testing::InitGoogleMock(&argc, argv);
  auto* check = new HandleFaultCheck;  // owned by the listener list
  testing::UnitTest::GetInstance()->listeners().Append(check);
  const int result = RUN_ALL_TESTS();
  return result != 0 || check->failed() ? 1 : 0;
}
