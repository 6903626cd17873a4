// The external status message: its socket in the device root, the sender and
// the listening thread.
#include "status_message.h"

#include "platform.h"
#include "trace_log.h"

std::string StatusSocketPath() { return plat::DeviceRoot() + "/" + kStatusSocketName; }

const wchar_t* StatusFromMessage(const wchar_t* text) {
  // The result points into text itself, one past the "$": "$Ready" gives "Ready", while "%x", ""
  // or null give nullptr.
  if (text == nullptr || text[0] != L'$') return nullptr;
  return text + 1;
}

bool PostStatusMessage(const std::wstring& text, std::string* error) {
  const std::string message = plat::Narrow(text);
  const std::string path = StatusSocketPath();
  // The limit is checked on the UTF-8 bytes, not on wide characters, so a text of fewer than 4096
  // characters can still be refused when its characters take several bytes each.
  if (message.size() > kStatusMessageMaxBytes) {
    *error = "the message is " + std::to_string(message.size()) + " bytes long; at most " +
             std::to_string(kStatusMessageMaxBytes) + " are taken";
    return false;
  }
  if (plat::SendCopyData(path, message)) return true;
  const plat::ErrorCode code = plat::LastError();
  // kErrNotFound means nothing is bound at the socket path, so no dialog listens on this device
  // root.
  if (code == plat::kErrNotFound) {
    *error = "no Flashwright dialog is running on the device root " + plat::DeviceRoot() + " (" + path + ")";
  } else {
    *error = "cannot send to " + path + " (error " + std::to_string(code) + ")";
  }
  return false;
}

bool CStatusMessageListener::Start(Handler handler, std::string* error) {
  // Stop comes first because assigning a new thread to a joinable std::thread ends the program; a
  // second Start replaces the first listener instead.
  Stop();
  const std::string path = StatusSocketPath();
  if (!m_receiver.Open(path)) {
    const plat::ErrorCode code = plat::LastError();
    TraceMsg(false, ZONE_ERROR, "CStatusMessageListener::Start - ERROR opening %s win32err: %u\r\n", path.c_str(),
             code);
    *error = code == plat::kErrSharingViolation ? "another Flashwright dialog listens on " + path
                                                : "cannot listen on " + path + " (error " + std::to_string(code) + ")";
    return false;
  }
  // The handler is stored before the thread starts, so Run never calls an empty handler.
  m_handler = std::move(handler);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CStatusMessageListener::Stop() {
  if (!m_thread.joinable()) return;
  // Cancel lets the blocked Receive return false so the join can finish; Close and clearing the
  // handler wait until the thread is gone.
  m_receiver.Cancel();
  m_thread.join();
  m_receiver.Close();
  m_handler = nullptr;
}

void CStatusMessageListener::Run() {
  std::string message;
  while (m_receiver.Receive(&message, kStatusMessageMaxBytes)) {
    m_handler(plat::Widen(message));
  }
  // An aborted receive is the ending that Stop causes and is not traced; any other ending is
  // traced as an error.
  if (plat::LastError() != plat::kErrOperationAborted) {
    TraceMsg(false, ZONE_ERROR, "CStatusMessageListener - ERROR receiving win32err: %u\r\n", plat::LastError());
  }
}
