// The console front: the dialog's controls as lines, a progress bar, prompts
// for message boxes and the file dialog, commands read from the input.
#include "console_view.h"

#include <algorithm>
#include <cwchar>

#include "platform.h"
#include "quit_request.h"
#include "trace_log.h"

namespace {

// The bar's cells on a terminal wide enough: "[" cells "] " and "100%"
// take 7 columns more, and one column stays free so that the line never
// reaches the terminal's last column (where some terminals wrap).
constexpr int kBarWidth = 40;
constexpr int kBarFrameColumns = 8;

// A control text as one line: each run of line ends becomes one blank.
std::string OneLine(const std::wstring& text) {
  std::string line;
  bool gap = false;
  for (char c : plat::Narrow(text)) {
    if (c == '\r' || c == '\n') {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) line += ' ';
    gap = false;
    line += c;
  }
  return line;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

CConsoleView::CConsoleView(std::FILE* in, std::FILE* out, bool terminal) : m_in(in), m_out(out), m_terminal(terminal) {
  if (m_in != nullptr && !m_input.Open(m_in)) {
    TraceMsg(true, ZONE_WARNING, "CConsoleView - a quit cannot end a wait for input (error %u)\r\n",
             static_cast<unsigned>(plat::LastError()));
  }
}

std::optional<std::string> CConsoleView::ReadLine() {
  if (NobodyAnswers()) return std::nullopt;
  std::string line;
  switch (m_input.ReadLine(&line)) {
    case plat::ConsoleInput::ReadStatus::kLine:
      return line;
    case plat::ConsoleInput::ReadStatus::kEnd:
      m_inputEnded = true;
      return std::nullopt;
    case plat::ConsoleInput::ReadStatus::kInterrupted:
      break;
  }
  return std::nullopt;
}

bool CConsoleView::NobodyAnswers() const { return m_inputEnded || m_in == nullptr || QuitReason() != 0; }

void CConsoleView::ClearBar() {
  if (!m_barDrawn) return;
  std::fprintf(m_out, "\r%*s\r", m_barColumns, "");
  m_barDrawn = false;
}

void CConsoleView::DrawBar() {
  if (!m_terminal) return;
  const int span = std::max(1, m_progressHigh - m_progressLow);
  const int pos = std::clamp(m_progressPos - m_progressLow, 0, span);
  // The bar fits the terminal's width as it is now; a terminal too narrow
  // for any cells gets the percentage alone.
  const int columns = plat::ConsoleColumns(m_out);
  const int cells = columns > 0 ? std::clamp(columns - kBarFrameColumns, 0, kBarWidth) : kBarWidth;
  const int shown = !m_barDrawn ? 0 : columns > 0 ? std::min(m_barColumns, columns - 1) : m_barColumns;
  if (cells == 0) {
    m_barColumns = std::fprintf(m_out, "\r%3d%%", pos * 100 / span) - 1;
  } else {
    const int filled = pos * cells / span;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(cells - filled), '.');
    m_barColumns = std::fprintf(m_out, "\r[%s] %3d%%", bar.c_str(), pos * 100 / span) - 1;
  }
  if (!m_timeLeft.empty() && (columns <= 0 || m_barColumns + 2 + static_cast<int>(m_timeLeft.size()) < columns)) {
    m_barColumns += std::fprintf(m_out, "  %s", m_timeLeft.c_str());
  }
  // What a wider bar drawn before left on the line is blanked.
  if (shown > m_barColumns) {
    std::fprintf(m_out, "%*s", shown - m_barColumns, "");
    m_barColumns = shown;
  }
  std::fflush(m_out);
  m_barDrawn = true;
}

void CConsoleView::ShowStatusNote(const wchar_t* text) {
  if (text != nullptr && text[0] != L'\0') Line(OneLine(text));
}

void CConsoleView::Line(const std::string& text) {
  const bool bar = m_barDrawn;
  ClearBar();
  std::fprintf(m_out, "%s\n", text.c_str());
  if (bar) DrawBar();
  std::fflush(m_out);
}

void CConsoleView::SetControlText(int id, const wchar_t* text) {
  const std::wstring value = text != nullptr ? text : L"";
  const bool changed = m_texts[id] != value;
  m_texts[id] = value;
  if (id == IDC_TIME_LEFT) {
    // Shown after the bar's percentage; the bar is redrawn at its next step.
    m_timeLeft = OneLine(value);
    return;
  }
  if (!changed || value.empty()) return;
  switch (id) {
    case IDC_STATUS:
      Line(OneLine(value));
      break;
    case IDC_SCANNER_NAME:
      Line("Scanner: " + OneLine(value));
      break;
    case IDC_EDIT_FIRMWARE:
      Line("Firmware: " + OneLine(value));
      break;
    default:
      break;  // button texts
  }
}

void CConsoleView::GetControlText(int id, wchar_t* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  const std::wstring& text = m_texts[id];
  const size_t n = std::min(text.size(), capacity - 1);
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
}

void CConsoleView::EnableControl(int id, bool enabled) { m_enabled[id] = enabled; }

void CConsoleView::SetCaption(const wchar_t* text) { Line(OneLine(text != nullptr ? text : L"")); }

void CConsoleView::SetProgressRange(int low, int high) {
  m_progressLow = low;
  m_progressHigh = high;
}

void CConsoleView::SetProgressPos(int position) {
  m_progressPos = position;
  if (m_terminal) {
    DrawBar();
    return;
  }
  // Off a terminal: a line at every tenth of the range, and at its end.
  const int span = std::max(1, m_progressHigh - m_progressLow);
  const int percent = std::clamp((position - m_progressLow) * 100 / span, 0, 100);
  const int shown = percent / 10 * 10;
  if (shown == m_progressShown) return;
  m_progressShown = shown;
  Line("Progress: " + std::to_string(shown) + "%");
}

BoxAnswer CConsoleView::ShowMessageBox(const MessageBoxRequest& request) {
  const char* kind = request.icon == BoxIcon::kError     ? "Error"
                     : request.icon == BoxIcon::kWarning ? "Warning"
                                                         : "Note";
  Line(std::string("[") + plat::Narrow(request.caption) + "] " + kind + ": " + OneLine(request.text));
  if (request.buttons == BoxButtons::kOk) {
    return BoxAnswer::kOk;
  }
  const bool yesNo = request.buttons == BoxButtons::kYesNo;
  for (;;) {
    ClearBar();
    std::fprintf(m_out, "%s ", yesNo ? "Yes or No? [y/n]" : "OK or Cancel? [o/c]");
    std::fflush(m_out);
    const std::optional<std::string> line = ReadLine();
    if (!line) {
      // Nobody answers: the answer that goes no further, shown as typed.
      std::fprintf(m_out, "%s\n", yesNo ? "n" : "c");
      std::fflush(m_out);
      return SafeBoxAnswer(request.buttons);
    }
    const std::string answer = Trimmed(*line);
    const char c = answer.empty() ? '\0' : static_cast<char>(answer[0] | 0x20);
    if (yesNo && c == 'y') return BoxAnswer::kYes;
    if (yesNo && c == 'n') return BoxAnswer::kNo;
    if (!yesNo && c == 'o') return BoxAnswer::kOk;
    if (!yesNo && c == 'c') return BoxAnswer::kCancel;
  }
}

bool CConsoleView::ShowOpenFileDialog(const OpenFileRequest& request, wchar_t* out, size_t capacity) {
  ClearBar();
  std::fprintf(m_out, "Firmware file (in %s; an empty line cancels): ",
               request.initialFolder[0] != L'\0' ? plat::Narrow(request.initialFolder).c_str() : "the default folder");
  std::fflush(m_out);
  const std::optional<std::string> line = ReadLine();
  if (!line) std::fprintf(m_out, "\n");
  if (!line || Trimmed(*line).empty()) return false;
  const std::wstring path = plat::Widen(Trimmed(*line));
  const size_t n = std::min(path.size(), capacity - 1);
  std::wmemcpy(out, path.data(), n);
  out[n] = L'\0';
  return true;
}

void CConsoleView::EndDialog(int code) {
  if (!m_endCode) m_endCode = code;
}

bool CConsoleView::Dispatch(CDialogCommands& commands, int id, int code) {
  const bool handled = commands.OnCommand(id, code);
  // Default processing: the cancel command ends the dialog; others do nothing.
  if (!handled && id == IDCANCEL_COMMAND) EndDialog(IDCANCEL_COMMAND);
  return handled;
}

void CConsoleView::Click(CDialogCommands& commands, int id, const char* name) {
  // A person cannot press a disabled button.
  auto it = m_enabled.find(id);
  if (it != m_enabled.end() && !it->second) {
    Line(std::string(name) + " is not available now");
    return;
  }
  Dispatch(commands, id, BN_CLICKED_CODE);
}

int CConsoleView::RunModal(CDialogCommands& commands, std::thread& worker) {
  // A quit request ends a wait for input; the loop below then tells the
  // logic, which closes the dialog.
  const CQuitWaker waker([this] { m_input.Interrupt(); });
  commands.OnInitDialog(*this);
  bool helpShown = false;
  bool quitTold = false;
  for (;;) {
    if (worker.joinable()) m_queue.JoinServing(worker);
    if (m_endCode) break;
    if (!m_pending.empty()) {
      const int id = m_pending.front();
      m_pending.pop_front();
      Dispatch(commands, id, BN_CLICKED_CODE);
      continue;
    }
    if (!quitTold && QuitReason() != 0) {
      quitTold = true;
      commands.OnQuitRequested();
      continue;
    }
    if (!helpShown) {
      Line("Commands: s Start, e Exit, b browse for the firmware, f PATH firmware path, q close");
      helpShown = true;
    }
    std::optional<std::string> line;
    if (!NobodyAnswers()) {
      ClearBar();
      std::fprintf(m_out, "> ");
      std::fflush(m_out);
      line = ReadLine();
      if (!line) std::fprintf(m_out, "\n");
    }
    if (!line) {
      // The end of the input (or a quit the logic did not close on): the
      // window's close request.
      Dispatch(commands, IDCANCEL_COMMAND, BN_CLICKED_CODE);
      // A dialog that refuses to close at the end of input would wait forever.
      if (!m_endCode && !worker.joinable()) EndDialog(IDCANCEL_COMMAND);
      continue;
    }
    const std::string command = Trimmed(*line);
    if (command.empty()) continue;
    switch (command[0]) {
      case 's':
        Click(commands, IDC_BUTTON_START, "Start");
        break;
      case 'e':
        Click(commands, IDC_BUTTON_EXIT, "Exit");
        break;
      case 'b':
        Click(commands, IDC_BUTTON_BROWSE, "Browse");
        break;
      case 'f': {
        const std::wstring path = plat::Widen(Trimmed(command.substr(1)));
        if (m_enabled.count(IDC_EDIT_FIRMWARE) == 0 || m_enabled[IDC_EDIT_FIRMWARE]) {
          SetControlText(IDC_EDIT_FIRMWARE, path.c_str());
          Dispatch(commands, IDC_EDIT_FIRMWARE, EN_CHANGE_CODE);
        }
        break;
      }
      case 'q':
        Dispatch(commands, IDCANCEL_COMMAND, BN_CLICKED_CODE);
        break;
      default:
        Line("Commands: s Start, e Exit, b browse for the firmware, f PATH firmware path, q close");
        break;
    }
  }
  if (worker.joinable()) m_queue.JoinServing(worker);
  ClearBar();
  std::fflush(m_out);
  return *m_endCode;
}
