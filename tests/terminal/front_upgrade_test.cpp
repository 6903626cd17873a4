// The upgrade front against the simulated handheld: the adapter each terminal
// gets, FlashwrightFirmware's bracket over every family and its failures, the
// front functions without an adapter, and the elapsed-time line.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "ferrix.h"
#include "handheld_fixture.h"
#include "hardware_fixture.h"
#include "sample_firmware.h"
#include "tavo.h"
#include "tm40.h"
#include "tm7.h"
#include "tm9se.h"
#include "tolvane.h"
#include "trace_log.h"

namespace {

// Wraps the adapter the selection chose: records every operation the front
// calls, in order, and can make one of them fail (without reaching the
// adapter) or do nothing.
class SpyAdapter final : public CTerminalInterface {
 public:
  // The spy owns its inner adapter and deletes it. The inner adapter may be null, as in the
  // duration test; then every operation that is neither failed nor skipped answers S_OK without
  // forwarding.
  explicit SpyAdapter(CTerminalInterface* inner) : inner_(inner) {}
  ~SpyAdapter() override { delete inner_; }

  // Recorded names include the arguments for SetMode and KeepAlive, such as "SetMode(1,1)" and
  // "KeepAlive(0)", so bracket strings tell the two KeepAlive calls apart.
  std::vector<std::string> calls;
  // The value is compared with the whole recorded name. To fail or skip one KeepAlive it must read
  // "KeepAlive(1)"; plain "KeepAlive" matches nothing.
  std::string fail_op;           // this operation answers fail_status
  HRESULT fail_status = E_FAIL;
  std::string skip_op;           // this operation answers S_OK and does nothing
  // This delay is used only when the inner adapter is null, and only by UpgradeFirmware.
  uint32_t upgrade_takes_ms = 0;  // without an adapter inside: UpgradeFirmware's time on the clock

  CTerminalInterface* inner() const { return inner_; }

  HRESULT GetSerialNumber(wchar_t* b) override { return Call("GetSerialNumber", [&] { return inner_->GetSerialNumber(b); }); }
  HRESULT GetHardwareConfiguration(wchar_t* b) override {
    return Call("GetHardwareConfiguration", [&] { return inner_->GetHardwareConfiguration(b); });
  }
  HRESULT SetMode(uint32_t id, uint32_t mode) override {
    return Call("SetMode(" + std::to_string(id) + "," + std::to_string(mode) + ")",
                [&] { return inner_->SetMode(id, mode); });
  }
  HRESULT InitScannerInterface() override { return Call("InitScannerInterface", [&] { return inner_->InitScannerInterface(); }); }
  HRESULT KeepAlive(uint32_t on) override {
    return Call("KeepAlive(" + std::to_string(on) + ")", [&] { return inner_->KeepAlive(on); });
  }
  HRESULT InternalDeviceType(int32_t* t) override { return Call("InternalDeviceType", [&] { return inner_->InternalDeviceType(t); }); }
  HRESULT BootTerminal() override { return Call("BootTerminal", [&] { return inner_->BootTerminal(); }); }
  HRESULT OpenSysio() override { return Call("OpenSysio", [&] { return inner_->OpenSysio(); }); }
  HRESULT CloseSysio() override { return Call("CloseSysio", [&] { return inner_->CloseSysio(); }); }
  HRESULT GetModel(wchar_t* b) override { return Call("GetModel", [&] { return inner_->GetModel(b); }); }
  HRESULT UpgradeScanner(const wchar_t* p) override { return Call("UpgradeScanner", [&] { return inner_->UpgradeScanner(p); }); }
  HRESULT RelinquishTransport(const wchar_t* p) override {
    return Call("RelinquishTransport", [&] { return inner_->RelinquishTransport(p); });
  }
  HRESULT ZenraRequestVersion(char* b, uint32_t* n) override {
    return Call("ZenraRequestVersion", [&] { return inner_->ZenraRequestVersion(b, n); });
  }
  HRESULT AcquirePortState(uint32_t* s) override { return Call("AcquirePortState", [&] { return inner_->AcquirePortState(s); }); }
  HRESULT ScannerPortControl(uint8_t e) override { return Call("ScannerPortControl", [&] { return inner_->ScannerPortControl(e); }); }
  HRESULT AcquireScanTransportName(wchar_t* t, uint32_t* n) override {
    return Call("AcquireScanTransportName", [&] { return inner_->AcquireScanTransportName(t, n); });
  }
  HRESULT UpgradeFirmware(const wchar_t* port, uint32_t baud, const wchar_t* engine, const wchar_t* driver,
                          const wchar_t* psoc_driver, const wchar_t* psoc_image, const wchar_t* image, char* psoc_version,
                          char* version, int32_t* psoc_len, int32_t* len, StatusCallback callback) override {
    return Call("UpgradeFirmware", [&] {
      return inner_->UpgradeFirmware(port, baud, engine, driver, psoc_driver, psoc_image, image, psoc_version, version,
                                     psoc_len, len, callback);
    });
  }

