// The handle table shared by files, serial ports and registry keys, and the
// generic Read/Write/CloseHandle that dispatch on it.
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "platform_internal.h"
#include "platform_testing.h"

namespace plat {
namespace detail {

namespace {

constexpr Handle kFirstHandle = 0x40;
constexpr Handle kHandleStep = 4;
// The last value a handle may take: a multiple of 4 below kInvalidHandle.
constexpr Handle kLastHandle = kInvalidHandle - (kInvalidHandle % kHandleStep) - kHandleStep;

struct HandleTable {
  std::mutex mutex;
  std::map<Handle, std::shared_ptr<HandleObject>> objects;
  Handle next = kFirstHandle;
  bool wrapped = false;  // values came round again: a missing one may never have been handed out
  uint32_t faults = 0;   // handles closed twice or used after their close, since the last take
  std::set<Handle> ended_by_close;  // handles whose users a close ends (testing::EndedByClose)
  char last_fault[96] = {};
};

HandleTable& Table() {
  // Never destroyed: handles may still be closed from static destructors. It
  // lives in static storage, not on the heap, so that a library that carries
  // its own platform layer (the setup library) leaves nothing behind when it
  // is unloaded with its handles closed.
  alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
  static HandleTable* table = new (storage) HandleTable;
  return *table;
}

// A value that is not open now but was handed out before: it was closed.
// Called with the table locked.
void NoteClosedHandleUse(HandleTable& table, Handle h, const char* what) {
  const bool handed_out = !table.wrapped && h >= kFirstHandle && h < table.next && (h - kFirstHandle) % kHandleStep == 0;
  if (!handed_out || table.ended_by_close.count(h) != 0) return;
  ++table.faults;
  std::snprintf(table.last_fault, sizeof(table.last_fault), "handle 0x%X %s", static_cast<unsigned>(h), what);
}

}  // namespace

Handle RegisterHandle(std::shared_ptr<HandleObject> object) {
  if (!object) {
    SetLastErrorCode(kErrInvalidParameter);
    return kInvalidHandle;
  }
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Values are handed out in order and skip any still in use after a wrap.
  for (;;) {
    Handle h = table.next;
    table.next = (h >= kLastHandle) ? kFirstHandle : h + kHandleStep;
    if (h >= kLastHandle) table.wrapped = true;
    if (table.objects.find(h) == table.objects.end()) {
      table.objects.emplace(h, std::move(object));
      return h;
    }
  }
}

std::shared_ptr<HandleObject> LookupHandle(Handle h) {
  HandleTable& table = Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(h);
    if (it != table.objects.end()) return it->second;
  }
  SetLastErrorCode(kErrInvalidHandle);
  return nullptr;
}

std::shared_ptr<HandleObject> LookupHandle(Handle h, HandleKind kind) {
  std::shared_ptr<HandleObject> object = LookupHandle(h);
  if (object && object->kind() != kind) {
    SetLastErrorCode(kErrInvalidHandle);
    return nullptr;
  }
  return object;
}

}  // namespace detail

bool CloseHandle(Handle h) {
  std::shared_ptr<detail::HandleObject> object;
  {
    detail::HandleTable& table = detail::Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.objects.find(h);
    if (it != table.objects.end()) {
      object = std::move(it->second);
      table.objects.erase(it);
    } else {
      NoteClosedHandleUse(table, h, "closed twice");
    }
  }
  if (!object) {
    SetLastErrorCode(kErrInvalidHandle);
    return false;
  }
  // Outside the lock: closing a port may wait for another thread's wait to end.
  return object->Close();
}

namespace {

// Read and Write share their checks; `op` is the object's member to call.
template <class Buffer, class Op>
bool Transfer(Handle h, Buffer buffer, uint32_t size, uint32_t* done, Op op) {
  uint32_t ignored = 0;
  if (!done) done = &ignored;  // the count is optional
  *done = 0;
  std::shared_ptr<detail::HandleObject> object = detail::LookupHandle(h);
  if (!object) {
    detail::HandleTable& table = detail::Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    detail::NoteClosedHandleUse(table, h, "read or written after its close");
    SetLastErrorCode(kErrInvalidHandle);
    return false;
  }
  if (!buffer && size > 0) {
    SetLastErrorCode(kErrInvalidParameter);
    return false;
  }
  return ((*object).*op)(buffer, size, done);
}

}  // namespace

bool Read(Handle h, void* buffer, uint32_t size, uint32_t* done) {
  return Transfer(h, buffer, size, done, &detail::HandleObject::Read);
}

bool Write(Handle h, const void* buffer, uint32_t size, uint32_t* done) {
  return Transfer(h, buffer, size, done, &detail::HandleObject::Write);
}

namespace testing {

uint32_t TakeHandleFaults(std::string* last) {
  detail::HandleTable& table = detail::Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (last != nullptr) *last = table.last_fault;
  const uint32_t faults = table.faults;
  table.faults = 0;
  return faults;
}

void EndedByClose(Handle h) {
  detail::HandleTable& table = detail::Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.ended_by_close.insert(h);
}

}  // namespace testing

}  // namespace plat
