// The program's dialog in its real window, driven as a person uses it, with
// the program's own dialog logic upgrading a simulated TM7 terminal: Start,
// the caution box, status and progress during the flash, Exit and the OK
// command refused while it runs, the warm-boot question, a failed upgrade,
// the external status message, the file dialog, a quit request (the
// program's first signal) while idle, while a box or the file dialog waits
// and during the flash, and the program choosing its window where a display
// is.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform.h"
#include "quit_request.h"
#include "sample_firmware.h"
#include "sim_handheld.h"
#include "status_message.h"
#include "test_support.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_window.h"

namespace {

using childproc::ChildResult;

constexpr int kPumpDeadline_ms = 60000;  // a guard against a hung window, never reached when all is well
constexpr const char* kCautionText =
    "This upgrade can take several minutes.\r\n\r\nMake sure the computer battery is fully charged or computer is "
    "powered\r\n\r\nCAUTION: Do not interrupt the upgrade.";
// The command line of an interactive run: the firmware files the terminal's
// registry names, without a co-processor image.
constexpr const wchar_t* kCommandLine = L"b\\My Documents\\QA71.bin;a\\My Documents\\QA71drv.bin";
constexpr size_t kImageBytes = 60 * 256 + 17;
constexpr uint32_t kFlashBytes = 64 * 1024;  // the simulated engine's flash

// Runs the toolkit's events until done() holds; false at the deadline. Each
// round also calls watch(), which sees the window between two view calls.
bool PumpUntil(const std::function<bool()>& done, const std::function<void()>& watch = nullptr,
               int deadline_ms = kPumpDeadline_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    wxTheApp->Yield(true);
    wxTheApp->ProcessPendingEvents();
    if (watch) watch();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The simulated TM7 terminal of the test program, served in-process on the
// real clock: one device root for the whole program, because the terminal
// front keeps the libraries it has loaded for the life of the process, as
// on the handheld. Its registry names \My Documents\QA71.bin and
// \My Documents\QA71drv.bin for the QA71 engine.
struct SimulatedTerminal {
  testsupport::TempDeviceRoot root;
  std::unique_ptr<sim::SimHandheld> handheld;
  sim::HandheldState* state = nullptr;
  std::vector<uint8_t> image = sample::ImageBytes(kImageBytes);

  void Start() {
    sim::TerminalProfile profile = *sim::FindTerminalProfile("tm7-qa71");
    profile.boot_ms = 50;
    std::string error;
    ASSERT_TRUE(sim::LayOutHandheld(root.path(), FLASHWRIGHT_SIMLIB_DIR, profile, &error)) << error;
    state = sim::MapHandheldState(root.path().c_str());
    ASSERT_NE(state, nullptr);
    sim::EngineConfig engine;
    engine.flash_size = kFlashBytes;
    handheld = std::make_unique<sim::SimHandheld>(profile, engine);
    ASSERT_TRUE(handheld->Start(&error)) << error;
    ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/QA71drv.bin"), sample::DriverBytes(1024)));
    ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/QA71.bin"),
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}}, image)));
    // A firmware file for the engine whose image is larger than its flash.
    ASSERT_TRUE(sample::WriteBytes(root.Host("My Documents/big.bin"),
                                   sample::BinFile({{sample::kSimScannerType, sample::kSimBoardId}},
                                                   sample::ImageBytes(kFlashBytes + 256))));
  }
  // Waits until a warm boot has restarted the terminal and its service holds
  // the engine's port again.
  bool Settled() {
    return PumpUntil([&] {
      return state->hal.restarts.load() == state->hal.warm_boots.load() && state->service.holding_port.load() == 1 &&
             state->engine.mode.load() == sim::kEngineOperating;
    });
  }
  bool FlashHoldsImage() {
    std::vector<uint8_t> flash = handheld->engine().Flash();
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
  }
};

// A message box as the window built it.
struct SeenBox {
  std::string text;
  std::string caption;
  long style;
  bool startEnabled;  // the Start button at the moment the box showed
  std::wstring status;
  int progress;
};

SimulatedTerminal* g_terminal = nullptr;