 private:
  // The name is recorded before any decision, so failed and skipped operations still appear in
  // calls. fail_op is checked before skip_op, so a name set in both fails. Forwarding happens only
  // when neither matches and an inner adapter exists.
  template <typename F>
  HRESULT Call(const std::string& name, F forward) {
    calls.push_back(name);
    if (name == fail_op) return fail_status;
    if (name == skip_op) return S_OK;
    if (inner_ == nullptr) {
      // Sleeping lets time pass on the clock, so FlashwrightFirmware's elapsed-time line has a
      // duration to report.
      if (name == "UpgradeFirmware") plat::SleepMs(upgrade_takes_ms);
      return S_OK;
    }
    return forward();
  }
  CTerminalInterface* inner_;
};

// Join separates names with single spaces, with no leading or trailing space. An empty list gives
// "", which the null-port test relies on.
std::string Join(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += (text.empty() ? "" : " ") + call;
  return text;
}

// The whole bracket, as every successful upgrade runs it.
const char kWholeBracket[] =
    "KeepAlive(1) InitScannerInterface OpenSysio UpgradeScanner SetMode(1,1) UpgradeFirmware RelinquishTransport "
    "InitScannerInterface CloseSysio KeepAlive(0)";

enum class Family { kFerrix, kTM7, kTM40, kTolvane };

// Family is tested with dynamic_cast, so a null adapter matches no family. Ferrix means a
// CFerrixInterface that is not a CTavoInterface, which is how the Tavo selection case expects the
// fallback class.
bool IsFamily(CTerminalInterface* adapter, Family family) {
  switch (family) {
    case Family::kTolvane: return dynamic_cast<CTolvaneInterface*>(adapter) != nullptr;
    case Family::kTM7: return dynamic_cast<CTM7Interface*>(adapter) != nullptr;
    case Family::kTM40: return dynamic_cast<CTM40WMInterface*>(adapter) != nullptr;
    case Family::kFerrix:
      return adapter != nullptr && dynamic_cast<CTavoInterface*>(adapter) == nullptr &&
             dynamic_cast<CFerrixInterface*>(adapter) != nullptr;
  }
  // This return is reached only for a value outside the enum.
  return false;
}

// These class names are the ones SelectionTest expects in the selection's "Instantiating" trace
// line.
const char* AdapterClassName(Family family) {
  switch (family) {
    case Family::kTolvane: return "CTolvaneInterface";
    case Family::kTM7: return "CTM7Interface";
    case Family::kTM40: return "CTM40WMInterface";
    case Family::kFerrix: return "CFerrixInterface";
  }
  return "";
}

// The front over the simulated handheld: the device root laid out for a
// profile, the selection run as the dialog's first query runs it, and the
// chosen adapter wrapped in a spy.
class FrontTest : public HandheldTest {
 protected:
  // The opened flag is reset before each test so it does not carry over from an earlier test in
  // the same process.
  void SetUp() override {
    HandheldTest::SetUp();
    CTM9SE::ResetOpenedFlagForTesting();
  }

  void Prepare(const char* profile_id, sim::EngineConfig engine = {}) {
    Prepare(Profile(profile_id), std::move(engine));
  }
  // The root is laid out for the profile. The driver is 1024 bytes. The image is 20*256+9 = 5129
  // bytes, so it is not a multiple of 256. Its header names kSimBoardId.
  void Prepare(const sim::TerminalProfile& profile, sim::EngineConfig engine = {}) {
    profile_ = profile;
    LayOut(profile_, true, std::move(engine));
    image_ = sample::ImageBytes(20 * 256 + 9);
    ASSERT_TRUE(sample::WriteBytes(driver_, sample::DriverBytes(1024)));
    WriteImage(sample::kSimBoardId);
  }
  // BinFile pairs the scanner type with the given board id. The failure cases rewrite the file
  // with kSimBoardId + 1 to make the board ids disagree.
  void WriteImage(uint16_t board) {
    ASSERT_TRUE(sample::WriteBytes(image_path_, sample::BinFile({{sample::kSimScannerType, board}}, image_)));
  }
  // The dialog's first front call makes the adapter; the spy then wraps it.
  SpyAdapter* Select() {
    // GetHardwareConfiguration, the dialog's first front call, runs the selection. If no adapter
    // results, Select returns null. Otherwise TakeTerminalInterface removes the adapter from the
    // front, the spy takes ownership of it, and the spy is installed in its place.
    wchar_t config[256] = {};
    EXPECT_GE(GetHardwareConfiguration(config), 0);
    if (CurrentTerminalInterface() == nullptr) return nullptr;
    auto* spy = new SpyAdapter(TakeTerminalInterface());
    InstallTerminalInterface(spy);
    return spy;
  }
  // FlashwrightFirmware as the dialog's upgrade run calls it (baud 0: the
  // engine catalogue's rate).
  HRESULT Flash(const char* image = "", uint32_t baud = 0) {
    const std::wstring driver = plat::Widen(driver_);
    const std::wstring path = plat::Widen(image_path_);
    std::memset(version_, '#', sizeof(version_) - 1);
    version_[sizeof(version_) - 1] = '\0';
    int32_t psoc_length = 0;
    int32_t length = sizeof(version_);
    return FlashwrightFirmware(profile_.port, baud != 0 ? baud : profile_.engine_baud, profile_.engine,
                               driver.c_str(), nullptr, nullptr, image == nullptr ? nullptr : path.c_str(), nullptr,
                               version_, &psoc_length, &length, nullptr);
  }
  // Only the first image_.size() bytes are compared, 5129 for Prepare's image. resize truncates
  // the flash, or pads a shorter one with zeros, which makes the comparison fail.
  bool FlashHoldsTheImage() {
    std::vector<uint8_t> flash = handheld().engine().Flash();
    flash.resize(image_.size());
    return flash == image_;
  }
  // Everything the bracket took is given back: the power timeouts, the port
  // with the service, the engine in operating mode, system I/O closed.
  void ExpectEverythingGivenBack() {
    Wait(100);
    EXPECT_EQ(terminaltest::HandheldFixture::ReadTimeout(L"ACSuspendTimeout"), profile_.ac_suspend_s);
    EXPECT_EQ(terminaltest::HandheldFixture::ReadTimeout(L"BattSuspendTimeout"), profile_.batt_suspend_s);
    // The platform library's keep-alive is checked only for profiles whose mode switch goes
    // through it.
    if (profile_.mode_switch == sim::ModeSwitch::kPal) {
      EXPECT_EQ(state()->pal.last_keep_alive.load(), 0u) << "the platform library still keeps the terminal awake";
    }
    EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
    EXPECT_EQ(state()->service.holding_port.load(), 1u) << "the service does not hold the port again";
    // The Tolvane adapter leaves the engine to the terminal's warm boot: its
    // scanner interface call does nothing.
    if (profile_.mode_switch != sim::ModeSwitch::kOemDriver) {
      EXPECT_FALSE(handheld().engine().DownloadMode()) << "the engine is not back in operating mode";
    }
    // System I/O must be closed on both the platform library's side and the HAL's side.
    EXPECT_EQ(state()->pal.sysio_open.load(), 0u);
    EXPECT_EQ(state()->hal.sysio_open.load(), 0u);
  }

