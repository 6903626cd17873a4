// The trace log's promise that a message costs no heap allocation. A test
// executable of its own: it replaces the global operator new to count, which
// would switch off AddressSanitizer's new/delete checks for every other test,
// so it is built only without sanitizers.
#include <atomic>
#include <cstdlib>
#include <new>

#include "trace_log_fixture.h"

// ---------------------------------------------------------------------------
// Heap allocations of this executable, counted while g_count_allocations is set.

namespace {
std::atomic<bool> g_count_allocations{false};
std::atomic<long> g_allocations{0};
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
  if (g_count_allocations) ++g_allocations;
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) std::abort();
  return p;
}
// Not inlined, so the compiler does not pair a visible free() with new.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A message costs no heap allocation once the files are open: with the
// event-log library bound, and without it (it is looked up again on every
// message).
class TraceLogAllocationTest : public TraceLogFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TraceLogAllocationTest, MessagesAllocateNothingOnTheHeap) {
  const bool with_library = GetParam();
  if (with_library) root_.InstallEventLogLibrary();
  struct Counter {
    static void Sink(void* context, const wchar_t*) { ++*static_cast<long*>(context); }
  };
  long debug_messages = 0;
  plat::DebugSink previous = nullptr;
  void* previous_context = nullptr;
  plat::SetDebugSink(&Counter::Sink, &debug_messages, &previous, &previous_context);

  TraceMsg(true, ZONE_INFO, "warm-up\r\n");
  g_allocations = 0;
  g_count_allocations = true;
  TraceMsg(true, ZONE_INFO, "TraceMsg %d %ls\r\n", 1, L"wide");
  TraceMsg(false, ZONE_ERROR, "TraceMsg %s\r\n", "two");
  LogResult(true, RESULT_FIRMWARE_VER, ZONE_SUCCESS, "FW %d.%02d", 1, 5);
  LogResult(true, RESULT_NONE, ZONE_INFO, "not recorded");
  g_count_allocations = false;
  plat::SetDebugSink(previous, previous_context);

  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(debug_messages, 5);
  // The counter does see allocations made in this executable.
  g_count_allocations = true;
  const std::string probe(100, 'p');
  g_count_allocations = false;
  EXPECT_GT(g_allocations.load(), 0);
  EXPECT_EQ(EventLog(), with_library ? "0x44230000 warm-up\r\n0x44230000 TraceMsg 1 wide\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(EventLog, TraceLogAllocationTest, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "LibraryBound" : "LibraryAbsent");
                         });

}  // namespace
