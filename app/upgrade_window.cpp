// The Flashwright dialog on wxWidgets: resource 102's controls, the view
// calls, the native message boxes and file dialog, and the routing of every
// command to the dialog's logic.
#include "upgrade_window.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/generic/msgdlgg.h>
#include <wx/textctrl.h>
// After the native label, which the generic one builds on.
#include <wx/generic/stattextg.h>
#include <wx/thread.h>
#include <wx/log.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform.h"
#include "quit_request.h"
#include "trace_log.h"

const DialogItem kDialog102Items[] = {
    {IDC_BUTTON_START, DialogItemKind::kButton, L"Start", 7, 59, 56, 17, 0},
    {IDC_BUTTON_EXIT, DialogItemKind::kButton, L"Exit", 69, 59, 55, 17, 0},
    // A single-line entry scrolls its text sideways as the caret moves.
    {IDC_EDIT_FIRMWARE, DialogItemKind::kEdit, L"", 7, 41, 92, 13, wxBORDER_SUNKEN},
    {IDC_BUTTON_BROWSE, DialogItemKind::kButton, L"...", 104, 41, 20, 14, wxBU_EXACTFIT},
    {wxID_STATIC, DialogItemKind::kLabel, L"Scanner:", 8, 16, 29, 10, 0},
    // The static edge: a thin sunken frame.
    {IDC_SCANNER_NAME, DialogItemKind::kFramedText, L"", 43, 15, 81, 12, wxBORDER_SUNKEN},
    {IDC_STATUS, DialogItemKind::kFramedText, L"", 7, 79, 117, 35, wxBORDER_SIMPLE},
    {wxID_STATIC, DialogItemKind::kLabel, L"Firmware:", 8, 31, 32, 8, 0},
    {IDC_PROGRESS, DialogItemKind::kProgress, L"", 7, 116, 117, 13, wxGA_HORIZONTAL | wxGA_SMOOTH},
    // Not the system's: the write's time left, below the bar.
    {IDC_TIME_LEFT, DialogItemKind::kFramedText, L"", 7, 131, 117, 9, 0},
};
const size_t kDialog102ItemCount = sizeof(kDialog102Items) / sizeof(kDialog102Items[0]);

namespace {

// The static controls show "\r\n" as one line break.
wxString DisplayText(const std::wstring& text) {
  wxString shown(text);
  shown.Replace("\r\n", "\n");
  return shown;
}

// The file dialog's wildcard from a filter "description|pattern|...||".
wxString Wildcard(const wchar_t* filter) {
  wxString wildcard(filter);
  while (wildcard.EndsWith("|")) wildcard.RemoveLast();
  return wildcard;
}

// The host folder the file dialog starts in, for a device path (or a host
// path) of a folder or, when the edit box held no backslash, of a file.
wxString HostFolder(const wchar_t* folder) {
  if (folder == nullptr || folder[0] == L'\0') return wxString();
  std::filesystem::path host = plat::HostPath(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(host, ec)) host = host.parent_path();
  return wxString::FromUTF8(host.string());
}

// A chosen host path as the handheld writes it when it lies in the device
// root ("\My Documents\fw.bin"); any other path stays a host path.
std::wstring DevicePathFor(const wxString& chosen) {
  const std::string host = chosen.ToStdString(wxConvUTF8);
  const std::string root = plat::DeviceRoot() + "/";
  if (host.compare(0, root.size(), root) != 0) return plat::Widen(host);
  std::string device = "\\" + host.substr(root.size());
  std::replace(device.begin(), device.end(), '/', '\\');
  return plat::Widen(device);
}

// The button of a message box that goes no further: what a quit request
// answers it with.
int SafeButton(BoxButtons buttons) {
  switch (SafeBoxAnswer(buttons)) {
    case BoxAnswer::kNo: return wxID_NO;
    case BoxAnswer::kCancel: return wxID_CANCEL;
    default: return wxID_OK;
  }
}

// The caption bar a window manager puts above a box, where the toolkit cannot
// tell its height before the box shows.
constexpr int kCaptionAllowance = 24;
// What a box takes across beside its text: the icon, the borders around
// and between them, and the window's frame.
constexpr int kBoxColumnsBesideText = 100;
// The smallest font a box's text is shrunk to on a small screen.
constexpr double kSmallestBoxPoints = 6.0;

// Text wrapped at blanks into lines of at most width pixels in font; a word
// wider than that stands on a line of its own. Line ends stay.
wxString WrapText(const wxString& text, const wxFont& font, int width) {
  wxScreenDC dc;
  dc.SetFont(font);
  wxString wrapped;
  const wxArrayString paragraphs = wxSplit(text, '\n', '\0');
  for (size_t p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) wrapped += '\n';
    wxString line;
    for (const wxString& word : wxSplit(paragraphs[p], ' ', '\0')) {
      const wxString longer = line.empty() ? word : line + ' ' + word;
      if (!line.empty() && dc.GetTextExtent(longer).GetWidth() > width) {
        wrapped += line + '\n';
        line = word;
      } else {
        line = longer;
      }
    }
    wrapped += line;
  }
  return wrapped;
}