// The terminal lives from before the first test to after the last.
class TerminalEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    g_terminal = new SimulatedTerminal;
    g_terminal->Start();
  }
  void TearDown() override {
    HandheldTerminalFront().ReleaseTerminalInterface();
    CloseTraceLog();
    delete g_terminal;
    g_terminal = nullptr;
  }
};
::testing::Environment* const kTerminalEnvironment = ::testing::AddGlobalTestEnvironment(new TerminalEnvironment);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    terminal_ = g_terminal;
    ASSERT_TRUE(terminal_ != nullptr && terminal_->handheld != nullptr) << "the simulated terminal did not start";
    CloseTraceLog();
    ResetQuitRequestForTest();
    ASSERT_TRUE(terminal_->Settled());
  }
  void TearDown() override {
    if (terminal_ == nullptr) return;
    if (window_ != nullptr) {
      // The application joins the worker before the dialog goes away.
      window_->JoinWorker(dialog_->Worker());
      EXPECT_EQ(window_->OffThreadCalls(), 0);
      window_->Destroy();
      wxTheApp->ProcessIdle();
    }
    dialog_.reset();
    ResetQuitRequestForTest();
    HandheldTerminalFront().ReleaseTerminalInterface();
    CloseTraceLog();
    EXPECT_TRUE(terminal_->Settled());
  }

  // Opens the dialog on the program's own logic; message boxes are answered
  // by answer(), or from answers_ in order (none left: OK, or No to a Yes/No
  // question).
  void Open(const wchar_t* commandLine = kCommandLine) {
    dialog_ = std::make_unique<CUpgradeDlg>(HandheldTerminalFront());
    dialog_->ApplyCommandLine(commandLine);
    window_ = new CUpgradeWindow(*dialog_);
    window_->SetMessageBoxStandIn([this](wxMessageDialogBase& box) -> int {
      boxes_.push_back({box.GetMessage().ToStdString(wxConvUTF8), box.GetTitle().ToStdString(wxConvUTF8),
                        box.GetMessageDialogStyle(), Enabled(IDC_BUTTON_START), Status(), Gauge()});
      if (onBox_) onBox_(boxes_.back());
      if (answers_.empty()) return (box.GetMessageDialogStyle() & wxYES_NO) != 0 ? wxID_NO : wxID_OK;
      const int answer = answers_.front();
      answers_.erase(answers_.begin());
      return answer;
    });
    window_->ShowModeless();
    ASSERT_TRUE(PumpUntil([&] { return window_->IsShownOnScreen(); }));
  }

  std::wstring Status() const { return window_->ControlText(IDC_STATUS); }
  bool Enabled(int id) const { return window_->Control(id)->IsEnabled(); }
  int Gauge() const { return static_cast<wxGauge*>(window_->Control(IDC_PROGRESS))->GetValue(); }
  // Types a firmware path into the edit box.
  void Type(const wchar_t* path) { static_cast<wxTextCtrl*>(window_->Control(IDC_EDIT_FIRMWARE))->SetValue(path); }
  // Start, then the worker to its end (the dialog open or ended by it).
  void StartAndWaitForTheWorker(const std::function<void()>& watch = nullptr) {
    ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
    ASSERT_TRUE(PumpUntil([&] { return !dialog_->WorkerRunning(); }, watch));
  }

  SimulatedTerminal* terminal_ = nullptr;
  testsupport::DebugCapture debug_;
  std::unique_ptr<CUpgradeDlg> dialog_;
  CUpgradeWindow* window_ = nullptr;
  std::vector<SeenBox> boxes_;
  std::vector<int> answers_;
  std::function<void(const SeenBox&)> onBox_;
};

TEST_F(WindowTest, ControlsSitWhereResource102PutsThemInDialogUnits) {
  Open();
  const wxFont font = window_->GetFont();
  EXPECT_EQ(font.GetFaceName(), "Arial");
  EXPECT_EQ(font.GetPointSize(), 10);
  EXPECT_EQ(window_->GetWindowStyleFlag() & (wxMINIMIZE_BOX | wxMAXIMIZE_BOX), 0);
  int labels = 0;
  for (size_t i = 0; i < kDialog102ItemCount; ++i) {
    const DialogItem& item = kDialog102Items[i];
    wxWindow* control = nullptr;
    if (item.id == wxID_STATIC) {
      // The labels have no id of their own: found by their text.
      for (wxWindow* child : window_->GetChildren()) {
        if (child->GetId() == wxID_STATIC && child->GetLabel() == item.text) control = child;
      }
      ++labels;
    } else {
      control = window_->Control(item.id);
    }
    ASSERT_NE(control, nullptr) << "control " << item.id << " " << wxString(item.text);
    const wxRect expected(window_->ConvertDialogToPixels(wxPoint(item.x, item.y)),
                          window_->ConvertDialogToPixels(wxSize(item.width, item.height)));
    EXPECT_EQ(control->GetRect(), expected) << "control " << item.id << " " << wxString(item.text);
  }
  EXPECT_EQ(labels, 2);
  const struct {
    int id;
    const char* text;
  } buttons[] = {{IDC_BUTTON_START, "Start"}, {IDC_BUTTON_EXIT, "Exit"}, {IDC_BUTTON_BROWSE, "..."}};
  for (const auto& b : buttons) {
    auto* button = dynamic_cast<wxButton*>(window_->Control(b.id));
    ASSERT_NE(button, nullptr) << b.id;
    EXPECT_EQ(button->GetLabel(), b.text);
  }
  auto* edit = dynamic_cast<wxTextCtrl*>(window_->Control(IDC_EDIT_FIRMWARE));
  ASSERT_NE(edit, nullptr);
  EXPECT_TRUE(edit->IsSingleLine());  // scrolls sideways with the caret
  auto* gauge = dynamic_cast<wxGauge*>(window_->Control(IDC_PROGRESS));
  ASSERT_NE(gauge, nullptr);
  EXPECT_EQ(gauge->GetRange(), 100);
  EXPECT_NE(gauge->GetWindowStyleFlag() & wxGA_SMOOTH, 0);
  EXPECT_EQ(window_->Control(IDC_STATUS)->GetBorder(), wxBORDER_SIMPLE);
  EXPECT_EQ(window_->Control(IDC_SCANNER_NAME)->GetBorder(), wxBORDER_SUNKEN);
}

