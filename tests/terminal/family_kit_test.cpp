// What the terminal families share: the engine-catalogue dispatch over a
// table (which rows run, with what, and what the dispatch answers), the warm
// boot on the simulated handheld, and the HAL device code's device type.
#include <mutex>
#include <string>
#include <vector>

#include "family_kit.h"
#include "handheld_fixture.h"
#include "trace_log.h"

namespace {

// --- the dispatch over a table ------------------------------------------------

// One call of a row's upgrade routine, its texts as the row received them.
struct Call {
  std::string row, port, engine, driver, image;
  uint32_t baud;
  plat::Handle handle;
};
// g_calls is global because a routine receives no context through which to reach the fixture.
// Dispatch clears it before each run.
std::vector<Call> g_calls;

// A null text is recorded as "(null)", so a row handed a null string still leaves a comparable
// call.
std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// The rows' routines: each records its call under its row's name.
const char* const kRowNames[] = {"QA71", "QB32", "QC53", "QE86", "QF27", "Fails", "WrongBoard"};
// Each instantiation is its own function with its own address. That lets the tests compare a row's
// upgrade against QA71 or QB32, and it names the call by kRow, not by the row's table name.
template <int kRow, int kResult>
int Routine(const char* port, uint32_t baud, const char* engine, const char* driver, const char*, const char*,
            const char* image, char*, char*, int32_t*, int32_t*, StatusCallback, plat::Handle handle) {
  g_calls.push_back({kRowNames[kRow], Text(port), Text(engine), Text(driver), Text(image), baud, handle});
  return kResult;
}
constexpr EngineUpgradeRoutine QA71 = Routine<0, PROTO_SUCCESS>;
constexpr EngineUpgradeRoutine QB32 = Routine<1, PROTO_SUCCESS>;
constexpr EngineUpgradeRoutine QC53 = Routine<2, PROTO_SUCCESS>;
constexpr EngineUpgradeRoutine QE86 = Routine<3, PROTO_SUCCESS>;
constexpr EngineUpgradeRoutine QF27 = Routine<4, PROTO_SUCCESS>;
// Fails answers 5, which is neither success nor the board code. The failure cases expect E_FAIL
// for it.
constexpr EngineUpgradeRoutine Fails = Routine<5, 5>;
constexpr EngineUpgradeRoutine WrongBoard = Routine<6, PROTO_BOARD_NOT_SUPPORTED>;

constexpr ScannerTypeEntry kCatalogue[] = {
    {37, L"QA71", QA71}, {28, L"QB32", QB32}, {32, L"QC53", QC53}, {34, L"QE86", QE86}, {48, L"QF27", QF27}};

// The trace goes to a throw-away device root's log, closed after each test.
class FamilyKitDispatch : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the log is closed before root_ removes the
  // folder that holds it.
  void TearDown() override { CloseTraceLog(); }
  // Every field of the request is fixed except the engine. rows receives how many rows ran, and
  // nullptr is accepted when the count is not wanted.
  HRESULT Dispatch(const ScannerTypeEntry* table, int count, const wchar_t* engine, int* rows,
                   const char* row_failed = nullptr) {
    g_calls.clear();
    UpgradeRequest request;
    request.port = L"COM2:";
    request.baud = 115200;
    request.engine = engine;
    request.scanner_driver = L"\\Windows\\drv.bin";
    request.scanner_image = L"\\My Documents\\img.bin";
    // The second text of the pair is the trace line for a failing row. When it is null, the cases
    // at 816 and 760 show that failing rows are not traced.
    return term::DispatchOverTable(table, count, request, kHandle, {"Kit::Dispatch", row_failed}, rows);
  }
  std::vector<std::string> RowsRun() const {
    std::vector<std::string> rows;
    for (const Call& call : g_calls) rows.push_back(call.row);
    return rows;
  }

