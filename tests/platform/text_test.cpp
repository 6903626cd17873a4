// Tests of UTF-8 and wide text conversion and of the debugger output.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <thread>

#include "test_support.h"

namespace {

struct DecodeCase {
  const char* what;
  std::string utf8;
  std::wstring wide;
  bool round_trips;  // comes back byte for byte
};

const DecodeCase kDecodeCases[] = {
    {"ascii", "QA71 COM7:", L"QA71 COM7:", true},
    {"two-byte", "Pr\xC3\xBC" "fung", L"Pr\u00FCfung", true},
    {"greek", "\xCE\xA9mega.bin", L"\u03A9mega.bin", true},
    {"three-byte", "\xE2\x82\xAC", L"\u20AC", true},
    {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600", true},
    {"embedded NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
    // Bytes that are not UTF-8 travel as U+DC80..U+DCFF, one per byte, and
    // come back unchanged: a host path holding them still opens its file.
    {"lone continuation", "a\x80z", L"a\xDC80z", true},
    {"truncated at end", "ab\xC3", L"ab\xDCC3", true},
    {"truncated before ascii", "\xE2\x82" "A", L"\xDCE2\xDC82" L"A", true},
    {"overlong slash", "\xC0\xAF", L"\xDCC0\xDCAF", true},
    {"encoded surrogate", "\xED\xA0\x80", L"\xDCED\xDCA0\xDC80", true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xDCF4\xDC90\xDC80\xDC80", true},
    {"invalid lead", "\xFF" "x", L"\xDCFF" L"x", true},
    {"escape next to a valid character", "\xFF\xC3\xBC", L"\xDCFF\u00FC", true},
};

TEST(Text, DecodesAndEncodesUtf8) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plat::Widen(c.utf8), c.wide);
    if (c.round_trips) {
      EXPECT_EQ(plat::Narrow(c.wide), c.utf8);
    }
  }
}

TEST(Text, WideSurrogatesAreJoinedOrReplaced) {
  EXPECT_EQ(plat::Narrow(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(plat::Narrow(std::wstring{L'a', wchar_t(0xDC00), L'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(plat::Narrow(std::wstring{L'a', wchar_t(0xDC7F), L'b'}), "a\xEF\xBF\xBD" "b") << "no byte below 0x80";
  EXPECT_EQ(plat::Narrow(std::wstring{wchar_t(0x110000)}), "\xEF\xBF\xBD");
}

TEST(Text, TerminatedInputCountsTheNul) {
  wchar_t wide[16];
  EXPECT_EQ(plat::NarrowToWide("Pr\xC3\xBC" "f", -1, wide, 16), 5);
  EXPECT_STREQ(wide, L"Pr\u00FCf");
  char narrow[16];
  EXPECT_EQ(plat::WideToNarrow(L"Pr\u00FCf", -1, narrow, 16), 6);
  EXPECT_STREQ(narrow, "Pr\xC3\xBC" "f");
  // Size queries.
  EXPECT_EQ(plat::NarrowToWide("Pr\xC3\xBC" "f", -1, nullptr, 0), 5);
  EXPECT_EQ(plat::WideToNarrow(L"Pr\u00FCf", -1, nullptr, 0), 6);
}

TEST(Text, CountedInputFitsExactlyWithoutNul) {
  char narrow[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(plat::WideToNarrow(L"ab", 2, narrow, 2), 2);
  EXPECT_EQ(std::string(narrow, 4), "ab##");
  EXPECT_EQ(plat::NarrowToWide("", 0, nullptr, 0), 0);
  EXPECT_EQ(plat::LastError(), plat::kErrNone);
}

struct SmallBufferCase {
  const char* what;
  const wchar_t* wide;
  int src_len;
  int cap;
  std::string kept;  // what the buffer holds afterwards, up to its NUL
};

const SmallBufferCase kSmallBufferCases[] = {
    {"no room for the NUL", L"abc", -1, 3, "ab"},
    {"counted input, buffer full", L"abc", 3, 2, "a"},
    {"multi-byte character not split", L"Pr\u00FCfung", -1, 3, "Pr"},
    {"multi-byte character at the very end", L"P\u00FC", -1, 3, "P"},
    {"one unit", L"abc", -1, 1, ""},
};

TEST(Text, TooSmallBufferFailsAndStaysTerminated) {
  for (const SmallBufferCase& c : kSmallBufferCases) {
    SCOPED_TRACE(c.what);
    char narrow[8];
    std::fill(std::begin(narrow), std::end(narrow), '#');
    plat::SetLastErrorCode(plat::kErrNone);
    EXPECT_EQ(plat::WideToNarrow(c.wide, c.src_len, narrow, c.cap), 0);
    EXPECT_EQ(plat::LastError(), plat::kErrBufferTooSmall);
    EXPECT_STREQ(narrow, c.kept.c_str());
    EXPECT_EQ(narrow[c.cap], '#') << "wrote past the buffer";
  }
  wchar_t wide[4];
  EXPECT_EQ(plat::NarrowToWide("Pr\xC3\xBC" "fung", -1, wide, 4), 0);
  EXPECT_EQ(plat::LastError(), plat::kErrBufferTooSmall);
  EXPECT_STREQ(wide, L"Pr\u00FC");
}

TEST(Text, BadArgumentsAreRefused) {
  wchar_t wide[4];
  EXPECT_EQ(plat::NarrowToWide(nullptr, -1, wide, 4), 0);
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
  EXPECT_EQ(plat::NarrowToWide("a", -2, wide, 4), 0);
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
  EXPECT_EQ(plat::NarrowToWide("a", -1, nullptr, 4), 0);
  EXPECT_EQ(plat::LastError(), plat::kErrInvalidParameter);
}

// InitProcess (run by the test main) must leave a locale in which the C
// library formats wide text beyond ASCII.
TEST(Text, WideArgumentsFormatAfterInitProcess) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "[%ls]", L"\\My Documents\\Pr\u00FCfung\\\u03A9mega.bin");
  EXPECT_STREQ(buffer, "[\\My Documents\\Pr\xC3\xBC" "fung\\\xCE\xA9mega.bin]");
}

// FormatText formats as the C library does, except that wide arguments go
// through the program's own codec: a byte carried through wide text comes
// back as that byte, where the C library fails the whole text.
std::string Formatted(size_t capacity, const char* format, ...) {
  std::string out(capacity, '#');
  va_list args;
  va_start(args, format);
  const int length = plat::FormatText(out.data(), capacity, format, args);
  va_end(args);
  out.resize(out.find('\0'));
  return out + "|" + std::to_string(length);
}

TEST(Text, FormatTextCarriesUndecodableBytesThroughWideArguments) {
  const std::wstring path = plat::Widen("/tmp/fw\xFF\xC3\xBC.bin");
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {Formatted(64, "%ls not found\r\n", path.c_str()), "/tmp/fw\xFF\xC3\xBC.bin not found\r\n|26"},
      {Formatted(64, "[%lc]", static_cast<wint_t>(0xDC80)), "[\x80]|3"},
      // A lone surrogate that is no byte's escape becomes U+FFFD.
      {Formatted(64, "[%ls]", L"\xD800"), "[\xEF\xBF\xBD]|5"},
      {Formatted(64, "[%6ls][%-4ls][%.3ls]", L"\u00FC", L"ab", L"a\u00FC\u00FC"), "[    \xC3\xBC][ab  ][a\xC3\xBC]|19"},
      {Formatted(64, "%ls", static_cast<const wchar_t*>(nullptr)), "(null)|6"},
      // Everything else as the C library formats it.
      {Formatted(64, "%d %5.2f %-3s| %x %lld %zu %c %%", -7, 3.14159, "ab", 255u, -1LL, size_t{9}, 'q'),
       "-7  3.14 ab | ff -1 9 q %|25"},
      {Formatted(64, "%*d|%.*s|%hhu", 4, 7, 2, "abc", 300), "   7|ab|44|10"},
      // Cut to the buffer, the length still that of the whole text.
      {Formatted(8, "%ls and %s", L"\u00FC\u00FC", "more"), "\xC3\xBC\xC3\xBC an|13"},
      // A conversion it does not know is written as it stands, with the rest.
      {Formatted(64, "a %n b %d", nullptr, 5), "a %n b %d|9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The debugger output hands the text over as given, and a sink can be
// swapped while another thread writes: once SetDebugSink has returned, the
// old sink is no longer called.
TEST(DebugOutputConcurrency, SinksSwapWhileAnotherThreadWrites) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) plat::DebugOutput(L"writer \u03A9\r\n");
  });
  for (int round = 0; round < 50; ++round) {
    testsupport::DebugCapture capture;
    plat::DebugOutput(L"main ");
    EXPECT_GE(capture.Count("main "), 1);
  }
  stop = true;
  writer.join();
  testsupport::DebugCapture capture;
  plat::DebugOutput(L"no line end");
  plat::DebugOutput(L" \u03A9mega\r\n");
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"no line end", " \xCE\xA9mega\r\n"}));
}

// The handheld's compares ignore the case of letters, also beyond ASCII.
TEST(Text, ComparesIgnoringCase) {
  EXPECT_TRUE(plat::EqualsIgnoringCase("qa71", "QA71"));
  EXPECT_FALSE(plat::EqualsIgnoringCase("QA71", "QA7"));
  EXPECT_TRUE(plat::EqualsIgnoringCase(L"pocketpc", L"PocketPC"));
  EXPECT_FALSE(plat::EqualsIgnoringCase(L"PocketPC", L"PocketPC2"));
  EXPECT_TRUE(plat::EqualsIgnoringCase(L"tm7 rugged", L"TM7", 3));
  EXPECT_FALSE(plat::EqualsIgnoringCase(L"TM", L"TM7", 3));
  EXPECT_TRUE(plat::EqualsIgnoringCase(L"\u00C9TAT", L"\u00E9tat"));
}

}  // namespace