TEST_F(WindowTest, StartUpShowsTheTerminalsEngineInTheWorkAreaWithABoldStatus) {
  Open();
  EXPECT_EQ(window_->GetTitle(), "Flashwright - QA71");
  EXPECT_EQ(window_->ControlText(IDC_SCANNER_NAME), L"Internal QA71");
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\QA71.bin");
  EXPECT_TRUE(boxes_.empty());
  for (int id : {IDC_BUTTON_START, IDC_BUTTON_EXIT, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) EXPECT_TRUE(Enabled(id)) << id;
  const wxRect area = wxDisplay(window_).GetClientArea();
  EXPECT_EQ(window_->GetSize(), area.GetSize());
  const wxFont status = window_->Control(IDC_STATUS)->GetFont();
  EXPECT_EQ(status.GetFaceName(), "Arial");
  EXPECT_EQ(status.GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(status.GetPixelSize().GetHeight(), 15);
}

// On the handheld's own screen, 240 x 320 (the test command runs this test
// on such a screen, WindowTest.OnTheHandheldScreen; run by hand on another
// screen it is skipped): every
// control of the dialog lies within the window, and the caution box, the
// longest text of all, shows every word of it within the screen.
TEST_F(WindowTest, DialogAndCautionBoxFitTheHandheldScreen) {
  if (wxGetDisplaySize() != wxSize(240, 320)) GTEST_SKIP() << "runs on a 240 x 320 screen";
  Open();
  ASSERT_TRUE(PumpUntil([&] { return window_->GetSize().GetWidth() <= 240; }));
  const wxRect client(window_->GetClientSize());
  for (wxWindow* child : window_->GetChildren()) {
    EXPECT_TRUE(client.Contains(child->GetRect())) << child->GetLabel() << " at " << child->GetRect().GetRight();
  }

  const wxRect area = wxDisplay(window_).GetClientArea();
  wxRect shown;
  wxSize needed;
  std::string words;
  window_->SetMessageBoxStandIn([&](wxMessageDialogBase& box) {
    box.CallAfter([&] {
      shown = box.GetScreenRect();
      // What its controls need, which a window manager may have cut down
      // to the screen; a caption bar of at least 20 pixels comes above.
      needed = box.ClientToWindowSize(box.GetSizer()->GetMinSize());
      for (wxWindow* child : box.GetChildren()) {
        auto* text = dynamic_cast<wxStaticText*>(child);
        if (text == nullptr) continue;
        EXPECT_TRUE(wxRect(box.GetClientSize()).Contains(text->GetRect())) << text->GetLabel();
        words += " " + text->GetLabel().ToStdString(wxConvUTF8);
      }
      box.EndModal(wxID_CANCEL);
    });
    return box.ShowModal();
  });
  ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
  ASSERT_TRUE(PumpUntil([&] { return !dialog_->WorkerRunning(); }));
  EXPECT_TRUE(area.Contains(shown)) << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
  EXPECT_LE(needed.GetWidth(), area.GetWidth());
  EXPECT_LE(needed.GetHeight() + 20, area.GetHeight());
  // Every word, in order, whatever the lines.
  auto squeezed = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c != ' ' && c != '\r' && c != '\n') out += c;
    }
    return out;
  };
  EXPECT_EQ(squeezed(words), squeezed(kCautionText));
}