  // The value is arbitrary; the test checks only that each routine receives it unchanged.
  static constexpr plat::Handle kHandle = 42;
  testsupport::TempDeviceRoot root_;
  testsupport::DebugCapture trace_;
};

struct DispatchCase {
  const char* name;
  const wchar_t* engine;
  HRESULT hr;
  std::vector<std::string> rows;
};
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class FamilyKitDispatchNames : public FamilyKitDispatch, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(FamilyKitDispatchNames, RunsEveryRowTheNameStartsInTableOrder) {
  const DispatchCase& c = GetParam();
  int rows = -1;
  // The engine is matched as a case-insensitive prefix of each row's name. Every matching row runs
  // in table order, and rows equals the number run.
  EXPECT_EQ(Dispatch(kCatalogue, 5, c.engine, &rows), c.hr);
  EXPECT_EQ(RowsRun(), c.rows);
  EXPECT_EQ(rows, static_cast<int>(c.rows.size()));
}

// "QA711" is longer than every name and matches nothing. An empty engine matches all five rows,
// and a null engine matches none.
INSTANTIATE_TEST_SUITE_P(
    Names, FamilyKitDispatchNames,
    ::testing::Values(DispatchCase{"Exact", L"QB32", S_OK, {"QB32"}},
                      DispatchCase{"LowerCase", L"qa71", S_OK, {"QA71"}},
                      DispatchCase{"Prefix", L"QE", S_OK, {"QE86"}},
                      DispatchCase{"PrefixOfSeveral", L"q", S_OK, {"QA71", "QB32", "QC53", "QE86", "QF27"}},
                      DispatchCase{"EmptyRunsAll", L"", S_OK, {"QA71", "QB32", "QC53", "QE86", "QF27"}},
                      DispatchCase{"LongerThanTheName", L"QA711", E_FAIL, {}},
                      DispatchCase{"StartsNoRow", L"ZZ", E_FAIL, {}},
                      DispatchCase{"NoEngine", nullptr, E_FAIL, {}}),
    testsupport::CaseName());

TEST_F(FamilyKitDispatch, HandsEachRowTheRequestNarrowedWithThePortHandle) {
  int rows = 0;
  // "qc" is a prefix only of QC53, so exactly one call is expected.
  ASSERT_EQ(Dispatch(kCatalogue, 5, L"qc", &rows), S_OK);
  ASSERT_EQ(g_calls.size(), 1u);
  const Call& call = g_calls[0];
  EXPECT_EQ(call.port, "COM2:");
  EXPECT_EQ(call.baud, 115200u);
  EXPECT_EQ(call.engine, "qc");  // as asked for, not the row's name
  EXPECT_EQ(call.driver, "\\Windows\\drv.bin");
  EXPECT_EQ(call.image, "\\My Documents\\img.bin");
  EXPECT_EQ(call.handle, kHandle);
}

TEST_F(FamilyKitDispatch, OnlyTheCountedRowsAndNamedRowsRun) {
  // A count of 2 leaves QC53 out. The first row has no name, so even an empty engine, which
  // matches every named row, does not run Fails.
  const ScannerTypeEntry table[] = {{37, nullptr, Fails}, {28, L"QB32", QB32}, {32, L"QC53", QC53}};
  int rows = 0;
  EXPECT_EQ(Dispatch(table, 2, L"", &rows), S_OK);
  EXPECT_EQ(RowsRun(), std::vector<std::string>{"QB32"});
}