// Whether the box, with a caption bar above it, lies within the area: the
// size its controls need, not its size (the toolkit limits a window to the
// screen however much it needs).
bool BoxFits(const wxDialog& box, const wxRect& area) {
  const wxSize size = box.GetSizer() != nullptr ? box.ClientToWindowSize(box.GetSizer()->GetMinSize()) : box.GetSize();
  int caption = wxSystemSettings::GetMetric(wxSYS_CAPTION_Y, &box);
  if (caption <= 0) caption = kCaptionAllowance;
  return size.GetWidth() <= area.GetWidth() && size.GetHeight() + caption <= area.GetHeight();
}

// Makes a message box, its controls made, show its whole text within the
// screen's work area: a box still too tall (the caution text on a
// handheld's 240 x 320) gets a smaller font until it fits. Then it is
// centred within the area.
void FitBoxToScreen(wxDialog& box) {
  const wxRect area = wxDisplay(&box).GetClientArea();
  wxFont font = box.GetFont();
  while (!BoxFits(box, area) && font.GetFractionalPointSize() > kSmallestBoxPoints) {
    font.SetFractionalPointSize(font.GetFractionalPointSize() - 1);
    box.SetFont(font);
    for (wxWindow* child : box.GetChildren()) {
      child->SetFont(font);
      // A line of text needs what its words take in the new font.
      if (auto* line = dynamic_cast<wxStaticText*>(child)) line->SetMinSize(line->GetTextExtent(line->GetLabelText()));
    }
    if (wxSizer* sizer = box.GetSizer()) sizer->SetSizeHints(&box);
    box.Fit();
  }
  box.CentreOnScreen();
  wxPoint position = box.GetPosition();
  const wxSize size = box.GetSize();
  position.x = std::clamp(position.x, area.GetLeft(), std::max(area.GetLeft(), area.GetRight() + 1 - size.GetWidth()));
  position.y = std::clamp(position.y, area.GetTop(), std::max(area.GetTop(), area.GetBottom() + 1 - size.GetHeight()));
  box.Move(position);
}

// The toolkit's message box, laid out for a small screen as for a large
// one: the text beside the icon and the buttons in a row (the toolkit's own
// small-screen layout stacks icon, text and buttons, and the caution text
// then runs off a 240 x 320 screen), the text's lines wrapped to the room
// beside the icon. GetMessage keeps the text as given until it shows.
class CMessageBox final : public wxGenericMessageDialog {
 public:
  using wxGenericMessageDialog::wxGenericMessageDialog;

  int ShowModal() override {
    const wxRect area = wxDisplay(this).GetClientArea();
    wxString text = GetMessage();
    text.Replace("\r\n", "\n");
    SetMessage(WrapText(text, wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT),
                        std::max(area.GetWidth() - kBoxColumnsBesideText, 1)));
    const wxSystemScreenType screen = wxSystemSettings::GetScreenType();
    if (screen < wxSYS_SCREEN_SMALL) wxSystemSettings::SetScreenType(wxSYS_SCREEN_SMALL);
    const int answer = wxGenericMessageDialog::ShowModal();
    wxSystemSettings::SetScreenType(screen);
    return answer;
  }
};

void CopyCut(wchar_t* out, size_t capacity, const std::wstring& text) {
  if (out == nullptr || capacity == 0) return;
  const size_t n = std::min(capacity - 1, text.size());
  std::copy_n(text.data(), n, out);
  out[n] = L'\0';
}

}  // namespace