// The whole interactive upgrade of the simulated TM7 terminal: Start, OK in
// the caution box, the bar from 0 to 100 while the flash is written,
// "Download successful.", and the warm-boot question, answered Yes: the
// terminal restarts and the program ends.
TEST_F(WindowTest, InteractiveUpgradeOfTheTm7ShowsProgressAndAsksForTheWarmBoot) {
  Open();
  answers_ = {wxID_OK, wxID_YES};
  onBox_ = [&](const SeenBox& box) {
    // A Start that still reaches the dialog while the worker asks its last
    // question is dropped: the worker still runs.
    if (box.text == "Warm boot to activate scanner?") window_->SendCommand(IDC_BUTTON_START);
  };
  const uint32_t restarts = terminal_->state->hal.restarts.load();
  bool sawBusy = false;
  bool sawUpgrading = false;
  bool exitRefused = true;
  std::vector<int> positions = {Gauge()};
  StartAndWaitForTheWorker([&] {
    if (positions.back() != Gauge()) positions.push_back(Gauge());
    // While the status says "Upgrading...", the worker has still to hand
    // this thread the texts that end the upgrade, so the flag cannot fall
    // meanwhile.
    if (dialog_->Upgrading() && Status().rfind(L"Upgrading...\r\n\r\n", 0) == 0) {
      sawBusy = sawBusy || wxIsBusy();
      sawUpgrading = true;
      // Exit while the flash runs: the button takes no click, and a command
      // that still arrives is dropped; the OK command never closes.
      exitRefused = exitRefused && !window_->Click(IDC_BUTTON_EXIT);
      window_->SendCommand(IDC_BUTTON_EXIT);
      window_->SendCommand(IDOK_COMMAND);
    }
  });
  window_->JoinWorker(dialog_->Worker());

  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0].text, kCautionText);
  EXPECT_EQ(boxes_[0].caption, "Flashwright");
  EXPECT_EQ(boxes_[0].style, wxOK | wxCANCEL | wxICON_EXCLAMATION);
  EXPECT_FALSE(boxes_[0].startEnabled);
  EXPECT_EQ(boxes_[1].text, "Warm boot to activate scanner?");
  EXPECT_EQ(boxes_[1].caption, "Flashwright");
  EXPECT_EQ(boxes_[1].style, wxYES_NO | wxICON_INFORMATION | wxSTAY_ON_TOP);
  EXPECT_EQ(boxes_[1].status, L"Download successful.");
  EXPECT_EQ(boxes_[1].progress, 100) << "a successful flash fills the bar";
  EXPECT_FALSE(boxes_[1].startEnabled);
  EXPECT_TRUE(debug_.Contains("StartUpgradeThread - Upgrade worker still running.  Start ignored"));

  EXPECT_TRUE(sawBusy);
  EXPECT_FALSE(wxIsBusy());
  EXPECT_TRUE(sawUpgrading);
  EXPECT_TRUE(exitRefused);
  EXPECT_TRUE(debug_.Contains("OnCmdMsg(id:0x3e9,code:0x0) - Upgrade in process"));
  EXPECT_TRUE(debug_.Contains("OnCmdMsg(id:0x1,code:0x0) - Upgrade in process"));
  EXPECT_FALSE(debug_.Contains("OnButtonCancel")) << "Exit never reached the dialog during the upgrade";

  // The bar moves from 0 to 100, block by block, never back.
  ASSERT_GE(positions.size(), 5u) << ::testing::PrintToString(positions);
  EXPECT_EQ(positions.front(), 0);
  EXPECT_EQ(positions.back(), 100);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << ::testing::PrintToString(positions);

  // The engine holds the new firmware; the terminal restarted and the
  // dialog ended as the warm boot returned.
  EXPECT_TRUE(terminal_->FlashHoldsImage());
  EXPECT_TRUE(terminal_->Settled());
  EXPECT_EQ(terminal_->state->hal.restarts.load(), restarts + 1);
  EXPECT_EQ(window_->EndCode(), kEndCodeWarmBoot);
  EXPECT_EQ(ExitStatusFor(*dialog_), kExitSuccess);
}

