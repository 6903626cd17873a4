// The program's quit request: the first reason, the stop asked of a running
// upgrade and the waker of the running front.
#include "quit_request.h"

#include <atomic>
#include <mutex>

#include "engine_protocol.h"

namespace {

std::atomic<int> g_quitReason{0};
// The running front's waker; the lock is held while it is called, so a waker
// that goes away never runs afterwards.
std::mutex g_wakerLock;
const std::function<void()>* g_waker = nullptr;

}  // namespace

void RequestQuit(int reason) {
  if (reason == 0) return;
  int none = 0;
  g_quitReason.compare_exchange_strong(none, reason);
  upgrade_cancel_request(reason);
  std::lock_guard<std::mutex> lock(g_wakerLock);
  if (g_waker != nullptr && *g_waker) (*g_waker)();
}

int QuitReason() { return g_quitReason.load(); }

CQuitWaker::CQuitWaker(std::function<void()> wake) : m_wake(std::move(wake)) {
  std::lock_guard<std::mutex> lock(g_wakerLock);
  m_previous = g_waker;
  g_waker = &m_wake;
  if (g_quitReason.load() != 0 && m_wake) m_wake();
}

CQuitWaker::~CQuitWaker() {
  std::lock_guard<std::mutex> lock(g_wakerLock);
  if (g_waker == &m_wake) g_waker = m_previous;
}

void ResetQuitRequestForTest() {
  g_quitReason.store(0);
  upgrade_cancel_reset();
}