bool StartWindowToolkit(const char* program, wxApp* app, std::string* error) {
  wxApp::SetInstance(app != nullptr ? app : new wxApp);
  int argc = 1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  bool started = false;
  {
    // The toolkit's own complaint is replaced by ours.
    wxLogNull quiet;
    started = wxEntryStart(argc, argv);
  }
  if (!started) {
    const char* display = std::getenv("DISPLAY");
    const std::string reason = std::string("cannot open the display ") +
                               (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)");
    if (error != nullptr) {
      *error = reason;
    } else {
      std::fprintf(stderr, "%s: %s; scripts/with-xvfb.sh gives one\n", program, reason.c_str());
    }
    return false;
  }
  wxTheApp->CallOnInit();
  return true;
}

void StopWindowToolkit() { wxEntryCleanup(); }

CUpgradeWindow::CUpgradeWindow(CDialogCommands& commands) : m_commands(commands) {
  // The caption, a system menu with a close box, no minimise or maximise box.
  Create(nullptr, wxID_ANY, wxString(kAppTitle), wxDefaultPosition, wxDefaultSize,
         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL);
  // Dialog units are taken from the dialog's font, so set it first.
  SetFont(wxFontInfo(kDialogFontPoints).FaceName(kDialogFontFace));
  SetClientSize(ConvertDialogToPixels(wxSize(kDialog102Width, kDialog102Height)));
  CreateControls();
  m_queue.SetPostedHandler([this] { CallAfter([this] { m_queue.Pump(); }); });
  Bind(wxEVT_CLOSE_WINDOW, &CUpgradeWindow::OnClose, this);
  Bind(wxEVT_CHAR_HOOK, &CUpgradeWindow::OnCharHook, this);
  // A window manager may give the window another size than asked for.
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    FitControlsToWidth();
    event.Skip();
  });
}

CUpgradeWindow::~CUpgradeWindow() {
  // No message or quit request is handed to a window that is going away.
  m_quitWaker.reset();
  m_listener.Stop();
  if (m_busy) wxEndBusyCursor();
}

bool CUpgradeWindow::Destroy() {
  // The toolkit deletes the window later; a quit request that arrives
  // meanwhile finds no waker, and OnQuit events already queued do nothing.
  m_quitWaker.reset();
  return wxDialog::Destroy();
}

void CUpgradeWindow::CreateControls() {
  for (size_t i = 0; i < kDialog102ItemCount; ++i) {
    const DialogItem& item = kDialog102Items[i];
    const wxPoint position = ConvertDialogToPixels(wxPoint(item.x, item.y));
    const wxSize size = ConvertDialogToPixels(wxSize(item.width, item.height));
    const wxString text(item.text);
    wxWindow* control = nullptr;
    switch (item.kind) {
      case DialogItemKind::kButton:
        control = new wxButton(this, item.id, text, position, size, item.style);
        Bind(wxEVT_BUTTON, [this, id = item.id](wxCommandEvent&) { Command(id, BN_CLICKED_CODE); }, item.id);
        m_texts[item.id] = item.text;
        break;
      case DialogItemKind::kEdit:
        control = new wxTextCtrl(this, item.id, text, position, size, item.style);
        Bind(wxEVT_TEXT, [this, id = item.id](wxCommandEvent&) { Command(id, EN_CHANGE_CODE); }, item.id);
        break;
      case DialogItemKind::kLabel:
        control = new wxStaticText(this, item.id, text, position, size, item.style | wxST_NO_AUTORESIZE);
        break;
      case DialogItemKind::kFramedText:
        // The generic control draws its own frame, which the native label
        // of this toolkit does not.
        control = new wxGenericStaticText(this, item.id, text, position, size, item.style | wxST_NO_AUTORESIZE);
        m_texts[item.id] = item.text;
        break;
      case DialogItemKind::kProgress:
        control = new wxGauge(this, item.id, m_progressHigh - m_progressLow, position, size, item.style);
        break;
    }
    m_itemControls.push_back(control);
  }
}