TEST_F(WindowTest, FailedUpgradeShowsDownloadErrorAndTheDialogStaysUsable) {
  Open();
  Type(L"\\My Documents\\big.bin");
  answers_ = {wxID_OK};
  StartAndWaitForTheWorker();
  EXPECT_EQ(Status(), L"DOWNLOAD ERROR!");
  ASSERT_EQ(boxes_.size(), 1u) << "no warm-boot question";
  EXPECT_TRUE(debug_.Contains("does not fit the flash")) << debug_.Text();
  EXPECT_TRUE(window_->IsShown());
  EXPECT_FALSE(window_->EndCode().has_value());
  EXPECT_FALSE(wxIsBusy());
  for (int id : {IDC_BUTTON_START, IDC_BUTTON_EXIT, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) EXPECT_TRUE(Enabled(id)) << id;
  // Closed now, the run would tell its script that the upgrade failed.
  EXPECT_EQ(ExitStatusFor(*dialog_), kExitFailure);

  // Usable: Start brings the caution box again.
  answers_ = {wxID_CANCEL};
  StartAndWaitForTheWorker();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].text, kCautionText);
}

// Cancel in the caution box: no file check, no upgrade, the dialog as it
// was. A Start that reaches the dialog while the box is up is dropped (the
// worker that asks still runs) instead of waiting for that worker on the
// dialog's own thread.
TEST_F(WindowTest, CancelledCautionBoxLeavesTheDialogAsItWasAndAStartMeanwhileIsDropped) {
  Open();
  debug_.Clear();
  answers_ = {wxID_CANCEL};
  onBox_ = [&](const SeenBox&) { window_->SendCommand(IDC_BUTTON_START); };
  StartAndWaitForTheWorker();
  window_->JoinWorker(dialog_->Worker());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(debug_.Contains("StartUpgradeThread - Upgrade worker still running.  Start ignored"));
  EXPECT_FALSE(debug_.Contains("Verify existance")) << "no file check after Cancel";
  EXPECT_EQ(Status(), L"");
  EXPECT_EQ(Gauge(), 0);
  for (int id : {IDC_BUTTON_START, IDC_BUTTON_EXIT, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) EXPECT_TRUE(Enabled(id)) << id;

  // Once the worker has ended, Start works again.
  answers_ = {wxID_CANCEL};
  onBox_ = nullptr;
  StartAndWaitForTheWorker();
  EXPECT_EQ(boxes_.size(), 2u);
}

TEST_F(WindowTest, ExitAsksAndCloseGoesThroughTheCancelCommand) {
  Open();
  answers_ = {wxID_NO};
  ASSERT_TRUE(window_->Click(IDC_BUTTON_EXIT));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Would you like to close the upgrade utility?");
  EXPECT_EQ(boxes_[0].style, wxYES_NO | wxICON_INFORMATION | wxSTAY_ON_TOP);
  EXPECT_FALSE(boxes_[0].startEnabled);
  EXPECT_TRUE(Enabled(IDC_BUTTON_START));
  // The OK command (the caption's OK, Enter) never closes the dialog.
  window_->SendCommand(IDOK_COMMAND);
  EXPECT_FALSE(window_->EndCode().has_value());

  answers_ = {wxID_YES};
  ASSERT_TRUE(window_->Click(IDC_BUTTON_EXIT));
  // The close request arrives later, as the cancel command.
  EXPECT_FALSE(window_->EndCode().has_value());
  ASSERT_TRUE(PumpUntil([&] { return window_->EndCode().has_value(); }));
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
  EXPECT_FALSE(window_->IsShown());
  EXPECT_EQ(ExitStatusFor(*dialog_), kExitClosed);
}

TEST_F(WindowTest, ExternalStatusMessageSetsTheStatusText) {
  Open();
  ASSERT_TRUE(window_->ListensForStatusMessages());
  std::string error;
  ASSERT_TRUE(PostStatusMessage(L"$Updating, please wait", &error)) << error;
  ASSERT_TRUE(PumpUntil([&] { return Status() == L"Updating, please wait"; })) << plat::Narrow(Status());
  // "%" is accepted and ignored; the tool sends the same message.
  ASSERT_TRUE(PostStatusMessage(L"%ignored", &error)) << error;
  const ChildResult sent = childproc::RunTool("fwstatus", {"$From the tool"});
  ASSERT_EQ(sent.status, 0) << sent;
  ASSERT_TRUE(PumpUntil([&] { return Status() == L"From the tool"; })) << plat::Narrow(Status());
}

TEST_F(WindowTest, BrowseOpensTheFileDialogInTheEditBoxFolderWithTheFirmwareFilter) {
  std::filesystem::create_directories(terminal_->root.Host("My Documents/old"));
  Open();
  Type(L"\\My Documents\\old\\fw.bin");
  window_->EnableControl(IDC_BUTTON_START, false);
  std::vector<std::pair<wxString, wxString>> dialogs;  // wildcard, folder
  std::optional<wxString> answer = wxString::FromUTF8(terminal_->root.Host("My Documents/QA71.bin"));
  window_->SetFileDialogStandIn([&](wxFileDialog& dialog) {
    dialogs.emplace_back(dialog.GetWildcard(), dialog.GetDirectory());
    return answer;
  });
  ASSERT_TRUE(window_->Click(IDC_BUTTON_BROWSE));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Firmware (*.bin)|*.bin|Scanner firmware (*.raw)|*.raw|All Files (*.*)|*.*");
  EXPECT_EQ(dialogs[0].second, wxString::FromUTF8(terminal_->root.Host("My Documents/old")));
  // A file in the device root shows as the handheld writes it, and becomes
  // the firmware image.
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\QA71.bin");
  EXPECT_STREQ(dialog_->Options().scannerImage, L"\\My Documents\\QA71.bin");
  EXPECT_TRUE(Enabled(IDC_BUTTON_START));

  // Cancel changes nothing.
  answer.reset();
  window_->EnableControl(IDC_BUTTON_START, false);
  ASSERT_TRUE(window_->Click(IDC_BUTTON_BROWSE));
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].second, wxString::FromUTF8(terminal_->root.Host("My Documents")));
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\QA71.bin");
  EXPECT_FALSE(Enabled(IDC_BUTTON_START));
}

