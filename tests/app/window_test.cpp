// The dialog window driven as a person uses it: Start, the caution box,
// status and progress during a flash of the simulated engine, Exit and the
// OK command refused while it runs, the warm-boot question, a failed flash,
// the external status message and the file dialog.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "status_message.h"
#include "test_support.h"
#include "trace_log.h"
#include "upgrade_window.h"
#include "window_demo.h"

namespace {

constexpr int kPumpDeadline_ms = 30000;  // a guard against a hung window, never reached when all is well
constexpr const char* kCautionText =
    "This upgrade can take several minutes.\r\n\r\nMake sure the computer battery is fully charged or computer is "
    "powered\r\n\r\nCAUTION: Do not interrupt the upgrade.";

// Runs the toolkit's events until done() holds; false at the deadline.
bool PumpUntil(const std::function<bool()>& done, int deadline_ms = kPumpDeadline_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    wxTheApp->Yield(true);
    wxTheApp->ProcessPendingEvents();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A message box as the window built it, and the answer the test gave.
struct SeenBox {
  std::string text;
  std::string caption;
  long style;
  bool startEnabled;  // the Start button at the moment the box showed
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseTraceLog();
    ASSERT_TRUE(PrepareDemoFiles(root_.Host("My Documents"), 16, &settings_));
    settings_.editText = L"\\My Documents\\demo.bin";
    settings_.engineConfig.flash_size = 64 * 1024;
    settings_.onProgress = [this](int position) {
      std::lock_guard<std::mutex> guard(lock_);
      positions_.push_back(position);
    };
  }
  void TearDown() override {
    if (window_ != nullptr) {
      // The application joins the worker before the dialog goes away.
      window_->JoinWorker(logic_->Worker());
      EXPECT_EQ(window_->OffThreadCalls(), 0);
      window_->Destroy();
      wxTheApp->ProcessIdle();
    }
    logic_.reset();
    CloseTraceLog();
  }

  // Opens the dialog; message boxes are answered from answers_ in order
  // (none left: OK, or No to a Yes/No question).
  void Open() {
    logic_ = std::make_unique<CDemoDialogLogic>(settings_);
    window_ = new CUpgradeWindow(*logic_);
    window_->SetMessageBoxStandIn([this](wxMessageDialog& box) -> int {
      auto* start = window_->Control(IDC_BUTTON_START);
      boxes_.push_back({box.GetMessage().ToStdString(wxConvUTF8), box.GetTitle().ToStdString(wxConvUTF8),
                        box.GetMessageDialogStyle(), start->IsEnabled()});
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
  std::vector<int> Positions() {
    std::lock_guard<std::mutex> guard(lock_);
    return positions_;
  }
  // Start, then the upgrade to its end.
  void RunUpgrade() {
    const int done = logic_->UpgradesDone();
    ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
    ASSERT_TRUE(PumpUntil([&] { return logic_->UpgradesDone() > done && logic_->WorkerEnded(); }));
  }

  testsupport::TempDeviceRoot root_;
  DemoSettings settings_;
  std::unique_ptr<CDemoDialogLogic> logic_;
  CUpgradeWindow* window_ = nullptr;
  std::vector<SeenBox> boxes_;
  std::vector<int> answers_;
  std::mutex lock_;
  std::vector<int> positions_;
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

TEST_F(WindowTest, StartUpFillsTheWorkAreaAndShowsEngineAndBoldStatusFont) {
  Open();
  EXPECT_EQ(window_->GetTitle(), "Flashwright - QA71");
  EXPECT_EQ(window_->ControlText(IDC_SCANNER_NAME), L"Internal QA71");
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\demo.bin");
  const wxRect area = wxDisplay(window_).GetClientArea();
  EXPECT_EQ(window_->GetSize(), area.GetSize());
  const wxFont status = window_->Control(IDC_STATUS)->GetFont();
  EXPECT_EQ(status.GetFaceName(), "Arial");
  EXPECT_EQ(status.GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(status.GetPixelSize().GetHeight(), 15);
}

TEST_F(WindowTest, InteractiveUpgradeShowsProgressAndAsksForTheWarmBoot) {
  Open();
  answers_ = {wxID_OK, wxID_YES};
  bool sawBusy = false;
  bool sawUpgrading = false;
  bool exitRefused = true;
  ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
  ASSERT_TRUE(PumpUntil([&] {
    if (logic_->Upgrading()) {
      sawBusy = sawBusy || wxIsBusy();
      sawUpgrading = sawUpgrading || Status().rfind(L"Upgrading...\r\n\r\n", 0) == 0;
      // Exit while the flash runs: the button takes no click, and a command
      // that still arrives is dropped; the OK command never closes.
      exitRefused = exitRefused && !window_->Click(IDC_BUTTON_EXIT);
      window_->SendCommand(IDC_BUTTON_EXIT);
      window_->SendCommand(IDOK_COMMAND);
    }
    return logic_->UpgradesDone() == 1 && logic_->WorkerEnded();
  }));

  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0].text, kCautionText);
  EXPECT_EQ(boxes_[0].caption, "Flashwright");
  EXPECT_EQ(boxes_[0].style, wxOK | wxCANCEL | wxICON_EXCLAMATION);
  EXPECT_FALSE(boxes_[0].startEnabled);
  EXPECT_EQ(boxes_[1].text, "Warm boot to activate scanner?");
  EXPECT_EQ(boxes_[1].style, wxYES_NO | wxICON_INFORMATION | wxSTAY_ON_TOP);

  EXPECT_TRUE(sawBusy);
  EXPECT_FALSE(wxIsBusy());
  EXPECT_TRUE(sawUpgrading);
  EXPECT_TRUE(exitRefused);
  EXPECT_GT(logic_->CommandsDropped(), 0);
  EXPECT_TRUE(window_->IsShown());
  EXPECT_FALSE(window_->EndCode().has_value());

  const std::vector<int> positions = Positions();
  ASSERT_GE(positions.size(), 3u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << ::testing::PrintToString(positions);
  EXPECT_LT(positions.front(), 50);
  // The protocol's block counter is the index of the block being written,
  // so the last block shows as (total - 1) / total.
  EXPECT_GE(positions.back(), 90);
  EXPECT_EQ(static_cast<wxGauge*>(window_->Control(IDC_PROGRESS))->GetValue(), positions.back());
  EXPECT_EQ(Status(), L"Download successful.");
  for (int id : {IDC_BUTTON_START, IDC_BUTTON_EXIT, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) EXPECT_TRUE(Enabled(id)) << id;
  ASSERT_NE(logic_->LastEngine(), nullptr);
  EXPECT_EQ(logic_->LastEngine()->Violations().size(), 0u);
}

TEST_F(WindowTest, DecliningTheWarmBootEndsTheDialog) {
  Open();
  answers_ = {wxID_OK, wxID_NO};
  RunUpgrade();
  EXPECT_EQ(window_->EndCode(), 5);
  EXPECT_FALSE(window_->IsShown());
}

TEST_F(WindowTest, CancelledCautionBoxLeavesTheDialogAsItWas) {
  Open();
  answers_ = {wxID_CANCEL};
  ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
  ASSERT_TRUE(PumpUntil([&] { return boxes_.size() == 1 && logic_->WorkerEnded(); }));
  EXPECT_EQ(logic_->UpgradesDone(), 0);
  EXPECT_EQ(Status(), L"");
  for (int id : {IDC_BUTTON_START, IDC_BUTTON_EXIT, IDC_BUTTON_BROWSE, IDC_EDIT_FIRMWARE}) EXPECT_TRUE(Enabled(id)) << id;
}

TEST_F(WindowTest, FailedUpgradeShowsDownloadErrorAndTheDialogStaysUsable) {
  settings_.driver = root_.Host("My Documents/missing.drv");
  Open();
  answers_ = {wxID_OK};
  RunUpgrade();
  EXPECT_EQ(Status(), L"DOWNLOAD ERROR!");
  EXPECT_EQ(boxes_.size(), 1u);  // no warm-boot question
  EXPECT_TRUE(window_->IsShown());
  EXPECT_FALSE(wxIsBusy());
  // Usable: Start brings the caution box again.
  answers_ = {wxID_CANCEL};
  ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
  ASSERT_TRUE(PumpUntil([&] { return boxes_.size() == 2 && logic_->WorkerEnded(); }));
}

TEST_F(WindowTest, JoiningTheWorkerMidUpgradeServesItsViewCalls) {
  Open();
  answers_ = {wxID_OK, wxID_YES};
  ASSERT_TRUE(window_->Click(IDC_BUTTON_START));
  ASSERT_TRUE(PumpUntil([&] { return logic_->Upgrading(); }));
  window_->JoinWorker(logic_->Worker());  // must not wait forever for a queued call
  EXPECT_EQ(logic_->UpgradesDone(), 1);
  EXPECT_GE(window_->GetProgressPos(), 90);
}

TEST_F(WindowTest, SilentRunShowsNoBoxAndStartsByItself) {
  settings_.silent = true;
  Open();
  ASSERT_TRUE(PumpUntil([&] { return logic_->UpgradesDone() == 1 && logic_->WorkerEnded(); }));
  EXPECT_TRUE(boxes_.empty());
  // Exit does nothing in silent mode.
  ASSERT_TRUE(window_->Click(IDC_BUTTON_EXIT));
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(window_->IsShown());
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
  // The OK command (Enter) never closes the dialog.
  window_->SendCommand(IDOK_COMMAND);
  EXPECT_FALSE(window_->EndCode().has_value());

  answers_ = {wxID_YES};
  ASSERT_TRUE(window_->Click(IDC_BUTTON_EXIT));
  // The close request arrives later, as the cancel command.
  EXPECT_FALSE(window_->EndCode().has_value());
  ASSERT_TRUE(PumpUntil([&] { return window_->EndCode().has_value(); }));
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
  EXPECT_FALSE(window_->IsShown());
}

TEST_F(WindowTest, ExternalStatusMessageSetsTheStatusText) {
  Open();
  ASSERT_TRUE(window_->ListensForStatusMessages());
  std::string error;
  ASSERT_TRUE(PostStatusMessage(L"$Updating, please wait", &error)) << error;
  ASSERT_TRUE(PumpUntil([&] { return Status() == L"Updating, please wait"; })) << plat::Narrow(Status());
  // "%" is accepted and ignored; the tool sends the same message.
  ASSERT_TRUE(PostStatusMessage(L"%ignored", &error)) << error;
  const std::string tool = std::string(FLASHWRIGHT_BIN_DIR) + "/app/fwstatus '$From the tool'";
  ASSERT_EQ(std::system(tool.c_str()), 0);
  ASSERT_TRUE(PumpUntil([&] { return Status() == L"From the tool"; })) << plat::Narrow(Status());
}

TEST_F(WindowTest, BrowseOpensTheFileDialogInTheEditBoxFolderWithTheFirmwareFilter) {
  std::filesystem::create_directories(root_.Host("My Documents/old"));
  settings_.editText = L"\\My Documents\\old\\fw.bin";
  Open();
  window_->EnableControl(IDC_BUTTON_START, false);
  std::vector<std::pair<wxString, wxString>> dialogs;  // wildcard, folder
  std::optional<wxString> answer = wxString::FromUTF8(settings_.image);
  window_->SetFileDialogStandIn([&](wxFileDialog& dialog) {
    dialogs.emplace_back(dialog.GetWildcard(), dialog.GetDirectory());
    return answer;
  });
  ASSERT_TRUE(window_->Click(IDC_BUTTON_BROWSE));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Firmware (*.bin)|*.bin|Scanner firmware (*.raw)|*.raw|All Files (*.*)|*.*");
  EXPECT_EQ(dialogs[0].second, wxString::FromUTF8(root_.Host("My Documents/old")));
  // A file in the device root shows as the handheld writes it.
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\demo.bin");
  EXPECT_TRUE(Enabled(IDC_BUTTON_START));

  // Cancel changes nothing.
  answer.reset();
  window_->EnableControl(IDC_BUTTON_START, false);
  ASSERT_TRUE(window_->Click(IDC_BUTTON_BROWSE));
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].second, wxString::FromUTF8(root_.Host("My Documents")));
  EXPECT_EQ(window_->ControlText(IDC_EDIT_FIRMWARE), L"\\My Documents\\demo.bin");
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
  ASSERT_TRUE(PumpUntil([&] { return boxes_.size() == 1 && logic_->WorkerEnded(); }));
  EXPECT_EQ(boxes_[0].text, kCautionText);

  window_->Control(IDC_EDIT_FIRMWARE)->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return window_->Control(IDC_EDIT_FIRMWARE)->HasFocus(); }));
  input.Char(WXK_RETURN);
  ASSERT_TRUE(PumpUntil([&] { return logic_->OkCommands() == 1; }));
  EXPECT_FALSE(window_->EndCode().has_value());
  EXPECT_TRUE(window_->IsShown());

  input.Char(WXK_ESCAPE);
  ASSERT_TRUE(PumpUntil([&] { return window_->EndCode().has_value(); }));
  EXPECT_EQ(window_->EndCode(), IDCANCEL_COMMAND);
}

}  // namespace