  sim::TerminalProfile profile_{};
  // Driver and image live under the device root's My Documents. Their host paths also appear,
  // unchanged, in the success trace line.
  std::string driver_ = root_.Host("My Documents/drv.bin");
  std::string image_path_ = root_.Host("My Documents/fw.bin");
  std::vector<uint8_t> image_;
  char version_[256] = {};
};

// --- every terminal family, one whole upgrade ------------------------------

struct FamilyCase {
  const char* name;
  const char* profile;
  Family family;
  // This is FlashwrightFirmware's expected return. The fallback expects E_FAIL yet must still run
  // the whole bracket.
  HRESULT result;
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

const FamilyCase kFamilies[] = {
    {"TM7_QA71", "tm7-qa71", Family::kTM7, S_OK},
    {"TM7_QE86", "tm7-qe86", Family::kTM7, S_OK},
    {"TM40_QA71", "tm40-ppc", Family::kTM40, S_OK},
    // The fallback adapter upgrades nothing and says so.
    {"Fallback", "fallback", Family::kFerrix, E_FAIL},
    // Last: laid out in the same device root, the Tolvane terminal's driver
    // stays in \Windows (EachProfileGetsItsFamilysAdapter).
    {"Tolvane_QF27", "tolvane", Family::kTolvane, S_OK},
};

class FrontUpgradeConcurrencyTest : public FrontTest, public ::testing::WithParamInterface<FamilyCase> {};

// Every family, including the failing fallback, must produce exactly kWholeBracket and give
// everything back. After UpgradeOver, the simulation must report no violations.
TEST_P(FrontUpgradeConcurrencyTest, BracketsOneWholeUpgrade) {
  const FamilyCase& c = GetParam();
  Prepare(c.profile);
  SpyAdapter* spy = Select();
  ASSERT_NE(spy, nullptr);
  EXPECT_TRUE(IsFamily(spy->inner(), c.family)) << Trace();

  const HRESULT result = Flash();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Join(spy->calls), kWholeBracket);
  ExpectEverythingGivenBack();
  handheld().UpgradeOver();
  EXPECT_EQ(sim::ViolationTexts(state()), std::vector<std::string>{});
  // A success must leave the image in flash and a version read back. It traces a success line
  // naming the driver, image and version, and a duration under one minute. Both lines also land in
  // the event log with 0x04230000. A failure must leave the flash unerased and trace the Ferrix
  // adapter's "not supported" error.
  if (c.result == S_OK) {
    EXPECT_TRUE(FlashHoldsTheImage()) << "the flash does not hold the image";
    EXPECT_NE(version_[0], '#') << "no version was read back";
    EXPECT_TRUE(debug_.Contains("FlashwrightFirmware - Upgrade(" + driver_ + ", " + image_path_ +
                                ") successful. firmware_ver: " + std::string(version_) + "\r\n"))
        << Trace();
    EXPECT_TRUE(debug_.Contains("FlashwrightFirmware -  Upgrade operation took 0 minutes, ")) << Trace();
    // Both lines in the success zone.
    const std::string events = EventLog();
    EXPECT_NE(events.find("0x04230000 FlashwrightFirmware - Upgrade("), std::string::npos) << events;
    EXPECT_NE(events.find("0x04230000 FlashwrightFirmware -  Upgrade operation took 0 minutes, "), std::string::npos);
  } else {
    EXPECT_EQ(handheld().engine().Erases(), 0);
    EXPECT_TRUE(debug_.Contains("CFerrixInterface::UpgradeFirmware - ERROR upgrade not supported on this terminal\r\n"))
        << Trace();
    EXPECT_FALSE(debug_.Contains("successful"));
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FrontUpgradeConcurrencyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- every rate the engine detects ---------------------------------------

struct RateCase {
  std::string name;
  const char* profile;
  uint32_t baud;
  // The list ends at its first 0, as in kOnly115200.
  const uint32_t* rates;  // the rates the engine detects, ended by 0; nullptr: the profile's
  const char* violation;  // nullptr: a whole upgrade without any
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

const uint32_t kOnly115200[] = {115200, 0};

// Every family that upgrades successfully gets one case per rate that sim::EngineRates lists for
// its profile. The fallback is skipped because its upgrade always fails. Two cases then restrict
// the engine to 115200 and drive the host at a rate it does not detect, expecting that rate named
// in the first violation.
std::vector<RateCase> RateCases() {
  std::vector<RateCase> cases;
  for (const FamilyCase& family : kFamilies) {
    if (family.result != S_OK) continue;
    for (uint32_t baud : sim::EngineRates(*sim::FindTerminalProfile(family.profile))) {
      cases.push_back({std::string(family.name) + "At" + std::to_string(baud), family.profile, baud, nullptr, nullptr});
    }
  }
  cases.push_back({"TM7_QA71NotAt460800", "tm7-qa71", 460800, kOnly115200,
                   "autodetect answer: host line at 460800 baud 8N1, a rate the engine does not detect (it detects "
                   "115200 baud, 8N1)"});
  cases.push_back({"Tolvane_QF27NotAt57600", "tolvane", 57600, kOnly115200,
                   "autodetect answer: host line at 57600 baud 8N1, a rate the engine does not detect (it detects "
                   "115200 baud, 8N1)"});
  return cases;
}

class FrontRateConcurrencyTest : public FrontTest, public ::testing::WithParamInterface<RateCase> {};

// The boot code detects the host's rate: a silent upgrade runs at any rate
// the engine knows, and fails, naming the rate, at one it does not.
TEST_P(FrontRateConcurrencyTest, UpgradesAtTheRatesTheEngineDetects) {
  const RateCase& c = GetParam();
  sim::TerminalProfile profile = Profile(c.profile);
  // Only the mismatch cases override the profile's rates.
  if (c.rates != nullptr) profile.engine_rates = c.rates;
  Prepare(profile);
  ASSERT_NE(Select(), nullptr);
  // The result is S_OK and the flash holds the image exactly when no violation is expected.
  EXPECT_EQ(Flash("", c.baud), c.violation == nullptr ? S_OK : E_FAIL);
  EXPECT_EQ(FlashHoldsTheImage(), c.violation == nullptr);
  handheld().UpgradeOver();
  const std::vector<std::string> violations = sim::ViolationTexts(state());
  if (c.violation == nullptr) {
    EXPECT_EQ(violations, std::vector<std::string>{});
  } else {
    // Its bytes then reach the boot code garbled, or not at all.
    EXPECT_EQ(handheld().engine().Erases(), 0);
    // ASSERT rather than EXPECT, so front() is never called on an empty vector.
    ASSERT_FALSE(violations.empty());
    EXPECT_EQ(violations.front(), c.violation);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, FrontRateConcurrencyTest, ::testing::ValuesIn(RateCases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Each family's adapter, as the selection chooses it for the profile.
TEST_F(FrontTest, EachProfileGetsItsFamilysAdapter) {
  for (const FamilyCase& c : kFamilies) {
    SCOPED_TRACE(c.name);
    LayOut(c.profile, false);
    // The adapter is released before selecting. Otherwise SetupTerminalInterface would keep the
    // previous profile's adapter, as SelectionTest shows it does.
    ReleaseTerminalInterface();
    EXPECT_EQ(SetupTerminalInterface(), S_OK);
    EXPECT_TRUE(IsFamily(CurrentTerminalInterface(), c.family));
    ReleaseTerminalInterface();
    ReleaseTerminalInterface();  // a second release does nothing
    EXPECT_EQ(CurrentTerminalInterface(), nullptr);
  }
}

// --- the failures: what each returns, and what is given back ---------------

struct FailureCase {
  const char* name;
  const char* profile;
  // Both operation names must match the spy's recorded names, arguments included.
  const char* fail_op;   // the spy fails this operation ("" none)
  HRESULT fail_status;
  const char* skip_op;   // the spy skips this operation ("" none)
  // arrange runs before Select. ServiceRefuses uses it to make the service refuse the port.
  void (*arrange)(FrontTest* test, sim::HandheldState* state);
  // "board" makes the test rewrite the image with a different board id. "" passes the normal
  // image.
  const char* image;     // nullptr: no scanner image passed
  HRESULT result;
  const char* bracket;   // the spy's calls in order
  const char* trace;     // a line the trace holds ("" none)
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

void NoArrangement(FrontTest*, sim::HandheldState*) {}
// The refusal stays set through Flash. The test clears it before checking what was given back.
void ServiceRefuses(FrontTest*, sim::HandheldState* state) { state->service.fault_refuse_state.store(1); }

// The same sequence as kWholeBracket: these cases fail at or after UpgradeFirmware and still run
// every step.
const char kUpToTheUpgrade[] =
    "KeepAlive(1) InitScannerInterface OpenSysio UpgradeScanner SetMode(1,1) UpgradeFirmware RelinquishTransport "
    "InitScannerInterface CloseSysio KeepAlive(0)";

// A failed InitScannerInterface passes its status, 0x80070005, back and undoes only the
// keep-alive. A failed OpenSysio passes E_NOTIMPL and is not closed. A refused port gives E_FAIL
// after UpgradeScanner and still closes system I/O. A missing image returns S_OK without switching
// modes or upgrading.
const FailureCase kFailures[] = {
    {"ScannerInterfaceFails", "tm7-qa71", "InitScannerInterface", static_cast<HRESULT>(0x80070005), "", NoArrangement,
     "", static_cast<HRESULT>(0x80070005), "KeepAlive(1) InitScannerInterface KeepAlive(0)",
     "\r\nFlashwrightFirmware - ERROR InitScannerInterface failed\r\n"},
    {"SystemIoFails", "tm40-ppc", "OpenSysio", E_NOTIMPL, "", NoArrangement, "", E_NOTIMPL,
     "KeepAlive(1) InitScannerInterface OpenSysio KeepAlive(0)", ""},
    {"ServiceRefusesThePort", "tm7-qe86", "", S_OK, "", ServiceRefuses, "", E_FAIL,
     "KeepAlive(1) InitScannerInterface OpenSysio UpgradeScanner CloseSysio KeepAlive(0)", ""},
    {"ImageMissing", "tm7-qa71", "", S_OK, "", NoArrangement, nullptr, S_OK,
     "KeepAlive(1) InitScannerInterface OpenSysio CloseSysio KeepAlive(0)", ""},
    {"BoardMismatchTM7", "tm7-qa71", "", S_OK, "", NoArrangement, "board", E_SCANNER_INVALID_BOARD, kUpToTheUpgrade,
     "\r\nFlashwrightFirmware - SCANNER ERROR.  Invalid board id\r\n"},
    {"BoardMismatchTolvane", "tolvane", "", S_OK, "", NoArrangement, "board", E_SCANNER_INVALID_BOARD,
     kUpToTheUpgrade, "\r\nFlashwrightFirmware - SCANNER ERROR.  Invalid board id\r\n"},
    // Without the mode switch the engine's boot code never answers.
    {"EngineNeverAnswers", "tm40-ppc", "", S_OK, "SetMode(1,1)", NoArrangement, "", E_FAIL, kUpToTheUpgrade, ""},
};

class FrontFailureTest : public FrontTest, public ::testing::WithParamInterface<FailureCase> {};

// The spy's settings are applied after Select, because the spy exists only once Select has wrapped
// the adapter.
TEST_P(FrontFailureTest, GivesBackEverythingTakenBeforeTheFailure) {
  const FailureCase& c = GetParam();
  Prepare(c.profile);
  if (c.image != nullptr && std::string(c.image) == "board") WriteImage(sample::kSimBoardId + 1);
  c.arrange(this, state());
  SpyAdapter* spy = Select();
  ASSERT_NE(spy, nullptr);
  spy->fail_op = c.fail_op;
  spy->fail_status = c.fail_status;
  spy->skip_op = c.skip_op;

  EXPECT_EQ(static_cast<uint32_t>(Flash(c.image)), static_cast<uint32_t>(c.result));
  EXPECT_EQ(Join(spy->calls), c.bracket);
  state()->service.fault_refuse_state.store(0);
  ExpectEverythingGivenBack();
  handheld().UpgradeOver();
  // Only power-setting violations fail the test here. Other violations a failure may leave are
  // allowed.
  for (const std::string& violation : sim::ViolationTexts(state())) {
    EXPECT_EQ(violation.find("power setting"), std::string::npos) << violation;
  }
  EXPECT_EQ(handheld().engine().Erases(), 0) << "the flash was erased";
  EXPECT_FALSE(debug_.Contains("successful"));
  // An empty trace string means no particular line is checked.
  if (*c.trace != '\0') {
    EXPECT_TRUE(debug_.Contains(c.trace)) << Trace();
  }
  // Only the board-mismatch cases may trace "Invalid board id".
  if (c.result != E_SCANNER_INVALID_BOARD) {
    EXPECT_FALSE(debug_.Contains("Invalid board id"));
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, FrontFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- keeping the terminal awake --------------------------------------------

struct KeepAwakeCase {
  const char* name;
  const char* profile;
  const char* skip_op;    // the spy skips this operation
  // This overrides the profile's value before the layout. Zero means the terminal never suspends
  // on external power.
  uint32_t ac_suspend_s;  // the terminal's own ACSuspendTimeout
  HRESULT result;
  // ViolationTexts must equal this list exactly, in order.
  std::vector<std::string> violations;
};
void PrintTo(const KeepAwakeCase& c, std::ostream* os) { *os << c.name; }

// Skipping KeepAlive(1) leaves the terminal's own timeout active during the flash. Skipping
// KeepAlive(0) leaves 0 s in place afterwards. The fallback rows still expect E_FAIL from the
// upgrade itself.
const KeepAwakeCase kKeepAwakeCases[] = {
    {"TM7KeptAwakeAndRestored", "tm7-qa71", "", 300, S_OK, {}},
    // The keeper saves whole minutes: 90 s comes back as 60 s, which is the
    // terminal's own setting as far as it can keep it.
    {"TM7NinetySecondsComeBackAsOneMinute", "tm7-qa71", "", 90, S_OK, {}},
    {"TM7NotKeptAwake", "tm7-qa71", "KeepAlive(1)", 300, S_OK,
     {"the terminal may suspend during the flash: ACSuspendTimeout is 300 s"}},
    // A terminal that never suspends on external power still may on its battery.
    {"TM40NotKeptAwakeOnBattery", "tm40-ppc", "KeepAlive(1)", 0, S_OK,
     {"the terminal may suspend during the flash: BattSuspendTimeout is 180 s"}},
    {"TM7NotRestored", "tm7-qe86", "KeepAlive(0)", 300, S_OK,
     {"the terminal's own power setting is not back after the upgrade: ACSuspendTimeout is 0 s, it was 300 s"}},
    {"TolvaneNotKeptAwake", "tolvane", "KeepAlive(1)", 300, S_OK,
     {"the terminal may suspend during the flash: ACSuspendTimeout is 300 s"}},
    {"TolvaneNotRestored", "tolvane", "KeepAlive(0)", 300, S_OK,
     {"the terminal's own power setting is not back after the upgrade: ACSuspendTimeout is 0 s, it was 300 s"}},
    // The fallback adapter upgrades nothing, but its keep-alive is the
    // platform library's.
    {"FallbackRestored", "fallback", "", 300, E_FAIL, {}},
    {"FallbackNotRestored", "fallback", "KeepAlive(0)", 300, E_FAIL,
     {"the terminal's own power setting is not back after the upgrade: the platform library's keep-alive is still "
      "on"}},
};

class FrontKeepAwakeTest : public FrontTest, public ::testing::WithParamInterface<KeepAwakeCase> {};

// The whole violation list is compared, so any extra violation fails the case.
TEST_P(FrontKeepAwakeTest, TheTerminalMustNotSuspendDuringTheFlash) {
  const KeepAwakeCase& c = GetParam();
  sim::TerminalProfile profile = Profile(c.profile);
  profile.ac_suspend_s = c.ac_suspend_s;
  Prepare(profile);
  SpyAdapter* spy = Select();
  ASSERT_NE(spy, nullptr);
  spy->skip_op = c.skip_op;
  EXPECT_EQ(Flash(), c.result);
  handheld().UpgradeOver();
  EXPECT_EQ(sim::ViolationTexts(state()), c.violations);
}

INSTANTIATE_TEST_SUITE_P(KeepAwake, FrontKeepAwakeTest, ::testing::ValuesIn(kKeepAwakeCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A caller without a version buffer still gets a whole upgrade; the
// success line then shows an empty version.
TEST_F(FrontTest, ANullVersionBufferStillUpgrades) {
  // Beyond the version buffer, the PSoC length pointer is also null.
  Prepare("tm7-qa71");
  ASSERT_NE(Select(), nullptr);
  const std::wstring driver = plat::Widen(driver_);
  const std::wstring path = plat::Widen(image_path_);
  int32_t length = 0;
  EXPECT_EQ(FlashwrightFirmware(profile_.port, profile_.engine_baud, profile_.engine, driver.c_str(), nullptr, nullptr,
                                path.c_str(), nullptr, nullptr, nullptr, &length, nullptr),
            S_OK);
  EXPECT_TRUE(FlashHoldsTheImage());
  EXPECT_TRUE(debug_.Contains("FlashwrightFirmware - Upgrade(" + driver_ + ", " + image_path_ +
                              ") successful. firmware_ver: \r\n"))
      << Trace();
  ExpectEverythingGivenBack();
}

// A null port must fail with E_FAIL before any adapter operation, so the spy records nothing.
TEST_F(FrontTest, ANullPortDoesNothing) {
  Prepare("tm7-qa71");
  SpyAdapter* spy = Select();
  ASSERT_NE(spy, nullptr);
  EXPECT_EQ(FlashwrightFirmware(nullptr, 115200, L"QA71", L"d", nullptr, nullptr, L"i", nullptr, version_, nullptr,
                                nullptr, nullptr),
            E_FAIL);
  EXPECT_TRUE(spy->calls.empty()) << Join(spy->calls);
  EXPECT_TRUE(debug_.Contains("\r\nUpgrade - ERROR Input port not valid. Cannot continue\r\n"));
}

// --- the model query fails: no adapter -------------------------------------

struct NoAdapterCase {
  const char* name;
  // A captureless lambda converts to this function pointer. That is why the buffers the lambdas
  // use are globals, not locals.
  HRESULT (*call)();
  const char* line;
};
void PrintTo(const NoAdapterCase& c, std::ostream* os) { *os << c.name; }

wchar_t g_wide[256];
char g_narrow[64];
uint32_t g_value;

// Many front functions expect KeepTerminalAlive's "interface invalid" line rather than a line of
// their own.
const char kInvalidKeepAlive[] = "\r\nKeepTerminalAlive - ERROR Terminal interface invalid.  interface: 0x0\r\n";

// Every front function, with the line it writes when there is no adapter.
// Those that pass the selection's status on answer E_FAIL here too: the
// failed model query's status is E_FAIL.
const NoAdapterCase kNoAdapter[] = {
    {"GetSerialNumber", [] { return GetSerialNumber(g_wide); }, kInvalidKeepAlive},
    {"GetHardwareConfiguration", [] { return GetHardwareConfiguration(g_wide); }, kInvalidKeepAlive},
    {"ScannerToDownloadMode", [] { return ScannerToDownloadMode(); },
     "\r\nScannerToDownloadMode - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"ScannerToOperatingMode", [] { return ScannerToOperatingMode(); },
     "\r\nScannerToOperatingMode - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"InitScannerInterface", [] { return InitScannerInterface(); },
     "\r\nInitScannerInterface - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"KeepTerminalAlive", [] { return KeepTerminalAlive(1); }, kInvalidKeepAlive},
    {"InternalDeviceType", [] { int32_t t = 0; return InternalDeviceType(&t); },
     "\r\nInternalDeviceType - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"BootTerminal", [] { BootTerminal(); return E_FAIL; }, kInvalidKeepAlive},
    {"OpenSysIo", [] { return OpenSysIo(); }, "\r\nOpenSysIo - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"CloseSysIo", [] { return CloseSysIo(); }, "\r\nCloseSysIo - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"UpgradeScanner", [] { return UpgradeScanner(L"COM2:"); },
     "\r\nInitScannerInterface - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"RelinquishTransport", [] { return RelinquishTransport(L"COM2:"); },
     "\r\nScannerPortControl - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"RequestScannerVersion", [] { uint32_t n = sizeof(g_narrow); return RequestScannerVersion(g_narrow, &n); },
     kInvalidKeepAlive},
    {"AcquirePortState", [] { return AcquirePortState(&g_value); },
     "\r\nInitScannerInterface - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"ScannerPortControl", [] { return ScannerPortControl(1); },
     "\r\nScannerPortControl - ERROR Terminal interface: 0x0 invalid\r\n"},
    {"AcquireScanTransportName", [] { uint32_t n = sizeof(g_wide); return AcquireScanTransportName(g_wide, &n); },
     kInvalidKeepAlive},
    {"UpgradeFirmware",
     [] {
       return UpgradeFirmware(L"COM2:", 115200, L"QA71", L"d", nullptr, nullptr, L"i", nullptr, g_narrow, nullptr,
                              nullptr, nullptr);
     },
     "KeepTerminalAlive - ERROR Terminal interface invalid. interface: 0x0\r\n"},
};

class FrontNoAdapterTest : public FrontTest, public ::testing::WithParamInterface<NoAdapterCase> {};

// Failing the HAL read makes the model query fail. Every front function must then answer E_FAIL
// and leave no adapter. The query's failure goes to the event log with a bare "\n", not to the
// debug trace with "\r\n".
TEST_P(FrontNoAdapterTest, ReportsItAndTriesAgainNextTime) {
  LayOut("tm7-qa71", false);
  state()->hal.fault_refuse_read.store(1);
  EXPECT_EQ(GetParam().call(), E_FAIL);
  EXPECT_EQ(CurrentTerminalInterface(), nullptr);
  // In the error zone, and without a line end of its own.
  EXPECT_NE(EventLog().find("0xC4230000 SetupTerminalInterface - Model query failed.  hr: 0x80004005\n"),
            std::string::npos)
      << EventLog();
  EXPECT_FALSE(debug_.Contains("Model query failed.  hr: 0x80004005\r\n"));
  EXPECT_TRUE(debug_.Contains(GetParam().line)) << Trace();
  // No "Instantiating" line may appear, because no adapter was built.
  EXPECT_FALSE(debug_.Contains("Instantiating"));

  // The next call runs the selection again and reaches the adapter.
  state()->hal.fault_refuse_read.store(0);
  // The result is ignored. The check is that no failed selection was cached, so this call builds
  // the TM7 adapter.
  GetParam().call();
  EXPECT_TRUE(IsFamily(CurrentTerminalInterface(), Family::kTM7));
}

INSTANTIATE_TEST_SUITE_P(FrontFunctions, FrontNoAdapterTest, ::testing::ValuesIn(kNoAdapter),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With the model query failing, FlashwrightFirmware reports InitScannerInterface as failed and the
// service's port stays enabled.
TEST_F(FrontTest, WithoutAnAdapterTheUpgradeOnlyReportsIt) {
  LayOut("tm7-qa71");
  state()->hal.fault_refuse_read.store(1);
  EXPECT_EQ(FlashwrightFirmware(L"COM2:", 115200, L"QA71", L"d", nullptr, nullptr, L"i", nullptr, version_, nullptr,
                                nullptr, nullptr),
            E_FAIL);
  EXPECT_TRUE(debug_.Contains("\r\nFlashwrightFirmware - ERROR InitScannerInterface failed\r\n"));
  EXPECT_EQ(state()->service.port_state.load(), PORT_STATE_ENABLED);
}

// --- the selection ----------------------------------------------------------

struct SelectionCase {
  const char* name;
  const char* profile;
  // For example, "tm7-qa71" gives the model "tm7-q", as that case's expected line shows.
  const char* hw_config;  // the model is its first five characters; nullptr: the profile's
  const wchar_t* os_name;
  const wchar_t* platform_type;
  // This is the version's minor part, so 1 is traced as "Ver: 5.01".
  uint32_t os_minor;
  Family family;
  const char* os_line;    // nullptr: no model, OS or version line
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

const SelectionCase kSelections[] = {
    {"TM40PocketPc501", "tm40-ppc", nullptr, L"PocketPC", L"PocketPC", 1, Family::kTM40,
     "SetupTerminalInterface - OS: PocketPC, Ver: 5.01\r\n"},
    {"TM40PocketPc502", "tm40-ppc", nullptr, L"PocketPC", L"PocketPC", 2, Family::kFerrix,
     "SetupTerminalInterface - OS: PocketPC, Ver: 5.02\r\n"},
    {"TM40WinCe500", "tm40-ce", nullptr, L"WINCE", L"", 0, Family::kTM40,
     "SetupTerminalInterface - OS: WINCE, Ver: 5.00\r\n"},
    {"TM40WinCe501", "tm40-ce", nullptr, L"WINCE", L"", 1, Family::kFerrix,
     "SetupTerminalInterface - OS: WINCE, Ver: 5.01\r\n"},
    {"LowerCaseTm7", "tm7-qa71", "tm7-qa71", L"PocketPC", L"PocketPC", 1, Family::kTM7,
     "SetupTerminalInterface - Model: tm7-q\r\n"},
    {"TavoNoRulePicks", "tavo", nullptr, L"PocketPC", L"PocketPC", 1, Family::kFerrix,
     "SetupTerminalInterface - Model: TAVO2\r\n"},
    {"TolvaneProbe", "tolvane", nullptr, L"WINCE", L"", 0, Family::kTolvane, nullptr},
};

class SelectionTest : public FrontTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, ChoosesTheAdapterByModelOsAndVersion) {
  const SelectionCase& c = GetParam();
  sim::TerminalProfile profile = Profile(c.profile);
  if (c.hw_config != nullptr) profile.hw_config = c.hw_config;
  profile.os_name = c.os_name;
  profile.platform_type = c.platform_type;
  profile.os_minor = c.os_minor;
  LayOut(profile, false);

  EXPECT_EQ(SetupTerminalInterface(), S_OK);
  EXPECT_TRUE(IsFamily(CurrentTerminalInterface(), c.family)) << Trace();
  const std::string events = EventLog();
  if (c.os_line != nullptr) {
    EXPECT_TRUE(debug_.Contains(c.os_line)) << Trace();
    // The selection's lines, informational; the model line first.
    EXPECT_NE(events.find(std::string("0x44230000 ") + c.os_line), std::string::npos) << events;
    EXPECT_NE(events.find("0x44230000 SetupTerminalInterface - Model: "), std::string::npos);
    EXPECT_NE(events.find(std::string("0x44230000 SetupTerminalInterface - Instantiating ") +
                          AdapterClassName(c.family) + "\r\n"),
              std::string::npos)
        << events;
    EXPECT_EQ(debug_.Count("SetupTerminalInterface - Instantiating "), 1);
    EXPECT_FALSE(debug_.Contains("SetupTerminalInterface - Config:"));
  } else {
    // Tolvane is picked from "Config: Tolvane" alone: no model, OS or Instantiating line, and no
    // HAL ioctl.
    EXPECT_TRUE(debug_.Contains("SetupTerminalInterface - Config: Tolvane\r\n")) << Trace();
    EXPECT_NE(events.find("0x44230000 SetupTerminalInterface - Config: Tolvane\r\n"), std::string::npos) << events;
    EXPECT_FALSE(debug_.Contains("SetupTerminalInterface - Model:")) << "a Tavo probe ran";
    EXPECT_FALSE(debug_.Contains("SetupTerminalInterface - OS:"));
    EXPECT_FALSE(debug_.Contains("Instantiating"));
    EXPECT_EQ(state()->hal.ioctls.load(), 0u) << "the HAL was asked";
  }

  // Selecting again keeps the adapter that exists and traces no new one.
  CTerminalInterface* first = CurrentTerminalInterface();
  debug_.Clear();
  SetupTerminalInterface();
  EXPECT_EQ(CurrentTerminalInterface(), first);
  EXPECT_FALSE(debug_.Contains("Instantiating"));
}

INSTANTIATE_TEST_SUITE_P(Terminals, SelectionTest, ::testing::ValuesIn(kSelections),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- a fault on the line, then the next upgrade -----------------------------

// The engine fails one step once. The switch into download mode restarts it
// (boot code afresh, flash as it was), so the next silent upgrade of the same
// terminal succeeds and leaves the whole image in the flash.
struct FaultCase {
  const char* name;
  sim::Fault fault;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultRecoveryConcurrencyTest : public FrontTest, public ::testing::WithParamInterface<FaultCase> {};

// No spy is installed here: Flash's own first front call makes the adapter. The first upgrade must
// fail with exactly one fault injected, and the second, on the same engine, must succeed with the
// whole image in flash.
TEST_P(FaultRecoveryConcurrencyTest, TheNextUpgradeSucceeds) {
  sim::EngineConfig engine;
  engine.faults = {GetParam().fault};
  Prepare("tm7-qa71", engine);
  EXPECT_NE(Flash(), S_OK) << "the fault did not fail the upgrade";
  EXPECT_EQ(handheld().engine().FaultsInjected(), 1);
  EXPECT_EQ(Flash(), S_OK) << Trace();
  EXPECT_TRUE(FlashHoldsTheImage()) << "the flash does not hold the whole image";
  ExpectEverythingGivenBack();
}

// Every case uses the same fault byte. occurrence picks which time the step faults and defaults to
// 1.
FaultCase Fault(const char* name, sim::EngineStep step, sim::FaultKind kind, int occurrence = 1) {
  FaultCase c{name, {}};
  c.fault.step = step;
  c.fault.kind = kind;
  c.fault.fault_byte = 0x55;
  c.fault.occurrence = occurrence;
  return c;
}

using Step = sim::EngineStep;
using Kind = sim::FaultKind;
// Driver-block and command faults hit their step's second occurrence. Write faults hit the third.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultRecoveryConcurrencyTest,
    ::testing::Values(Fault("DriverBlockSilent", Step::kBlockRequest, Kind::kSilence, 2),
                      Fault("DriverBlockWrongByte", Step::kBlockRequest, Kind::kWrongByte, 2),
                      Fault("DriverBlockBadChecksum", Step::kChecksumRequest, Kind::kBadChecksum, 2),
                      Fault("DriverBlockStrayByte", Step::kBlockRequest, Kind::kStrayByte, 2),
                      Fault("DriverCommandSilent", Step::kCommandAck, Kind::kSilence, 2),
                      Fault("DriverCommandWrongByte", Step::kCommandAck, Kind::kWrongByte, 2),
                      Fault("DriverCommandBadChecksum", Step::kCommandAck, Kind::kBadChecksum, 2),
                      Fault("DriverCommandStrayByte", Step::kCommandAck, Kind::kStrayByte, 2),
                      Fault("WriteSilent", Step::kWriteDone, Kind::kSilence, 3),
                      Fault("WriteWrongByte", Step::kWriteDone, Kind::kWrongByte, 3),
                      Fault("WriteBadChecksum", Step::kWriteDone, Kind::kBadChecksum, 3),
                      Fault("WriteStrayByte", Step::kWriteDone, Kind::kStrayByte, 3)),
    testsupport::CaseName());

// --- the elapsed-time line --------------------------------------------------

TEST_F(FrontTest, TracesTheUpgradesDurationInMinutesAndSeconds) {
  struct Duration {
    uint32_t ms;
    const char* line;
  };
  // 125400 ms is 125 whole seconds, which is 2 minutes 5 seconds, and the leftover 400 ms is
  // dropped. 59999 ms is 0 minutes 59 seconds. 3600000 ms stays 60 minutes with no hours part.
  const Duration kDurations[] = {
      {125400, "FlashwrightFirmware -  Upgrade operation took 2 minutes, 5 seconds\r\n"},
      {59999, "FlashwrightFirmware -  Upgrade operation took 0 minutes, 59 seconds\r\n"},
      {3600000, "FlashwrightFirmware -  Upgrade operation took 60 minutes, 0 seconds\r\n"},
  };
  for (const Duration& d : kDurations) {
    debug_.Clear();
    // An adapter whose every operation succeeds at once, but whose upgrade
    // takes its time on the clock.
    auto* spy = new SpyAdapter(nullptr);
    // The spy is installed directly, with no inner adapter and no selection. Every operation
    // answers S_OK, and only UpgradeFirmware takes d.ms on the clock.
    spy->upgrade_takes_ms = d.ms;
    InstallTerminalInterface(spy);
    EXPECT_EQ(FlashwrightFirmware(L"COM2:", 115200, L"QA71", L"drv.bin", nullptr, nullptr, L"fw.bin", nullptr,
                                  version_, nullptr, nullptr, nullptr),
              S_OK);
    // Even with no inner adapter, the front runs every step of the bracket.
    EXPECT_EQ(Join(spy->calls), kWholeBracket);
    EXPECT_TRUE(debug_.Contains(d.line)) << Trace();
  }
}

}  // namespace