// Real input through the X server: a mouse click on Start, Enter in the edit
// box (the OK command: nothing closes), Escape (the cancel command, which
// ends an idle dialog).
TEST_F(WindowTest, MouseAndKeysReachTheDialogAsCommands) {
  Open();
  answers_ = {wxID_CANCEL};
  wxUIActionSimulator input;
  input.MouseMove(window_->Control(IDC_BUTTON_START)->GetScreenRect().GetPosition() + wxPoint(10, 10));
  input.MouseClick();
  ASSERT_TRUE(PumpUntil([&] { return boxes_.size() == 1 && !dialog_->WorkerRunning(); }));
  EXPECT_EQ(boxes_[0].text, kCautionText);

  window_->Control(IDC_EDIT_FIRMWARE)->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return window_->Control(IDC_EDIT_FIRMWARE)->HasFocus(); }));
  input.Char(WXK_RETURN);
  ASSERT_TRUE(PumpUntil([&] { return debug_.Contains("OnCmdMsg(id:0x1,code:0x0) - Upgrade NOT in progess"); }));
  EXPECT_FALSE(window_->EndCode().has_value());
  EXPECT_TRUE(window_->IsShown());

  input.Char(WXK_ESCAPE);
  ASSERT_TRUE(PumpUntil([&] { return window_->EndCode().has_value(); }));
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
}

// The program's signal watcher asks for the quit from its own thread.
void RequestQuitFromTheWatcher(int signal_number) {
  std::thread([signal_number] { RequestQuit(signal_number); }).join();
}

// A quit request closes an idle dialog as its close request does, once. From
// the request on, a box is answered without being shown and no file dialog
// opens; a close request or another quit request that comes after the end
// reaches nothing (its trace would start a new results record).
TEST_F(WindowTest, QuitRequestClosesTheIdleDialogOnce) {
  Open();
  debug_.Clear();
  int shown = 0;
  window_->SetMessageBoxStandIn([&](wxMessageDialogBase&) { return ++shown, wxID_YES; });
  window_->SetFileDialogStandIn([&](wxFileDialog&) { return ++shown, std::optional<wxString>("/tmp/fw.bin"); });
  RequestQuitFromTheWatcher(SIGTERM);
  const struct {
    BoxButtons buttons;
    BoxAnswer answer;
  } safe[] = {{BoxButtons::kYesNo, BoxAnswer::kNo}, {BoxButtons::kOkCancel, BoxAnswer::kCancel},
              {BoxButtons::kOk, BoxAnswer::kOk}};
  for (const auto& s : safe) {
    MessageBoxRequest box;
    box.buttons = s.buttons;
    EXPECT_EQ(window_->ShowMessageBox(box), s.answer) << static_cast<int>(s.buttons);
  }
  wchar_t path[16] = L"sentinel";
  EXPECT_FALSE(window_->ShowOpenFileDialog(OpenFileRequest{}, path, 16));
  EXPECT_STREQ(path, L"sentinel");
  EXPECT_EQ(shown, 0);

  ASSERT_TRUE(PumpUntil([&] { return window_->EndCode().has_value(); }));
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
  EXPECT_FALSE(window_->IsShown());
  EXPECT_EQ(ExitStatusFor(*dialog_), kExitClosed);
  EXPECT_TRUE(debug_.Contains("OnQuitRequested - closing")) << debug_.Text();

  RequestQuitFromTheWatcher(SIGINT);
  window_->Close();
  window_->SendCommand(IDCANCEL_COMMAND);
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(debug_.Count("OnCommand(id:0x2,"), 1) << debug_.Text();
  EXPECT_EQ(debug_.Count("OnQuitRequested"), 1) << debug_.Text();
}

