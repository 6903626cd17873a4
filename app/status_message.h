// The external status message: another process sets the status text of a
// running Flashwright dialog, as the handheld's copy-data window message does.
//
// Mechanism: a datagram socket named kStatusSocketName in the device root's
// folder (FLASHWRIGHT_ROOT). One datagram is one message: the text in UTF-8,
// at most kStatusMessageMaxBytes bytes. The socket is readable and writable
// by its owner only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform.h"

// Name of the socket in the device root.
constexpr const char* kStatusSocketName = ".flashwright-status";
// Longest message taken; a longer datagram is dropped whole.
constexpr size_t kStatusMessageMaxBytes = 4096;

// The socket's host path in the current device root.
std::string StatusSocketPath();

// What a message asks for: the status text to show (the text after "$"), or
// nullptr when the message has no effect ("%..." and anything else).
const wchar_t* StatusFromMessage(const wchar_t* text);

// Sends one message to the dialog running on the current device root.
// Returns false with a one-line reason in *error when no dialog listens, the
// text is too long, or the socket cannot be used.
bool PostStatusMessage(const std::wstring& text, std::string* error);

// Receives messages on a thread of its own and hands each text to the
// handler on that thread. One listener per device root: Start fails while
// another live listener holds the socket; a socket left behind by a
// process that ended is replaced.
class CStatusMessageListener {
 public:
  using Handler = std::function<void(const std::wstring& text)>;

  CStatusMessageListener() = default;
  ~CStatusMessageListener() { Stop(); }
  CStatusMessageListener(const CStatusMessageListener&) = delete;
  CStatusMessageListener& operator=(const CStatusMessageListener&) = delete;

  // Binds the socket and starts the thread. False (traced, reason in
  // *error) when the socket cannot be bound.
  bool Start(Handler handler, std::string* error);
  // Stops the thread and removes the socket. The handler is not called
  // after Stop returns. Safe to call when not started.
  void Stop();
  bool Listening() const { return m_thread.joinable(); }

 private:
  void Run();

  Handler m_handler;
  plat::CopyDataReceiver m_receiver;
  std::thread m_thread;
};
