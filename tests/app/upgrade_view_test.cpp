// Browsing for the firmware file through the view, and a worker's view calls
// carried out on the view's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

#include "fake_view.h"
#include "run_options.h"
#include "test_support.h"
#include "trace_log.h"

namespace {

using testsupport::WriteHostFile;

class BrowseTest : public ::testing::Test {
 protected:
  // Closes any trace log left open by an earlier test, then puts a real fw.bin under the temporary
  // device root so the existence check can pass. The edit box is seeded with a path one folder
  // deeper, so the dialog's starting folder can be told apart from the chosen file's folder.
  void SetUp() override {
    CloseTraceLog();
    WriteHostFile(root_.Host("My Documents/fw.bin"), "image");
    view_.texts[IDC_EDIT_FIRMWARE] = L"\\My Documents\\old\\fw.bin";
  }
  // Closing the log again keeps this test's trace from leaking into the next one.
  void TearDown() override { CloseTraceLog(); }

  testsupport::TempDeviceRoot root_;
  // Collects debug output so tests can check the trace lines browsing writes.
  testsupport::DebugCapture debug_;
  FakeView view_;
  CRunOptions options_;
};

TEST_F(BrowseTest, ChosenFileThatExistsBecomesTheScannerImage) {
  // Start is disabled beforehand, so the later check shows that browsing turns it back on.
  view_.enabled[IDC_BUTTON_START] = false;
  view_.fileAnswers.push_back(L"\\My Documents\\fw.bin");
  OnButtonBrowse(view_, options_);

  ASSERT_EQ(view_.fileDialogs.size(), 1u);
  const FakeView::FileDialog& dialog = view_.fileDialogs[0];
  // The starting folder is the edit text up to and including its last backslash; the file name
  // "fw.bin" is dropped.
  EXPECT_EQ(dialog.initialFolder, "\\My Documents\\old\\");
  EXPECT_EQ(dialog.filter, "Firmware (*.bin)|*.bin|Scanner firmware (*.raw)|*.raw|All Files (*.*)|*.*||");
  EXPECT_EQ(dialog.defaultExtension, "");
  EXPECT_EQ(dialog.initialName, "");
  EXPECT_STREQ(options_.scannerImage, L"\\My Documents\\fw.bin");
  EXPECT_EQ(view_.texts[IDC_EDIT_FIRMWARE], L"\\My Documents\\fw.bin");
  EXPECT_TRUE(view_.Enabled(IDC_BUTTON_START));
  // Order matters here: the edit is read before the dialog opens, and the view is repainted before
  // each change to the edit text and to the Start button.
  const std::vector<std::string> expected = {
      "get 1002", "file \\My Documents\\old\\", "repaint", "text 1002 \\My Documents\\fw.bin",
      "enable 1000 1", "repaint", "enable 1000 1"};
  EXPECT_EQ(view_.calls, expected) << ::testing::PrintToString(view_.calls);
}

// Text with no backslash is passed through whole, a file at the root keeps just "\\", and a
// trailing backslash keeps the whole text.
TEST_F(BrowseTest, EditBoxFolderDecidesWhereTheDialogOpens) {
  struct Case {
    const wchar_t* edit;
    const char* folder;
  } cases[] = {
      {L"", ""},  // the dialog's default folder
      {L"fw.bin", "fw.bin"},
      {L"\\fw.bin", "\\"},
      {L"\\My Documents\\", "\\My Documents\\"},
  };
  for (const Case& c : cases) {
    // A fresh view per case keeps the dialog records from piling up, so index 0 is always this
    // case's dialog.
    FakeView view;
    view.texts[IDC_EDIT_FIRMWARE] = c.edit;
    OnButtonBrowse(view, options_);
    ASSERT_EQ(view.fileDialogs.size(), 1u);
    EXPECT_EQ(view.fileDialogs[0].initialFolder, c.folder) << plat::Narrow(c.edit);
  }
}

TEST_F(BrowseTest, LongEditTextIsReadCutToAPath) {
  view_.texts[IDC_EDIT_FIRMWARE] = std::wstring(400, L'd');
  OnButtonBrowse(view_, options_);
  ASSERT_EQ(view_.fileDialogs.size(), 1u);
  // Only 259 of the 400 characters are read back from the edit box, and with no backslash in them
  // the whole cut text becomes the folder.
  EXPECT_EQ(view_.fileDialogs[0].initialFolder, std::string(259, 'd'));
}

TEST_F(BrowseTest, CancelEmptyChoiceAndMissingFileLeaveTheImageAlone) {
  wcscpy(options_.scannerImage, L"\\kept.bin");
  struct Case {
    const char* name;
    std::optional<std::wstring> answer;
    UpgradeResult result;
    bool startEnabled;
    const char* trace;
  } cases[] = {
      {"cancel", std::nullopt, kResultNotImpl, true, "Operation cancelled\r\n"},
      {"empty", std::wstring(), kResultFail, false, "Please select or cancel operation\r\n"},
      {"missing", std::wstring(L"\\My Documents\\gone.bin"), kResultOk, true,
       "\\My Documents\\gone.bin not found\r\n"},
  };
  for (const Case& c : cases) {
    FakeView view;
    view.texts[IDC_EDIT_FIRMWARE] = L"\\x\\y.bin";
    view.fileAnswers.push_back(c.answer);
    // Clearing first means Contains can only match the trace written by this case.
    debug_.Clear();
    OnButtonBrowse(view, options_);
    EXPECT_STREQ(options_.scannerImage, L"\\kept.bin") << c.name;
    EXPECT_EQ(view.Enabled(IDC_BUTTON_START), c.startEnabled) << c.name;
    EXPECT_TRUE(debug_.Contains(c.trace)) << c.name << "\n" << debug_.Text();

    // Calling BrowseForFile directly, with an empty starting path, shows the out buffer is
    // overwritten only when the result is kResultOk.
    FakeView direct;
    direct.fileAnswers.push_back(c.answer);
    wchar_t out[kPathChars];
    wcscpy(out, L"\\untouched");
    EXPECT_EQ(BrowseForFile(direct, IDC_EDIT_FIRMWARE, L"", out, kFirmwareFileFilter), c.result) << c.name;
    EXPECT_STREQ(out, c.result == kResultOk ? c.answer->c_str() : L"\\untouched") << c.name;
  }
}

// Every view call of a worker runs on the view's thread, and the worker
// waits for it: it sees the results (texts, answers) the view gave.
TEST(UpgradeViewConcurrencyTest, WorkerCallsRunOnTheViewThreadAndWait) {
  FakeView view;
  view.texts[IDC_EDIT_FIRMWARE] = L"\\My Documents\\fw.bin";
  view.boxAnswers.push_back(BoxAnswer::kCancel);
  std::atomic<bool> finished{false};
  std::wstring seenText;
  BoxAnswer seenAnswer = BoxAnswer::kOk;
  int seenPos = -1;

  std::thread worker([&] {
    CWorkerView onView(view);
    onView.EnableControl(IDC_BUTTON_EXIT, false);
    wchar_t text[kPathChars];
    onView.GetControlText(IDC_EDIT_FIRMWARE, text, kPathChars);
    seenText = text;
    MessageBoxRequest box;
    box.text = L"This upgrade can take several minutes.";
    box.icon = BoxIcon::kWarning;
    box.buttons = BoxButtons::kOkCancel;
    seenAnswer = onView.ShowMessageBox(box);
    for (int pos = 0; pos <= 100; pos += 25) onView.SetProgressPos(pos);
    seenPos = onView.GetProgressPos();
    onView.BeginBusy();
    onView.SetControlText(IDC_STATUS, L"Download successful.");
    onView.EndBusy();
    onView.SetControlFont(IDC_STATUS, FontRequest{});
    onView.RequestClose();
    // Wake is needed because no further call will be posted after RequestClose, so without it
    // PumpUntil would not look at the flag again.
    finished = true;
    view.queue.Wake();
  });
  // This thread acts as the view's thread, carrying out the worker's queued calls until the worker
  // reports it is done.
  view.queue.PumpUntil([&] { return finished.load(); });
  worker.join();

  EXPECT_FALSE(view.offThreadCall) << "a view call ran on the worker";
  EXPECT_EQ(seenText, L"\\My Documents\\fw.bin");
  EXPECT_EQ(seenAnswer, BoxAnswer::kCancel);
  EXPECT_EQ(seenPos, 100);
  EXPECT_FALSE(view.Enabled(IDC_BUTTON_EXIT));
  EXPECT_EQ(view.texts[IDC_STATUS], L"Download successful.");
  EXPECT_TRUE(view.closeRequested);
  ASSERT_EQ(view.boxes.size(), 1u);
  // The request above set no caption, yet the box that was shown carries one.
  EXPECT_EQ(view.boxes[0].caption, "Flashwright");
  const std::vector<std::string> expected = {"enable 1001 0", "get 1002", "box This upgrade can take several minutes.",
                                             "pos 0", "pos 25", "pos 50", "pos 75", "pos 100", "busy on",
                                             "text 1005 Download successful.", "busy off",
                                             "font 1005 Arial 15 700", "close"};
  EXPECT_EQ(view.calls, expected) << ::testing::PrintToString(view.calls);
}

// A CWorkerView used on the view's own thread calls the view directly, with no pumping needed for
// the change to show.
TEST(UpgradeViewConcurrencyTest, CallsOnTheViewThreadRunAtOnce) {
  FakeView view;
  CWorkerView onView(view);
  onView.EnableControl(IDC_BUTTON_START, false);
  EXPECT_FALSE(view.Enabled(IDC_BUTTON_START));
  EXPECT_FALSE(view.offThreadCall);
}

// A front whose thread sleeps in a toolkit's loop is told after each post,
// and joining a worker serves the calls it still makes.
TEST(UpgradeViewConcurrencyTest, PostedHandlerAndJoinServingCarryOutAWorkersLastCalls) {
  FakeView view;
  std::atomic<int> posted{0};
  view.queue.SetPostedHandler([&] { ++posted; });
  std::thread worker([&] {
    CWorkerView onView(view);
    for (int pos = 0; pos <= 100; pos += 50) onView.SetProgressPos(pos);
  });
  view.queue.JoinServing(worker);  // would wait forever if it only joined
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(view.progressPos, 100);
  // Three SetProgressPos calls (0, 50 and 100) mean three posts, and the handler counts each one.
  EXPECT_EQ(posted.load(), 3);
  EXPECT_FALSE(view.offThreadCall);
  // A default-constructed thread is not joinable.
  std::thread never;
  view.queue.JoinServing(never);  // nothing to join: returns at once
}

}  // namespace
