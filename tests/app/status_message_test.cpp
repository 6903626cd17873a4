// The external status message: its socket in the device root, the sender,
// the listener and fwstatus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform.h"
#include "status_message.h"
#include "test_support.h"

namespace {

// Collects what a listener receives.
class Inbox {
 public:
  // Each call of the returned callback appends one text under the lock and wakes any Wait; it
  // captures this, so this Inbox must outlive every listener given the callback.
  CStatusMessageListener::Handler Handler() {
    return [this](const std::wstring& text) {
      std::lock_guard<std::mutex> guard(lock_);
      texts_.push_back(text);
      arrived_.notify_all();
    };
  }
  // The first n texts, waiting (bounded) for them to arrive.
  std::vector<std::wstring> Wait(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    // wait_for with a predicate returns once at least n texts are in, or after 20 seconds; on a
    // timeout it returns whatever did arrive, so a lost message shows as a mismatch in the
    // caller's comparison instead of a hang.
    arrived_.wait_for(guard, std::chrono::seconds(20), [&] { return texts_.size() >= n; });
    // Returns a copy of every text received so far, which may be more than n; callers compare the
    // whole vector, so extra arrivals fail the test too.
    return texts_;
  }

 private:
  // Guards texts_, which the listener's thread writes through the handler while the test thread
  // reads it in Wait.
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::wstring> texts_;
};

class StatusMessageTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the temporary device root, which holds the socket,
  // outlives the inbox and the error text.
  testsupport::TempDeviceRoot root_;
  Inbox inbox_;
  // Receives the reason text from Start and PostStatusMessage; tests look in it for fixed phrases.
  std::string error_;
};

