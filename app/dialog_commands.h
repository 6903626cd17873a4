// What the dialog's logic answers when its window reports something: start-up,
// commands from the controls and the caption, and the external status message.
// A window (the toolkit dialog, the console front) calls these on its own
// thread, the view's thread.
#pragma once

#include "upgrade_view.h"

// Command ids besides the control ids of upgrade_view.h: the dialog's OK
// command (the caption's OK button, the Enter key) and its cancel command
// (the window's close request, the Escape key).
constexpr int IDOK_COMMAND = 1;
constexpr int IDCANCEL_COMMAND = 2;

// Notification codes that come with a command.
constexpr int BN_CLICKED_CODE = 0x0000;   // a button was clicked
constexpr int EN_CHANGE_CODE = 0x0300;    // the text of an edit box changed

class CDialogCommands {
 public:
  virtual ~CDialogCommands() = default;

  // Start-up, once, after the window has laid out its controls and before
  // it takes input.
  virtual void OnInitDialog(CUpgradeView& view) = 0;

  // Every command of the dialog: the control id (or IDOK_COMMAND,
  // IDCANCEL_COMMAND) and the notification code. Returns true when the
  // command was handled; otherwise the window gives it default processing:
  // IDCANCEL_COMMAND ends the dialog with code IDCANCEL_COMMAND, and every
  // other command does nothing (the dialog has no OK button, so the OK
  // command never closes it).
  virtual bool OnCommand(int id, int code) = 0;

  // The external status message sent by another process (see
  // status_message.h): a text beginning with "$" sets the status text, one
  // beginning with "%" is accepted and ignored.
  virtual void OnCopyData(const wchar_t* text) = 0;

  // The program was asked to quit (quit_request.h): called once the window
  // has seen the request, after it has ended any box or file dialog that
  // waited on a person. Unless its upgrade worker runs, the logic then
  // closes the dialog through the window's close request (RequestClose);
  // a running worker ends the dialog in its last view call instead.
  virtual void OnQuitRequested() = 0;
};
