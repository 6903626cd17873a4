// Work handed to a view's thread by other threads, carried out when that
// thread pumps its queue.
#include "upgrade_view.h"

void CViewWorkQueue::Run(const std::function<void()>& work) {
  if (OnOwnerThread()) {
    work();
    return;
  }
  Item item{&work};
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_items.push_back(&item);
    m_posted.notify_all();
  }
  if (m_postedHandler) m_postedHandler();
  std::unique_lock<std::mutex> guard(m_lock);
  m_finished.wait(guard, [&] { return item.done; });
}

void CViewWorkQueue::Pump() {
  std::unique_lock<std::mutex> guard(m_lock);
  while (!m_items.empty()) {
    Item* item = m_items.front();
    m_items.pop_front();
    guard.unlock();
    (*item->work)();
    guard.lock();
    item->done = true;
    m_finished.notify_all();
  }
}

void CViewWorkQueue::PumpUntil(const std::function<bool()>& done) {
  for (;;) {
    unsigned wakes = 0;
    {
      // Read before done() is checked, so a Wake after the check is seen.
      std::lock_guard<std::mutex> guard(m_lock);
      wakes = m_wakes;
    }
    Pump();
    if (done()) return;
    std::unique_lock<std::mutex> guard(m_lock);
    m_posted.wait(guard, [&] { return !m_items.empty() || m_wakes != wakes; });
  }
}

void CViewWorkQueue::Wake() {
  std::lock_guard<std::mutex> guard(m_lock);
  ++m_wakes;
  m_posted.notify_all();
}

void CViewWorkQueue::JoinServing(std::thread& worker) {
  if (!worker.joinable()) return;
  std::mutex lock;
  bool ended = false;
  // A helper waits for the worker, so this thread can serve it meanwhile.
  std::thread joiner([&] {
    worker.join();
    {
      std::lock_guard<std::mutex> guard(lock);
      ended = true;
    }
    Wake();
  });
  PumpUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return ended;
  });
  joiner.join();
}