// A quit request that arrives while a box or the file dialog waits on a
// person: the real one is shown, and the request ends it with the answer
// that goes no further. The dialog then closes; the engine is never touched
// and the firmware path stays as it was.
struct QuitWhileAskingCase {
  const char* name;
  int button;       // what opens it
  int answered;     // what it returns
  bool staysOnTop;  // the window stays above others while shown
};

void PrintTo(const QuitWhileAskingCase& c, std::ostream* out) { *out << c.name; }

class QuitWhileAskingTest : public WindowTest, public ::testing::WithParamInterface<QuitWhileAskingCase> {};

TEST_P(QuitWhileAskingTest, AnswersItSafelyAndCloses) {
  const QuitWhileAskingCase& c = GetParam();
  Open();
  debug_.Clear();
  const std::vector<uint8_t> flash = terminal_->handheld->engine().Flash();
  std::vector<int> answered;
  bool onTop = false;
  const auto showThenQuit = [&](wxDialog& modal) {
    // Once its modal loop runs, the request comes.
    modal.CallAfter([&] {
      onTop = (modal.GetWindowStyleFlag() & wxSTAY_ON_TOP) != 0;
      RequestQuitFromTheWatcher(SIGTERM);
    });
    answered.push_back(modal.ShowModal());
    return answered.back();
  };
  window_->SetMessageBoxStandIn([&](wxMessageDialogBase& box) { return showThenQuit(box); });
  window_->SetFileDialogStandIn([&](wxFileDialog& dialog) -> std::optional<wxString> {
    if (showThenQuit(dialog) == wxID_OK) return dialog.GetPath();
    return std::nullopt;
  });
  ASSERT_TRUE(window_->Click(c.button));
  ASSERT_TRUE(PumpUntil([&] { return window_->EndCode().has_value() && !dialog_->WorkerRunning(); }));
  EXPECT_EQ(answered, std::vector<int>{c.answered});
  EXPECT_EQ(onTop, c.staysOnTop);
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
  EXPECT_FALSE(window_->IsShown());
  EXPECT_EQ(ExitStatusFor(*dialog_), kExitClosed);
  EXPECT_FALSE(debug_.Contains("Verify existance")) << "no file check, no upgrade";
  EXPECT_TRUE(terminal_->handheld->engine().Flash() == flash) << "the engine's flash changed";
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\QA71.bin");
}

INSTANTIATE_TEST_SUITE_P(Modals, QuitWhileAskingTest,
                         ::testing::Values(QuitWhileAskingCase{"CautionBox", IDC_BUTTON_START, wxID_CANCEL, false},
                                           QuitWhileAskingCase{"CloseQuestion", IDC_BUTTON_EXIT, wxID_NO, true},
                                           QuitWhileAskingCase{"FileDialog", IDC_BUTTON_BROWSE, wxID_CANCEL, false}),
                         [](const auto& c) { return std::string(c.param.name); });

