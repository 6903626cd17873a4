// Console input: lines from a descriptor (a pipe, a terminal) and from a
// memory stream alike, the end of the input, a terminal that hangs up, and
// an interrupt that ends a read waiting for a person.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

using ReadStatus = plat::ConsoleInput::ReadStatus;

// What ReadLine gave, one entry a call, up to and including the end.
std::vector<std::string> ReadAll(plat::ConsoleInput& input) {
  std::vector<std::string> got;
  for (int i = 0; i < 16; ++i) {
    std::string line = "(sentinel)";
    const ReadStatus status = input.ReadLine(&line);
    if (status == ReadStatus::kEnd) {
      got.push_back("(end)");
      break;
    }
    got.push_back(status == ReadStatus::kInterrupted ? "(interrupted)" : line);
  }
  return got;
}

struct LinesCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};
void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

const std::string kLongLine(1500, 'x');  // longer than one read from the descriptor

const LinesCase kLinesCases[] = {
    {"TwoLines", "s\no\n", {"s", "o", "(end)"}},
    {"CarriageReturnsDropped", "s\r\nf \\My Documents\\fw.bin\r\n", {"s", "f \\My Documents\\fw.bin", "(end)"}},
    {"LastLineWithoutLineEnd", "s\nq", {"s", "q", "(end)"}},
    {"EmptyLines", "\n\n", {"", "", "(end)"}},
    {"NoInput", "", {"(end)"}},
    {"LineLongerThanARead", kLongLine + "\ny\n", {kLongLine, "y", "(end)"}},
};

class ConsoleInputLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ConsoleInputLinesTest, FromAPipe) {
  const LinesCase& c = GetParam();
  int fds[2] = {-1, -1};
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
  close(fds[1]);
  std::FILE* stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);
  plat::ConsoleInput input;
  ASSERT_TRUE(input.Open(stream)) << plat::LastError();
  EXPECT_EQ(ReadAll(input), c.lines);
  input.Close();
  std::fclose(stream);
}

TEST_P(ConsoleInputLinesTest, FromAMemoryStream) {
  const LinesCase& c = GetParam();
  std::string text = c.input;
  std::FILE* stream = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(stream, nullptr);
  plat::ConsoleInput input;
  ASSERT_TRUE(input.Open(stream));
  EXPECT_EQ(ReadAll(input), c.lines);
  input.Close();
  std::fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(Input, ConsoleInputLinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ConsoleInputTest, TerminalThatHangsUpEndsTheInput) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* stream = fdopen(slave, "r");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(write(master, "s\n", 2), 2);
  plat::ConsoleInput input;
  ASSERT_TRUE(input.Open(stream));
  std::string line;
  ASSERT_EQ(input.ReadLine(&line), ReadStatus::kLine);
  EXPECT_EQ(line, "s");
  close(master);
  EXPECT_EQ(input.ReadLine(&line), ReadStatus::kEnd);
  EXPECT_EQ(input.ReadLine(&line), ReadStatus::kEnd) << "and stays ended";
  input.Close();
  std::fclose(stream);
}

TEST(ConsoleInputTest, NoStreamIsRefused) {
  plat::ConsoleInput input;
  EXPECT_FALSE(input.Open(nullptr));
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
  std::string line;
  EXPECT_EQ(input.ReadLine(&line), ReadStatus::kEnd);
}

// A person who never types: the read waits on an input that stays open
// until another thread interrupts it; every later read ends at once, even
// with input waiting.
TEST(ConsoleInputConcurrencyTest, InterruptEndsAWaitingReadAndEveryLaterOne) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* stream = fdopen(fds[0], "r");
  ASSERT_NE(stream, nullptr);
  plat::ConsoleInput input;
  ASSERT_TRUE(input.Open(stream));
  std::atomic<bool> firstRead{false};
  std::vector<std::string> got;
  std::thread reader([&] {
    std::string line;
    if (input.ReadLine(&line) == ReadStatus::kLine) got.push_back(line);
    firstRead.store(true);
    got.push_back(input.ReadLine(&line) == ReadStatus::kInterrupted ? "(interrupted)" : "(not interrupted)");
  });
  ASSERT_EQ(write(fds[1], "s\n", 2), 2);
  // The reader has taken the line and goes on to wait for the next one.
  while (!firstRead.load()) std::this_thread::yield();
  input.Interrupt();
  reader.join();
  EXPECT_EQ(got, (std::vector<std::string>{"s", "(interrupted)"}));
  EXPECT_TRUE(input.Interrupted());
  ASSERT_EQ(write(fds[1], "o\n", 2), 2);
  std::string line;
  EXPECT_EQ(input.ReadLine(&line), ReadStatus::kInterrupted);
  input.Close();
  std::fclose(stream);
  close(fds[1]);
}

}  // namespace
