// A recording view for the program's logic: keeps control texts, enabled
// states and the progress bar, answers message boxes and file dialogs from a
// script, and records every call (with the thread it came on) in order.
#pragma once

#include <gtest/gtest.h>

#include <cwchar>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "upgrade_view.h"

class FakeView : public CUpgradeView {
 public:
  struct Box {
    std::string text;
    std::string caption;
    BoxIcon icon;
    BoxButtons buttons;
    bool foregroundTopmost;
  };
  struct FileDialog {
    std::string filter;
    std::string initialFolder;
    std::string defaultExtension;
    std::string initialName;
  };

  // The thread that creates the view is its view thread.
  FakeView() = default;

  // What the calls did, one line each: "enable 1000 0", "text 1002 \\x.bin",
  // "box Must exit", "file", "repaint", "busy on" ...
  std::vector<std::string> calls;
  // Set when a call other than RunOnViewThread came on another thread.
  bool offThreadCall = false;

  std::map<int, std::wstring> texts;
  std::map<int, bool> enabled;
  std::wstring caption;
  int progressLow = 0, progressHigh = 100, progressStep = 10, progressPos = 0;
  bool busy = false;
  std::optional<int> endCode;
  bool closeRequested = false;

  // Scripted answers, taken in order; a box with no scripted answer gets
  // kOk or kYes, a file dialog with none is cancelled.
  std::deque<BoxAnswer> boxAnswers;
  std::deque<std::optional<std::wstring>> fileAnswers;  // nullopt: Cancel
  std::vector<Box> boxes;
  std::vector<FileDialog> fileDialogs;

  CViewWorkQueue queue;

  bool Enabled(int id) const {
    auto it = enabled.find(id);
    return it == enabled.end() || it->second;
  }

  void RunOnViewThread(const std::function<void()>& work) override { queue.Run(work); }

  void SetControlText(int id, const wchar_t* text) override {
    Note("text " + std::to_string(id) + " " + plat::Narrow(text));
    texts[id] = text;
  }
  void GetControlText(int id, wchar_t* out, size_t capacity) override {
    Note("get " + std::to_string(id));
    const std::wstring& text = texts[id];
    size_t n = 0;
    for (; n + 1 < capacity && n < text.size(); ++n) out[n] = text[n];
    out[n] = L'\0';
  }
  void EnableControl(int id, bool on) override {
    Note("enable " + std::to_string(id) + (on ? " 1" : " 0"));
    enabled[id] = on;
  }
  void SetCaption(const wchar_t* text) override {
    Note("caption " + plat::Narrow(text));
    caption = text;
  }
  void SetControlFont(int id, const FontRequest& font) override {
    Note("font " + std::to_string(id) + " " + plat::Narrow(font.face) + " " + std::to_string(font.height) + " " +
         std::to_string(font.weight));
  }
  void Repaint() override { Note("repaint"); }
  void SetProgressRange(int low, int high) override {
    Note("range " + std::to_string(low) + " " + std::to_string(high));
    progressLow = low;
    progressHigh = high;
  }
  void SetProgressStep(int step) override {
    Note("step " + std::to_string(step));
    progressStep = step;
  }
  void SetProgressPos(int position) override {
    Note("pos " + std::to_string(position));
    progressPos = position;
  }
  int GetProgressPos() override { return progressPos; }
  BoxAnswer ShowMessageBox(const MessageBoxRequest& r) override {
    Note("box " + plat::Narrow(r.text));
    boxes.push_back({plat::Narrow(r.text), plat::Narrow(r.caption), r.icon, r.buttons, r.foregroundTopmost});
    if (boxAnswers.empty()) return r.buttons == BoxButtons::kYesNo ? BoxAnswer::kYes : BoxAnswer::kOk;
    BoxAnswer answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
  }
  bool ShowOpenFileDialog(const OpenFileRequest& r, wchar_t* out, size_t capacity) override {
    Note("file " + plat::Narrow(r.initialFolder));
    fileDialogs.push_back(
        {plat::Narrow(r.filter), plat::Narrow(r.initialFolder), plat::Narrow(r.defaultExtension),
         plat::Narrow(r.initialName)});
    if (fileAnswers.empty() || !fileAnswers.front()) {
      if (!fileAnswers.empty()) fileAnswers.pop_front();
      return false;
    }
    const std::wstring answer = *fileAnswers.front();
    fileAnswers.pop_front();
    size_t n = 0;
    for (; n + 1 < capacity && n < answer.size(); ++n) out[n] = answer[n];
    out[n] = L'\0';
    return true;
  }
  void BeginBusy() override {
    Note("busy on");
    busy = true;
  }
  void EndBusy() override {
    Note("busy off");
    busy = false;
  }
  void EndDialog(int code) override {
    Note("end " + std::to_string(code));
    endCode = code;
  }
  void RequestClose() override {
    Note("close");
    closeRequested = true;
  }

 private:
  void Note(std::string line) {
    if (!queue.OnOwnerThread()) offThreadCall = true;
    calls.push_back(std::move(line));
  }
};