void CUpgradeWindow::FitControlsToWidth() {
  // Resource 102 is 131 dialog units wide, 262 pixels in Arial 10: wider
  // than the handheld's 240-pixel screen. On a narrower client area every
  // control keeps its row and gets its place and width in proportion, so
  // that none is cut at the right edge; the two labels keep their width
  // (they end well before the controls beside them).
  const int designed = ConvertDialogToPixels(wxSize(kDialog102Width, 0)).GetWidth();
  int available = GetClientSize().GetWidth();
  if (designed <= 0 || available <= 0) return;
  available = std::min(available, designed);
  for (size_t i = 0; i < kDialog102ItemCount && i < m_itemControls.size(); ++i) {
    const DialogItem& item = kDialog102Items[i];
    wxPoint position = ConvertDialogToPixels(wxPoint(item.x, item.y));
    wxSize size = ConvertDialogToPixels(wxSize(item.width, item.height));
    position.x = position.x * available / designed;
    if (item.kind != DialogItemKind::kLabel) size.SetWidth(size.GetWidth() * available / designed);
    m_itemControls[i]->SetSize(wxRect(position, size));
  }
  ShowStaticText(IDC_SCANNER_NAME);
  ShowStaticText(IDC_STATUS);
}

void CUpgradeWindow::StartUp() {
  // The whole work area, centred on the screen.
  const wxRect area = wxDisplay(this).GetClientArea();
  SetSize(0, 0, area.GetRight() + 1, area.GetBottom() + 1);
  CentreOnScreen();
  std::string error;
  if (!m_listener.Start(
          [this](const std::wstring& text) {
            // From the listener's thread: queued, not waited for.
            CallAfter([this, text] { m_commands.OnCopyData(text.c_str()); });
          },
          &error)) {
    TraceMsg(false, ZONE_WARNING, "CUpgradeWindow - no external status messages: %s\r\n", error.c_str());
  }
  // From the signal watcher's thread: it must not wait and must not touch
  // a control, so the window is only told on its own thread (at once when
  // the quit was requested before).
  m_quitWaker = std::make_unique<CQuitWaker>([this] { CallAfter([this] { OnQuit(); }); });
  m_commands.OnInitDialog(*this);
}

void CUpgradeWindow::OnQuit() {
  // Nothing for a window that is going away or a dialog that has ended.
  if (m_quitWaker == nullptr || m_endCode) return;
  // A box or the file dialog that waits on a person gets the answer that
  // goes no further; its caller carries on once this event is done.
  if (m_openModal != nullptr && m_openModal->IsModal()) m_openModal->EndModal(m_openModalSafeAnswer);
  m_commands.OnQuitRequested();
}

void CUpgradeWindow::WhileOpen(wxDialog& dialog, int safeAnswer, const std::function<void()>& show) {
  wxDialog* const outer = m_openModal;
  const int outerAnswer = m_openModalSafeAnswer;
  m_openModal = &dialog;
  m_openModalSafeAnswer = safeAnswer;
  show();
  m_openModal = outer;
  m_openModalSafeAnswer = outerAnswer;
}

int CUpgradeWindow::RunModal() {
  StartUp();
  if (m_endCode) return *m_endCode;  // ended during start-up
  ShowModal();
  return m_endCode.value_or(IDCANCEL_COMMAND);
}

void CUpgradeWindow::ShowModeless() {
  StartUp();
  if (!m_endCode) Show();
}

void CUpgradeWindow::Command(int id, int code) {
  // A close request that arrives after the dialog has ended (one queued
  // before a worker ended it, the close box of the hidden window) goes no
  // further: the dialog has nothing left to close.
  if (id == IDCANCEL_COMMAND && m_endCode) return;
  if (m_commands.OnCommand(id, code)) return;
  // Default processing: only the cancel command ends the dialog.
  if (id == IDCANCEL_COMMAND) EndDialog(IDCANCEL_COMMAND);
}

void CUpgradeWindow::OnClose(wxCloseEvent& event) {
  if (!event.CanVeto()) {
    event.Skip();
    return;
  }
  // The close box asks; the dialog's logic decides.
  event.Veto();
  Command(IDCANCEL_COMMAND, BN_CLICKED_CODE);
}

void CUpgradeWindow::OnCharHook(wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  const bool enter = key == WXK_RETURN || key == WXK_NUMPAD_ENTER;
  // Enter on a button presses that button; elsewhere it is the OK command.
  if (enter && dynamic_cast<wxButton*>(FindFocus()) == nullptr) {
    Command(IDOK_COMMAND, BN_CLICKED_CODE);
    return;
  }
  // Escape is the cancel command, as the close box is.
  if (key == WXK_ESCAPE) {
    Command(IDCANCEL_COMMAND, BN_CLICKED_CODE);
    return;
  }
  event.Skip();
}

