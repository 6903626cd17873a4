// The program's quit request: SIGINT, SIGTERM or SIGHUP asks a run to end.
// The program's signal watcher makes the request; the dialog's logic and its
// front then stop waiting on a person and close the dialog as soon as no
// upgrade worker runs.
//
// What each side does once a quit was requested:
//  - RequestQuit asks a running upgrade to stop at its next safe point
//    (upgrade_cancel_request) and calls the running front's waker.
//  - The logic answers its message boxes with their safe default at once
//    (Cancel, No, OK) and, when its upgrade worker ends, ends the dialog
//    itself (code IDCANCEL_COMMAND) in its last view call.
//  - The front, woken on its own thread, ends a message box or file dialog
//    that waits on a person with its safe default (the file dialog
//    cancelled), shows no new one, and then tells the logic
//    (CDialogCommands::OnQuitRequested), which closes an idle dialog through
//    the window's close request (RequestClose) and leaves one whose worker
//    runs to that worker's end.
#pragma once

#include <functional>

// Any thread, never waits. The first request's reason (a signal number, not
// 0) is kept; later requests only wake the front again.
void RequestQuit(int reason);
// The first request's reason, or 0 when no quit was requested.
int QuitReason();

// The running front's waker, registered for the object's lifetime (one front
// at a time; a newer one hides an older one until it goes). wake is called
// on the requesting thread at every request, and at once if a quit was
// requested before: it must not wait and must not touch the view; it only
// makes the view's thread look at QuitReason() (the console front ends its
// wait for input, a window front posts an event to its own thread). Once the
// object is gone, no call of wake runs.
class CQuitWaker {
 public:
  explicit CQuitWaker(std::function<void()> wake);
  ~CQuitWaker();
  CQuitWaker(const CQuitWaker&) = delete;
  CQuitWaker& operator=(const CQuitWaker&) = delete;

 private:
  std::function<void()> m_wake;
  const std::function<void()>* m_previous = nullptr;
};

// Forgets a request and the stop it asked of the upgrade (tests).
void ResetQuitRequestForTest();