struct FailureCase {
  const char* name;
  ScannerTypeEntry first, second;
  HRESULT hr;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FamilyKitDispatchFailures : public FamilyKitDispatch, public ::testing::WithParamInterface<FailureCase> {};

// Every fitting row runs even after a failure; the first failure decides the
// answer, and each failing row is traced when the family asks for it.
TEST_P(FamilyKitDispatchFailures, TheFirstFailureWinsAndLaterRowsStillRun) {
  const FailureCase& c = GetParam();
  // The engine "Q" matches all three rows, so rows is 3 whatever fails; the third row always
  // succeeds.
  const ScannerTypeEntry table[] = {c.first, c.second, {32, L"QC53", QC53}};
  int rows = 0;
  EXPECT_EQ(Dispatch(table, 3, L"Q", &rows, "Kit::Dispatch - row failed"), c.hr);
  EXPECT_EQ(rows, 3);
  // A slot that does not hold its row's succeeding routine is a failing row. For example,
  // FailsThenWrongBoard gives 1 + 1 = 2 traced failures.
  const int failing = (c.first.upgrade != QA71 ? 1 : 0) + (c.second.upgrade != QB32 ? 1 : 0);
  EXPECT_EQ(trace_.Count("Kit::Dispatch - row failed"), failing) << trace_.Text();
}

// The first failing row decides the answer: Fails then WrongBoard gives E_FAIL, and the reverse
// order gives E_SCANNER_INVALID_BOARD. LastRowFails shows that earlier successes do not mask a
// later failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, FamilyKitDispatchFailures,
    ::testing::Values(FailureCase{"Fails", {37, L"QA71", Fails}, {28, L"QB32", QB32}, E_FAIL},
                      FailureCase{"WrongBoard",
                                  {37, L"QA71", WrongBoard},
                                  {28, L"QB32", QB32},
                                  E_SCANNER_INVALID_BOARD},
                      FailureCase{"FailsThenWrongBoard", {37, L"QA71", Fails}, {28, L"QB32", WrongBoard}, E_FAIL},
                      FailureCase{"WrongBoardThenFails",
                                  {37, L"QA71", WrongBoard},
                                  {28, L"QB32", Fails},
                                  E_SCANNER_INVALID_BOARD},
                      FailureCase{"LastRowFails", {37, L"QA71", QA71}, {28, L"QB32", Fails}, E_FAIL}),
    testsupport::CaseName());

// Three ways nothing runs: no name matches, the engine is null (with rows also null), or the count
// is zero even with an empty engine that would match every row.
TEST_F(FamilyKitDispatch, NothingRunIsAFailureNamingTheEngine) {
  int rows = -1;
  EXPECT_EQ(Dispatch(kCatalogue, 5, L"XYZ", &rows), E_FAIL);
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(trace_.Contains("Kit::Dispatch - ERROR no engine upgrade for engine: XYZ\r\n")) << trace_.Text();
  EXPECT_EQ(Dispatch(kCatalogue, 5, nullptr, nullptr), E_FAIL);
  EXPECT_TRUE(trace_.Contains("Kit::Dispatch - ERROR no engine upgrade for engine: (null)\r\n")) << trace_.Text();
  EXPECT_EQ(Dispatch(kCatalogue, 0, L"", nullptr), E_FAIL);
  EXPECT_TRUE(g_calls.empty());
}

// --- the warm boot ------------------------------------------------------------

class FamilyKitWarmBoot : public HandheldTest {
 protected:
  // Lines are appended under mutex_, and Recorded reads them under the same mutex.
  static void Recorder(void* context, const std::string& line) {
    auto* self = static_cast<FamilyKitWarmBoot*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->recorded_.push_back(line);
  }
  int Recorded(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& seen : recorded_) n += seen == line ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::vector<std::string> recorded_;
};