// A quit request during the flash: the upgrade stops at its next safe point,
// and the dialog stays until the worker has ended and then closes, the
// results record saying where the flash stopped. A close request that comes
// afterwards changes neither the record nor the trace log.
TEST_F(WindowTest, QuitRequestDuringTheFlashStopsItAndClosesOnceTheWorkerHasEnded) {
  Open();
  answers_ = {wxID_OK};
  bool requested = false;
  bool openWhileTheWorkerRuns = true;
  StartAndWaitForTheWorker([&] {
    if (!requested && dialog_->Upgrading() && Gauge() >= 10) {
      requested = true;
      RequestQuitFromTheWatcher(SIGINT);
    }
    if (requested && dialog_->WorkerRunning() && window_->EndCode().has_value()) openWhileTheWorkerRuns = false;
  });
  ASSERT_TRUE(requested) << "the flash ended before the request";
  EXPECT_TRUE(openWhileTheWorkerRuns);
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
  EXPECT_FALSE(window_->IsShown());
  EXPECT_LT(Gauge(), 100);
  EXPECT_EQ(boxes_.size(), 1u) << "no warm-boot question";
  // The stopped upgrade failed (the program makes it 128 + the signal).
  EXPECT_EQ(ExitStatusFor(*dialog_), kExitFailure);
  window_->JoinWorker(dialog_->Worker());

  const std::string resultsPath = terminal_->root.Host("My Documents/KPXResults.xml");
  const std::string tracePath = terminal_->root.Host("My Documents/flwright.log");
  const std::string results = testsupport::ReadHostFile(resultsPath);
  const std::string trace = testsupport::ReadHostFile(tracePath);
  for (const char* text :
       {"write_flash_ex - ERROR interrupted at block ", "it must be flashed again before use", "</KPX_Results>"}) {
    EXPECT_NE(results.find(text), std::string::npos) << text << "\n" << results;
  }
  EXPECT_EQ(results.find("<Firmware_Ver>"), std::string::npos) << results;

  window_->Close();
  window_->SendCommand(IDCANCEL_COMMAND);
  wxTheApp->ProcessPendingEvents();
  EXPECT_EQ(testsupport::ReadHostFile(resultsPath), results);
  EXPECT_EQ(testsupport::ReadHostFile(tracePath), trace);
}

// The program itself in its window, stopped from the shell: its first
// SIGTERM closes the idle dialog, and it ends with 128 + the signal.
TEST_F(WindowTest, ProgramInItsWindowClosesOnTheFirstSignal) {
  childproc::Background run("flashwright", {"b\\My Documents\\QA71.bin;a\\My Documents\\QA71drv.bin"});
  // The dialog takes the external status message once its window is up.
  ASSERT_TRUE(PumpUntil([&] {
    std::string error;
    return PostStatusMessage(L"%up", &error);
  })) << run.Kill();
  ASSERT_TRUE(run.Signal(SIGTERM));
  const ChildResult r = run.Finish(childproc::kChildDeadline_ms);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r;
  const std::string results = testsupport::ReadHostFile(terminal_->root.Host("My Documents/KPXResults.xml"));
  EXPECT_NE(results.find("<Hw_Cfg>TM7-QA71</Hw_Cfg>"), std::string::npos) << results;
  EXPECT_EQ(results.find("<Flash_Ver>"), std::string::npos) << results;
}

// The program itself picks its front: the window where the display can be
// opened (a silent run upgrades the terminal in it and prints nothing), the
// console with --console or where the display cannot be opened.
struct FrontCase {
  const char* name;
  const char* display;  // nullptr: the test's own display
  bool console;
  const char* firmware;
  int exitStatus;
  bool onConsole;
  const char* err;  // in the standard error, or nullptr
};

void PrintTo(const FrontCase& c, std::ostream* out) { *out << c.name; }

class ProgramFrontTest : public WindowTest, public ::testing::WithParamInterface<FrontCase> {
 protected:
  void TearDown() override {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    WindowTest::TearDown();
  }
  std::optional<std::string> saved_;
};

TEST_P(ProgramFrontTest, UsesTheWindowWhereTheDisplayOpens) {
  const FrontCase& c = GetParam();
  if (c.display != nullptr) {
    saved_ = std::getenv("DISPLAY");
    setenv("DISPLAY", c.display, 1);
  }
  std::vector<std::string> args;
  if (c.console) args.push_back("--console");
  args.push_back(std::string("s;b\\My Documents\\") + c.firmware + ";a\\My Documents\\QA71drv.bin");
  const uint32_t restarts = terminal_->state->hal.restarts.load();
  const ChildResult run = childproc::RunTool("flashwright", args);
  EXPECT_EQ(run.status, c.exitStatus) << run;
  // The console names the run's files when it ends; the window prints nothing.
  EXPECT_EQ(run.out.find("Results record: ") != std::string::npos, c.onConsole) << run;
  if (c.err != nullptr) {
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run;
  }
  if (c.exitStatus == kExitSuccess) {
    EXPECT_TRUE(terminal_->Settled());
    EXPECT_EQ(terminal_->state->hal.restarts.load(), restarts + 1);
    EXPECT_TRUE(terminal_->FlashHoldsImage());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, ProgramFrontTest,
    ::testing::Values(FrontCase{"WindowUpgrades", nullptr, false, "QA71.bin", kExitSuccess, false, nullptr},
                      FrontCase{"ConsoleOnRequest", nullptr, true, "nothere.bin", kExitFailure, true, nullptr},
                      FrontCase{"ConsoleWithoutADisplay", ":9999", false, "nothere.bin", kExitFailure, true,
                                "flashwright: cannot open the display :9999; using the console"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
