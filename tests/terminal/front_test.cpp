// The contract's front: status codes, InternalScannerId, the current adapter
// and DetermineScannerType.
#include <cwchar>
#include <string>

#include "ferrix.h"
#include "handheld_fixture.h"
#include "terminal_interface.h"
#include "terminal_internal.h"
#include "test_support.h"
#include "trace_log.h"

namespace {

// An adapter whose device type query answers what the test sets.
class FakeTerminal final : public CTerminalInterface {
 public:
  // FakeTerminal keeps the type and status that InternalDeviceType returns. Every other operation
  // answers E_NOTIMPL, so a test that reaches any of them sees a failure.
  FakeTerminal(int32_t type, HRESULT status) : type_(type), status_(status) {}
  HRESULT GetSerialNumber(wchar_t*) override { return E_NOTIMPL; }
  HRESULT GetHardwareConfiguration(wchar_t*) override { return E_NOTIMPL; }
  HRESULT SetMode(uint32_t, uint32_t) override { return E_NOTIMPL; }
  HRESULT InitScannerInterface() override { return E_NOTIMPL; }
  HRESULT KeepAlive(uint32_t) override { return E_NOTIMPL; }
  // The type is written only when the status is non-negative. A failing query therefore leaves the
  // caller's value alone, and the QueryFails case checks that the sentinel -7 survives.
  HRESULT InternalDeviceType(int32_t* type) override {
    if (status_ >= 0) *type = type_;
    return status_;
  }
  HRESULT BootTerminal() override { return E_NOTIMPL; }
  HRESULT OpenSysio() override { return E_NOTIMPL; }
  HRESULT CloseSysio() override { return E_NOTIMPL; }
  HRESULT GetModel(wchar_t*) override { return E_NOTIMPL; }
  HRESULT UpgradeScanner(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT RelinquishTransport(const wchar_t*) override { return E_NOTIMPL; }
  HRESULT ZenraRequestVersion(char*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT AcquirePortState(uint32_t*) override { return E_NOTIMPL; }
  HRESULT ScannerPortControl(uint8_t) override { return E_NOTIMPL; }
  HRESULT AcquireScanTransportName(wchar_t*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT UpgradeFirmware(const wchar_t*, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                          const wchar_t*, char*, char*, int32_t*, int32_t*, StatusCallback) override {
    return E_NOTIMPL;
  }

 private:
  int32_t type_;
  HRESULT status_;
};

// Error 2 maps to 0x80070002. For 0x12345 only the low 16 bits, 0x2345, go under the same prefix.
// Zero and negative values pass through unchanged. InternalScannerId is called twice to show it
// answers 1 each time.
TEST(TerminalStatus, PlatformErrorsBecomeStatusCodes) {
  EXPECT_EQ(static_cast<uint32_t>(HResultFromError(2)), 0x80070002u);
  EXPECT_EQ(static_cast<uint32_t>(HResultFromError(0x12345)), 0x80072345u);  // only the low 16 bits
  EXPECT_EQ(HResultFromError(0), 0);
  EXPECT_EQ(HResultFromError(-5), -5);
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_EQ(static_cast<uint32_t>(E_NOTIMPL), 0x80004001u);
  EXPECT_EQ(InternalScannerId(), 1u);
  EXPECT_EQ(InternalScannerId(), 1u);
}

// Each row is one DetermineScannerType call: what the fake adapter answers, the buffer passed
// (null, or its capacity in characters), and the expected result, name, size and trace line.
struct ScanTypeCase {
  const char* name;
  int32_t device_type;
  HRESULT adapter_status;
  bool null_buffer;
  uint32_t capacity;
  HRESULT expected;
  const wchar_t* engine;    // expected name, or nullptr: buffer untouched
  // This is *size after the call. Each success leaves 4, the name's length without its terminator.
  // UnknownType leaves 0, and the other failures leave the capacity they were given.
  uint32_t expected_size;
  const char* trace;        // expected error line, or nullptr: no trace
};
// gtest prints each case by its name instead of dumping the struct's bytes.
void PrintTo(const ScanTypeCase& c, std::ostream* os) { *os << c.name; }

// ExactFit and TooSmall bracket the limit. With capacity 5, the four characters of QA71 plus the
// terminator fit. With capacity 4 the call fails and traces "too small". An unknown type such as
// 99 fails with E_FAIL, sets size 0 and traces nothing.
const ScanTypeCase kScanTypeCases[] = {
    {"QA71", 37, S_OK, false, 128, S_OK, L"QA71", 4, nullptr},
    {"QC53", 32, S_OK, false, 128, S_OK, L"QC53", 4, nullptr},
    {"QB32", 28, S_OK, false, 128, S_OK, L"QB32", 4, nullptr},
    {"QE86", 34, S_OK, false, 128, S_OK, L"QE86", 4, nullptr},
    {"QF27", 48, S_OK, false, 128, S_OK, L"QF27", 4, nullptr},
    {"ExactFit", 37, S_OK, false, 5, S_OK, L"QA71", 4, nullptr},
    {"UnknownType", 99, S_OK, false, 128, E_FAIL, nullptr, 0, nullptr},
    {"TooSmall", 37, S_OK, false, 4, E_FAIL, nullptr, 4,
     "\r\nDetermineScannerType - ERROR sScanType too small\r\n"},
    {"NullBuffer", 37, S_OK, true, 128, E_FAIL, nullptr, 128, "\r\nDetermineScannerType - ERROR sScanType invalid\r\n"},
    {"QueryFails", 37, E_NOTIMPL, false, 128, E_NOTIMPL, nullptr, 128,
     "\r\nDetermineScannerType - ERROR Cannot determine scanner type. hr: 0x80004001\r\n"},
};

// TearDown drops the installed adapter and closes the trace log, so the next case starts with no
// adapter. debug_ collects the trace text that each case checks.
class DetermineScannerTypeTest : public ::testing::TestWithParam<ScanTypeCase> {
 protected:
  void TearDown() override {
    ReleaseTerminalInterface();
    CloseTraceLog();
  }
  testsupport::TempDeviceRoot root_;
  testsupport::DebugCapture debug_;
};

TEST_P(DetermineScannerTypeTest, NamesTheEngineOfTheAdaptersDeviceType) {
  const ScanTypeCase& c = GetParam();
  // The fake becomes the current adapter, so DetermineScannerType queries it instead of running
  // the selection.
  InstallTerminalInterface(new FakeTerminal(c.device_type, c.adapter_status));
  // The -7 and the '#' fill are sentinels that failing cases must leave untouched. Terminating
  // name[127] keeps the buffer a valid string even when nothing writes it.
  int32_t type = -7;  // sentinels
  wchar_t name[128];
  std::wmemset(name, L'#', 128);
  name[127] = L'\0';
  uint32_t size = c.capacity;
  EXPECT_EQ(DetermineScannerType(&type, c.null_buffer ? nullptr : name, &size), c.expected);
  EXPECT_EQ(size, c.expected_size);
  if (c.engine != nullptr) {
    EXPECT_STREQ(name, c.engine);
    EXPECT_EQ(type, c.device_type);
  } else {
    EXPECT_EQ(name[0], L'#') << "the buffer was written";
    EXPECT_EQ(type, -7) << "the type was written";
  }
  // Failing cases with a trace must write exactly that error line somewhere. All other cases must
  // write no trace at all.
  if (c.trace != nullptr) {
    EXPECT_TRUE(debug_.Contains(c.trace)) << debug_.Text();
  } else {
    EXPECT_EQ(debug_.Text(), "");
  }
}

// Tests are named after the case, such as Cases/QA71.
INSTANTIATE_TEST_SUITE_P(Cases, DetermineScannerTypeTest, ::testing::ValuesIn(kScanTypeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Without an adapter the front runs the selection first. A device root
// without a handheld answers no model query: no adapter, and DetermineScannerType
// passes the failure on.
TEST_F(HandheldTest, DetermineScannerTypeWithoutAdapterRunsTheSelection) {
  // The first call runs the selection. On a root without a handheld, the selection fails and
  // leaves no adapter. Both InternalDeviceType's line and DetermineScannerType's line are traced,
  // with E_FAIL shown as 0x80004005.
  ASSERT_EQ(CurrentTerminalInterface(), nullptr);
  wchar_t name[16] = {};
  uint32_t size = 16;
  int32_t type = 0;
  EXPECT_EQ(DetermineScannerType(&type, name, &size), E_FAIL);
  EXPECT_EQ(CurrentTerminalInterface(), nullptr);
  EXPECT_TRUE(debug_.Contains("\r\nInternalDeviceType - ERROR Terminal interface: 0x0 invalid\r\n"));
  EXPECT_TRUE(debug_.Contains("\r\nDetermineScannerType - ERROR Cannot determine scanner type. hr: 0x80004005\r\n"));

  // With the library, the same front names the profile's engine.
  ReleaseTerminalInterface();
  // The platform-library binding is reset so the next selection looks for the library again in the
  // fallback layout. The second call then names QA71 with type 37.
  term::ResetPalBindingForTesting();
  LayOut("fallback", false);
  size = 16;
  EXPECT_EQ(DetermineScannerType(&type, name, &size), S_OK);
  EXPECT_STREQ(name, L"QA71");
  EXPECT_EQ(type, 37);
  ReleaseTerminalInterface();
  ReleaseTerminalInterface();  // a second release does nothing
  EXPECT_EQ(CurrentTerminalInterface(), nullptr);
}

}  // namespace