// The control reaches the kernel, and the terminal has restarted (its service
// holds the port again) by the time it returns.
TEST_F(FamilyKitWarmBoot, RestartsTheTerminalBeforeItReturns) {
  LayOut("tm7-qa71", false);
  handheld().SetRecorder(Recorder, this);
  std::string error;
  ASSERT_TRUE(handheld().Start(&error)) << error;
  // The count is taken before the call, so the check below proves that exactly one more control
  // was sent.
  const uint32_t ioctls = state()->hal.ioctls.load();

  EXPECT_EQ(term::WarmBootTerminal(), 0);
  EXPECT_EQ(state()->hal.last_ioctl.load(), plat::kIoctlHalWarmBoot);
  EXPECT_EQ(state()->hal.ioctls.load(), ioctls + 1);
  EXPECT_EQ(state()->hal.warm_boots.load(), 1u);
  EXPECT_EQ(state()->hal.restarts.load(), 1u);
  EXPECT_EQ(Recorded("warm boot: the terminal restarts"), 1);
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);

  // A second warm boot restarts again, so restarts counts boots rather than being a flag.
  EXPECT_EQ(term::WarmBootTerminal(), 0);
  EXPECT_EQ(state()->hal.restarts.load(), 2u);
}

// Nobody to carry the restart out, or no handheld at all: the control
// returns, and the answer is 0 all the same.
TEST_F(FamilyKitWarmBoot, AnswersZeroWhateverTheKernelDoes) {
  LayOut("tm7-qa71", false);
  // Without Start nothing carries the restart out: the boot is counted, but restarts stays 0.
  EXPECT_EQ(term::WarmBootTerminal(), 0);
  EXPECT_EQ(state()->hal.warm_boots.load(), 1u);
  EXPECT_EQ(state()->hal.restarts.load(), 0u);
  // bare replaces FLASHWRIGHT_ROOT. warm_boots staying at 1 shows that the call did not reach the
  // laid-out handheld.
  testsupport::TempDeviceRoot bare;  // no kernel, no shared state
  EXPECT_EQ(term::WarmBootTerminal(), 0);
  EXPECT_EQ(state()->hal.warm_boots.load(), 1u);
}

// --- the HAL device code --------------------------------------------------------

struct HalCodeCase {
  const char* name;
  uint32_t code;
  int32_t device_type;
};
void PrintTo(const HalCodeCase& c, std::ostream* os) { *os << c.name; }

class FamilyKitHalCode : public ::testing::TestWithParam<HalCodeCase> {};

TEST_P(FamilyKitHalCode, MapsTheCodeToItsDeviceType) {
  EXPECT_EQ(term::DeviceTypeFromHalCode(GetParam().code), GetParam().device_type);
}

// Codes 5 and 6 share a type, and 17 and 19 have no row. For 18 the first matching row wins.
INSTANTIATE_TEST_SUITE_P(
    Codes, FamilyKitHalCode,
    ::testing::Values(HalCodeCase{"Code0IsNone", 0, 255}, HalCodeCase{"Code1", 1, 11}, HalCodeCase{"Code2", 2, 15},
                      HalCodeCase{"Code3", 3, 8}, HalCodeCase{"Code4", 4, 16}, HalCodeCase{"Code5", 5, 10},
                      HalCodeCase{"Code6SharesFivesType", 6, 10}, HalCodeCase{"Code7", 7, 27},
                      HalCodeCase{"Code8", 8, 28}, HalCodeCase{"Code9", 9, 30}, HalCodeCase{"Code10", 10, 31},
                      HalCodeCase{"Code11", 11, 32}, HalCodeCase{"Code12", 12, 34}, HalCodeCase{"Code13", 13, 35},
                      HalCodeCase{"Code14", 14, 36}, HalCodeCase{"Code15", 15, 33}, HalCodeCase{"Code16", 16, 37},
                      HalCodeCase{"Code17IsMissing", 17, DEVICE_TYPE_UNKNOWN},
                      HalCodeCase{"Code18FirstRowWins", 18, 38},
                      HalCodeCase{"Code19IsMissing", 19, DEVICE_TYPE_UNKNOWN},
                      HalCodeCase{"Code0x7FIsMissing", 0x7F, DEVICE_TYPE_UNKNOWN},
                      // The caller masks the code; an unmasked one is no row.
                      HalCodeCase{"Code0x90IsMissing", 0x90, DEVICE_TYPE_UNKNOWN}),
    testsupport::CaseName());

}  // namespace