// Only a leading '$' yields a status, namely everything after that first '$': "$$" gives "$" and a
// bare "$" the empty status, while '%', plain, empty and null messages give nullptr.
TEST(StatusFromMessage, DollarSetsTheStatusAndEverythingElseIsIgnored) {
  struct Case {
    const wchar_t* message;
    const wchar_t* status;  // nullptr: no effect
  } cases[] = {
      {L"$Updating, please wait", L"Updating, please wait"},
      {L"$", L""},
      {L"$$", L"$"},
      {L"%50", nullptr},
      {L"Updating", nullptr},
      {L"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const wchar_t* status = StatusFromMessage(c.message);
    // A null message cannot be narrowed, so the failure label prints "(null)" for it instead.
    const std::string label = c.message != nullptr ? plat::Narrow(c.message) : "(null)";
    if (c.status == nullptr) {
      EXPECT_EQ(status, nullptr) << label;
    } else {
      // ASSERT ends this test before EXPECT_STREQ could dereference a null result.
      ASSERT_NE(status, nullptr) << label;
      EXPECT_STREQ(status, c.status) << label;
    }
  }
}

TEST_F(StatusMessageTest, NoDialogRunningIsAClearError) {
  // No listener has been started, so no socket exists and the post fails with an explanatory
  // reason.
  EXPECT_FALSE(PostStatusMessage(L"$x", &error_));
  EXPECT_NE(error_.find("no Flashwright dialog is running"), std::string::npos) << error_;
}

TEST_F(StatusMessageTest, MessagesArriveWholeAndInOrderOnAnOwnerOnlySocket) {
  CStatusMessageListener listener;
  ASSERT_TRUE(listener.Start(inbox_.Handler(), &error_)) << error_;
  struct stat st {};
  // lstat looks at the path itself, so a symlink at the socket path would not pass as the socket.
  ASSERT_EQ(lstat(StatusSocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read and write the socket: the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A '%' text, non-ASCII characters and a bare "$" are all delivered as sent; the listener does
  // no filtering of its own.
  const std::vector<std::wstring> sent = {L"$Updating, please wait", L"%12", L"$Größe ✓", L"$"};
  for (const std::wstring& text : sent) ASSERT_TRUE(PostStatusMessage(text, &error_)) << error_;
  // Comparing the whole vector checks both that each text arrived intact and that they came in
  // sending order.
  EXPECT_EQ(inbox_.Wait(sent.size()), sent);
  listener.Stop();
  // Stop removes the socket file, so a later post fails as it would with no dialog running.
  EXPECT_NE(lstat(StatusSocketPath().c_str(), &st), 0);  // removed
  EXPECT_FALSE(PostStatusMessage(L"$late", &error_));
}

TEST_F(StatusMessageTest, OverlongMessageIsRefusedBySenderAndDroppedByListener) {
  CStatusMessageListener listener;
  ASSERT_TRUE(listener.Start(inbox_.Handler(), &error_)) << error_;
  // "$" plus kStatusMessageMaxBytes characters is one byte past the limit, and the sender refuses
  // it with a reason that names 4096.
  EXPECT_FALSE(PostStatusMessage(L"$" + std::wstring(kStatusMessageMaxBytes, L'x'), &error_));
  EXPECT_NE(error_.find("at most 4096"), std::string::npos) << error_;
  // Sent past the sender's check: dropped whole, the next one still arrives.
  ASSERT_TRUE(plat::SendCopyData(StatusSocketPath(), "$" + std::string(kStatusMessageMaxBytes, 'y')));
  ASSERT_TRUE(PostStatusMessage(L"$after", &error_)) << error_;
  // Exactly {"$after"} arriving shows the oversized datagram produced no text at all, not even a
  // truncated one.
  EXPECT_EQ(inbox_.Wait(1), std::vector<std::wstring>{L"$after"});
}

TEST_F(StatusMessageTest, OneListenerPerDeviceRootAndAStaleSocketIsReplaced) {
  {
    // The inner scope destroys both listeners before the stale-socket part; the bind below
    // succeeds only because the path is free again by then.
    CStatusMessageListener first;
    ASSERT_TRUE(first.Start(inbox_.Handler(), &error_)) << error_;
    CStatusMessageListener second;
    EXPECT_FALSE(second.Start(inbox_.Handler(), &error_));
    EXPECT_NE(error_.find("another Flashwright dialog"), std::string::npos) << error_;
    // The refused second Start must not disturb the live socket of the first listener.
    EXPECT_TRUE(first.Listening());
  }
  // A socket left behind by a process that ended: bound, never removed.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  // Binding and then closing without unlink leaves a socket file that no process receives on.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, StatusSocketPath().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  CStatusMessageListener third;
  // Start must tell this dead socket from a live one and replace it; the post that follows reaches
  // the new listener.
  ASSERT_TRUE(third.Start(inbox_.Handler(), &error_)) << error_;
  ASSERT_TRUE(PostStatusMessage(L"$again", &error_)) << error_;
  EXPECT_EQ(inbox_.Wait(1), std::vector<std::wstring>{L"$again"});
}

TEST_F(StatusMessageTest, AFileInTheSocketsPlaceIsLeftAlone) {
  { std::ofstream(StatusSocketPath()) << "not a socket"; }
  CStatusMessageListener listener;
  // A regular file in the socket's place makes Start fail; reading it back below shows that Start
  // neither removed nor overwrote it.
  EXPECT_FALSE(listener.Start(inbox_.Handler(), &error_));
  std::ifstream in(StatusSocketPath());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a socket");
}

TEST_F(StatusMessageTest, FwstatusSendsOneMessageAndTellsWhenNoDialogRuns) {
  // With no listener, fwstatus exits with 1 and writes the same reason to stderr that
  // PostStatusMessage reports.
  childproc::ChildResult none = childproc::RunTool("fwstatus", {"$x"});
  EXPECT_EQ(none.status, 1) << none;
  EXPECT_NE(none.err.find("no Flashwright dialog is running"), std::string::npos) << none;

  // Command lines that send nothing: the status and what stdout or stderr
  // holds. "--version" and "-x" are options, never status texts.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* shown;
  };
  // Usage errors exit with 64 and help or version with 0; "--" ends the options, so the two texts
  // after it still count as two.
  const Case cases[] = {
      {{}, 64, "expected one TEXT argument, got 0"},
      {{"a", "b"}, 64, "expected one TEXT argument, got 2"},
      {{"--", "a", "b"}, 64, "got 2"},
      {{"--version"}, 0, "fwstatus "},
      {{"--help"}, 0, "Usage: fwstatus [--] TEXT"},
      {{"-h"}, 0, "Usage: fwstatus [--] TEXT"},
      {{"--bogus"}, 64, "unknown option '--bogus'"},
      {{"-x"}, 64, "unknown option '-x'"},
      {{"--help=1"}, 64, "takes no value"},
  };
  for (const Case& c : cases) {
    const childproc::ChildResult r = childproc::RunTool("fwstatus", c.args);
    EXPECT_EQ(r.status, c.status) << r;
    // A case that succeeds prints to stdout and one that fails prints to stderr, so the fragment
    // is looked for in the stream the expected status implies.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.shown), std::string::npos) << r;
  }

  // A text after "--" is sent as it is, a dash or a "--" of its own included.
  CStatusMessageListener listener;
  ASSERT_TRUE(listener.Start(inbox_.Handler(), &error_)) << error_;
  childproc::ChildResult sent = childproc::RunTool("fwstatus", {"$Updating, please wait"});
  EXPECT_EQ(sent.status, 0) << sent;
  EXPECT_EQ(inbox_.Wait(1), std::vector<std::wstring>{L"$Updating, please wait"});
  // After "--", "--version" is the text itself and is sent, although StatusFromMessage would later
  // ignore it for lack of a '$'.
  sent = childproc::RunTool("fwstatus", {"--", "--version"});
  EXPECT_EQ(sent.status, 0) << sent;
  sent = childproc::RunTool("fwstatus", {"--", "--"});
  EXPECT_EQ(sent.status, 0) << sent;
  // Wait(3) returning exactly these three, in order, confirms each of the last two runs sent one
  // message.
  EXPECT_EQ(inbox_.Wait(3), (std::vector<std::wstring>{L"$Updating, please wait", L"--version", L"--"}));
}

// Senders on several threads while the listener runs, then Stop while
// messages may still be in flight: every message sent before Stop is taken
// or dropped with the socket, the handler never runs after Stop returns.
using StatusMessageConcurrency = StatusMessageTest;

TEST_F(StatusMessageConcurrency, SendersOnSeveralThreadsAndStopWhileMessagesFly) {
  // stopped is set only after Stop returns, so any handler call that sees it true ran after Stop.
  std::atomic<bool> stopped{false};
  std::atomic<int> afterStop{0};
  std::mutex lock;
  std::set<std::wstring> seen;
  CStatusMessageListener listener;
  ASSERT_TRUE(listener.Start(
      [&](const std::wstring& text) {
        // The flag is read before the lock is taken, so even a call blocked on the lock would
        // still be counted.
        if (stopped) ++afterStop;
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(text);
      },
      &error_))
      << error_;
  // t * 1000 + i is distinct for i < 50, e.g. thread 2's message 7 is "$2007", so the set's size
  // counts the 200 distinct arrivals.
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      std::string error;
      // The result is ignored; each of these posts goes to a live listener, and arrival is checked
      // through seen.
      for (int i = 0; i < kEach; ++i) PostStatusMessage(L"$" + std::to_wstring(t * 1000 + i), &error);
    });
  }
  for (std::thread& s : senders) s.join();
  // Every message sent to a live listener arrives.
  for (int spin = 0; spin < 20000; ++spin) {
    {
      // Polls up to 20000 times with a 1 ms sleep, at least 20 seconds in all, and stops early
      // once all 200 texts are in.
      std::lock_guard<std::mutex> guard(lock);
      if (seen.size() == kThreads * kEach) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  }
  // This thread keeps posting while Stop runs, so some messages are in flight during Stop; their
  // results are ignored.
  std::thread late([] {
    std::string error;
    for (int i = 0; i < 100; ++i) PostStatusMessage(L"$late", &error);
  });
  // Stop runs before the flag is set: a handler call that observes the flag must have started
  // after Stop returned.
  listener.Stop();
  stopped = true;
  late.join();
  // No handler call happened after Stop returned.
  EXPECT_EQ(afterStop.load(), 0);
}

}  // namespace