bool CUpgradeWindow::Click(int id) {
  auto* button = dynamic_cast<wxButton*>(FindWindow(id));
  if (button == nullptr || !button->IsShownOnScreen() || !button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
  return true;
}

void CUpgradeWindow::CheckThread(const char* call) {
  if (wxIsMainThread()) return;
  ++m_offThreadCalls;
  TraceMsg(false, ZONE_ERROR, "CUpgradeWindow::%s - ERROR called off the dialog's thread\r\n", call);
}

wxWindow* CUpgradeWindow::Control(int id) const { return FindWindow(id); }

std::wstring CUpgradeWindow::ControlText(int id) const {
  if (id == IDC_EDIT_FIRMWARE) {
    auto* edit = dynamic_cast<wxTextCtrl*>(FindWindow(id));
    return edit != nullptr ? edit->GetValue().ToStdWstring() : std::wstring();
  }
  auto it = m_texts.find(id);
  return it != m_texts.end() ? it->second : std::wstring();
}

void CUpgradeWindow::ShowStaticText(int id) {
  auto* control = dynamic_cast<wxGenericStaticText*>(FindWindow(id));
  if (control == nullptr) return;
  control->SetLabelText(DisplayText(m_texts[id]));
  // Words wrap at the control's edge, as a static text does.
  control->Wrap(control->GetClientSize().GetWidth());
  control->Refresh();
}

void CUpgradeWindow::SetControlText(int id, const wchar_t* text) {
  CheckThread("SetControlText");
  const std::wstring value = text != nullptr ? text : L"";
  wxWindow* control = FindWindow(id);
  if (control == nullptr) {
    TraceMsg(false, ZONE_ERROR, "CUpgradeWindow::SetControlText - ERROR no control %d\r\n", id);
    return;
  }
  if (auto* edit = dynamic_cast<wxTextCtrl*>(control)) {
    edit->SetValue(value);  // reports the change, as an edit box does
    return;
  }
  m_texts[id] = value;
  if (auto* button = dynamic_cast<wxButton*>(control)) {
    button->SetLabel(value);
    return;
  }
  ShowStaticText(id);
}

void CUpgradeWindow::GetControlText(int id, wchar_t* out, size_t capacity) {
  CheckThread("GetControlText");
  CopyCut(out, capacity, ControlText(id));
}

void CUpgradeWindow::EnableControl(int id, bool enabled) {
  CheckThread("EnableControl");
  if (wxWindow* control = FindWindow(id)) control->Enable(enabled);
}

void CUpgradeWindow::SetCaption(const wchar_t* text) {
  CheckThread("SetCaption");
  SetTitle(wxString(text != nullptr ? text : L""));
}

void CUpgradeWindow::SetControlFont(int id, const FontRequest& font) {
  CheckThread("SetControlFont");
  wxWindow* control = FindWindow(id);
  if (control == nullptr) return;
  // The height is the character height in pixels.
  control->SetFont(wxFontInfo(wxSize(0, font.height))
                       .FaceName(wxString(font.face != nullptr ? font.face : L""))
                       .Weight(font.weight));
  ShowStaticText(id);
}

void CUpgradeWindow::Repaint() {
  CheckThread("Repaint");
  Refresh();
  Update();
}

void CUpgradeWindow::SetProgressRange(int low, int high) {
  CheckThread("SetProgressRange");
  m_progressLow = low;
  m_progressHigh = std::max(high, low + 1);
  if (auto* gauge = dynamic_cast<wxGauge*>(FindWindow(IDC_PROGRESS))) gauge->SetRange(m_progressHigh - m_progressLow);
  SetProgressPos(m_progressPos);
}

void CUpgradeWindow::SetProgressStep(int step) {
  CheckThread("SetProgressStep");
  m_progressStep = step;
}

void CUpgradeWindow::SetProgressPos(int position) {
  CheckThread("SetProgressPos");
  // A position outside the range is taken as the nearest end.
  m_progressPos = std::clamp(position, m_progressLow, m_progressHigh);
  if (auto* gauge = dynamic_cast<wxGauge*>(FindWindow(IDC_PROGRESS))) gauge->SetValue(m_progressPos - m_progressLow);
}

BoxAnswer CUpgradeWindow::ShowMessageBox(const MessageBoxRequest& request) {
  CheckThread("ShowMessageBox");
  // Once the program was asked to quit, nobody is waited on.
  if (QuitReason() != 0) return SafeBoxAnswer(request.buttons);
  long style = 0;
  switch (request.buttons) {
    case BoxButtons::kOk: style |= wxOK; break;
    case BoxButtons::kOkCancel: style |= wxOK | wxCANCEL; break;
    case BoxButtons::kYesNo: style |= wxYES_NO; break;
  }
  switch (request.icon) {
    case BoxIcon::kWarning: style |= wxICON_EXCLAMATION; break;
    case BoxIcon::kError: style |= wxICON_ERROR; break;
    case BoxIcon::kInformation: style |= wxICON_INFORMATION; break;
  }
  if (request.foregroundTopmost) style |= wxSTAY_ON_TOP;
  // No owner window: the box stands on its own. The toolkit's own box, not
  // the desktop's: the desktop's runs a loop of its own that only a person
  // ends, and a quit request must be able to answer it.
  CMessageBox box(nullptr, wxString(request.text != nullptr ? request.text : L""),
                  wxString(request.caption != nullptr ? request.caption : kAppTitle), style);
  const bool topmost = request.foregroundTopmost;
  box.Bind(wxEVT_INIT_DIALOG, [&box, topmost](wxInitDialogEvent& event) {
    // The toolkit's box keeps wxSTAY_ON_TOP among its message flags only;
    // its window is given it once it exists.
    if (topmost) box.SetWindowStyleFlag(box.GetWindowStyleFlag() | wxSTAY_ON_TOP);
    FitBoxToScreen(box);
    event.Skip();
  });
  int pressed = SafeButton(request.buttons);
  WhileOpen(box, pressed, [&] { pressed = m_boxStandIn ? m_boxStandIn(box) : box.ShowModal(); });
  switch (pressed) {
    case wxID_OK: return BoxAnswer::kOk;
    case wxID_YES: return BoxAnswer::kYes;
    case wxID_NO: return BoxAnswer::kNo;
    default: return request.buttons == BoxButtons::kYesNo ? BoxAnswer::kNo : BoxAnswer::kCancel;
  }
}

bool CUpgradeWindow::ShowOpenFileDialog(const OpenFileRequest& request, wchar_t* out, size_t capacity) {
  CheckThread("ShowOpenFileDialog");
  // Once the program was asked to quit, nobody chooses a file.
  if (QuitReason() != 0) return false;
  wxFileDialog dialog(this, "Open", HostFolder(request.initialFolder),
                      wxString(request.initialName != nullptr ? request.initialName : L""),
                      Wildcard(request.filter != nullptr ? request.filter : L""), wxFD_OPEN);
  std::optional<wxString> chosen;
  WhileOpen(dialog, wxID_CANCEL, [&] {
    if (m_fileStandIn) {
      chosen = m_fileStandIn(dialog);
    } else if (dialog.ShowModal() == wxID_OK) {
      chosen = dialog.GetPath();
    }
  });
  // A quit request cancels a choice made while it was on its way.
  if (!chosen || QuitReason() != 0) return false;
  CopyCut(out, capacity, chosen->empty() ? std::wstring() : DevicePathFor(*chosen));
  return true;
}

void CUpgradeWindow::BeginBusy() {
  CheckThread("BeginBusy");
  if (!m_busy) {
    // The pointer goes to the centre of the screen and shows the wait cursor.
    const wxSize screen = wxGetDisplaySize();
    WarpPointer(ScreenToClient(wxPoint(screen.GetWidth() / 2, screen.GetHeight() / 2)).x,
                ScreenToClient(wxPoint(screen.GetWidth() / 2, screen.GetHeight() / 2)).y);
    wxBeginBusyCursor();
    m_busy = true;
  }
  Repaint();
}

void CUpgradeWindow::EndBusy() {
  CheckThread("EndBusy");
  if (m_busy) {
    wxEndBusyCursor();
    m_busy = false;
  }
  Repaint();
}

void CUpgradeWindow::EndDialog(int code) {
  CheckThread("EndDialog");
  m_endCode = code;
  if (IsModal()) {
    EndModal(code);
  } else {
    Hide();
  }
}

void CUpgradeWindow::RequestClose() {
  // Arrives later, as the close box's request does.
  CallAfter([this] { Close(); });
}
