// The history: its line format, the locked append with rotation, and the
// streaming reader that skips what it cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "history.h"
#include "history_print.h"
#include "test_support.h"

namespace {

// Exercises the history through its public calls. FormatHistoryLine and ParseHistoryLine
// round-trip a record and classify bad lines. HistoryLineReader and ForEachHistoryLine split bytes
// into numbered lines. HistoryWriter appends under a size limit and moves a full file aside to
// path + ".1". ReadHistory and ReadHistoryWithRotated stream records to one callback and warnings
// to another. SampleRecord sets most fields to non-default values, including a path with quotes
// and a space, and kGood, its formatted line, is the base text the line cases edit with Replace.
HistoryRecord SampleRecord() {
  HistoryRecord r;
  r.time = "2026-12-13T10:42:07Z";
  r.program = "fwflash";
  r.program_version = "0.1.0";
  r.terminal = {"S1234", "0x00A1", "TM7"};
  r.engine.name = "QA71";
  r.engine.autodetect = "A5 71";
  r.engine.scanner_type = 7;
  r.engine.board_id = 0x21;
  r.engine.driver_version = "DRV 1.2";
  r.engine.firmware_before = "FW 1.00";
  r.engine.firmware_after = "FW 2.00";
  r.port = "/dev/pts/3";
  r.baud = 115200;
  r.files = {{"image", "/tmp/\"odd\" name.bin", 131072, std::string(64, 'a')},
             {"driver", "drv.bin", 4096, std::string(64, 'b')}};
  r.phases = {{"detect", 120}, {"driver", 810}, {"erase", 3000}, {"write", 40210}};
  r.result = HistoryResult::kOk;
  r.exit_status = 0;
  r.reason = "QA71 upgraded: FW 2.00";
  r.duration_ms = 44321;
  r.attempt = 2;
  return r;
}

// Formatting the parsed record again must reproduce the line byte for byte, which checks every
// written field in one comparison.
TEST(HistoryLineTest, ARecordComesBackWhole) {
  const HistoryRecord r = SampleRecord();
  const std::string line = FormatHistoryLine(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // rfind with position 0 is a starts-with test: the schema member must come first in the line.
  EXPECT_EQ(line.rfind("{\"schema\":\"flashwright.history/1\",", 0), 0u) << line;
  HistoryRecord back;
  std::string why;
  ASSERT_EQ(ParseHistoryLine(line, &back, &why), HistoryLineStatus::kOk) << why;
  EXPECT_EQ(FormatHistoryLine(back), line);
  EXPECT_EQ(back.File("image")->path, "/tmp/\"odd\" name.bin");
  EXPECT_EQ(*back.engine.board_id, 0x21u);
  EXPECT_EQ(back.attempt, 2u);
}

// Unset optional numbers must come back unset rather than as zero, and empty lists must come back
// empty.
TEST(HistoryLineTest, UnknownBoardAndEmptyListsSurviveTheRoundTrip) {
  HistoryRecord r = SampleRecord();
  r.engine.scanner_type.reset();
  r.engine.board_id.reset();
  r.files.clear();
  r.phases.clear();
  r.result = HistoryResult::kInterrupted;
  HistoryRecord back;
  ASSERT_EQ(ParseHistoryLine(FormatHistoryLine(r), &back), HistoryLineStatus::kOk);
  EXPECT_FALSE(back.engine.board_id.has_value());
  EXPECT_EQ(back.result, HistoryResult::kInterrupted);
  EXPECT_TRUE(back.files.empty());
}

// A depot's unit: its label and its adapter's serial number come back; a
// record without them (every record before them) writes neither field.
TEST(HistoryLineTest, AUnitsLabelAndAdapterAreOptionalFields) {
  HistoryRecord r = SampleRecord();
  // With label and adapter_serial empty, neither key appears in the line at all.
  EXPECT_EQ(FormatHistoryLine(r).find("label"), std::string::npos);
  EXPECT_EQ(FormatHistoryLine(r).find("adapter_serial"), std::string::npos);
  r.label = "WO-1001";
  r.adapter_serial = "A50285BI";
  HistoryRecord back;
  ASSERT_EQ(ParseHistoryLine(FormatHistoryLine(r), &back), HistoryLineStatus::kOk);
  EXPECT_EQ(back.label, "WO-1001");
  EXPECT_EQ(back.adapter_serial, "A50285BI");
  std::string why;
  // A label of the wrong JSON kind makes the whole line foreign, not just the field, and the
  // reason names the field.
  EXPECT_EQ(ParseHistoryLine(R"({"schema":"flashwright.history/1","time":"2026-12-13T10:42:07Z","result":"ok","label":7})",
                             &back, &why),
            HistoryLineStatus::kForeign);
  EXPECT_NE(why.find("label"), std::string::npos) << why;
}

// "today" becomes midnight of the current UTC day: the first 10 characters of HistoryTimeNow (the
// date part) followed by T00:00:00Z. Any other word is refused, and the error lists the accepted
// forms.
TEST(HistorySinceTest, TodayIsTheUtcDaysMidnight) {
  std::string since;
  std::string error;
  ASSERT_TRUE(ParseHistorySince("today", &since, &error)) << error;
  EXPECT_EQ(since, HistoryTimeNow().substr(0, 10) + "T00:00:00Z");
  EXPECT_FALSE(ParseHistorySince("yesterday", &since, &error));
  EXPECT_NE(error.find("give today, YYYY-MM-DD"), std::string::npos) << error;
}

TEST(HistoryLineTest, ADeferredRunKeepsThePowerAtItsStartAndEnd) {
  HistoryRecord r = SampleRecord();
  r.result = HistoryResult::kDeferred;
  // An unknown source with no battery level must come back without a level, not with zero.
  r.power_start = {"battery", 12u};
  r.power_end = {"unknown", std::nullopt};
  HistoryRecord back;
  ASSERT_EQ(ParseHistoryLine(FormatHistoryLine(r), &back), HistoryLineStatus::kOk);
  EXPECT_EQ(back.result, HistoryResult::kDeferred);
  EXPECT_EQ(back.power_start.source, "battery");
  EXPECT_EQ(back.power_start.battery, 12u);
  EXPECT_EQ(back.power_end.source, "unknown");
  EXPECT_FALSE(back.power_end.battery.has_value());
  // A record that did not read the power writes none.
  EXPECT_EQ(FormatHistoryLine(SampleRecord()).find("power_"), std::string::npos);
}

// One row of the line-classification table: the input line, the expected status and a fragment of
// the expected reason.
struct LineCase {
  const char* name;
  std::string line;
  HistoryLineStatus status;
  const char* why;  // a part of the reason given
};

class HistoryLineCase : public ::testing::TestWithParam<LineCase> {};

TEST_P(HistoryLineCase, IsClassifiedWithItsReason) {
  HistoryRecord r;
  std::string why;
  // Both the status and the reason are checked. An empty fragment, as in UnknownFieldsAreIgnored,
  // matches any reason.
  EXPECT_EQ(ParseHistoryLine(GetParam().line, &r, &why), GetParam().status);
  EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
}

// Built once at static initialization. The sample's board_id 0x21 appears in it as 33, which is
// the text BoardBeyond32Bits replaces.
const std::string kGood = FormatHistoryLine(SampleRecord());

// Replaces only the first occurrence of from. from must occur in text, because find gives npos
// otherwise and replace at npos throws.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// NotAnObject is valid JSON but has no schema, so it is foreign rather than not JSON. NewerSchema
// changes only the version digit and yields kNewerSchema instead of foreign.
// UnknownFieldsAreIgnored inserts a nested member the reader does not know and still parses.
INSTANTIATE_TEST_SUITE_P(
    Lines, HistoryLineCase,
    ::testing::Values(
        LineCase{"CutShort", kGood.substr(0, kGood.size() / 2), HistoryLineStatus::kNotJson, "not JSON"},
        LineCase{"PlainText", "flashed 3 engines", HistoryLineStatus::kNotJson, "not JSON"},
        LineCase{"NotAnObject", "[1,2]", HistoryLineStatus::kForeign, "no \"schema\""},
        LineCase{"OtherSchema", R"({"schema":"acme.log/1","time":"x","result":"ok"})", HistoryLineStatus::kForeign,
                 "acme.log/1"},
        LineCase{"SchemaWithoutVersion", R"({"schema":"flashwright.history/","result":"ok"})",
                 HistoryLineStatus::kForeign, "schema"},
        LineCase{"NewerSchema", Replace(kGood, "history/1", "history/2"), HistoryLineStatus::kNewerSchema,
                 "flashwright.history/2"},
        LineCase{"WrongKind", Replace(kGood, "\"baud\":115200", "\"baud\":\"fast\""), HistoryLineStatus::kForeign,
                 "\"baud\" is not a whole number"},
        LineCase{"NegativeSize", Replace(kGood, "\"size\":4096", "\"size\":-1"), HistoryLineStatus::kForeign,
                 "\"size\""},
        LineCase{"BoardBeyond32Bits", Replace(kGood, "\"board_id\":33", "\"board_id\":4294967296"),
                 HistoryLineStatus::kForeign, "\"board_id\""},
        LineCase{"UnknownResult", Replace(kGood, "\"result\":\"ok\"", "\"result\":\"great\""),
                 HistoryLineStatus::kForeign, "great"},
        LineCase{"NoTime", Replace(kGood, "\"time\":\"2026-12-13T10:42:07Z\",", ""), HistoryLineStatus::kForeign,
                 "no \"time\""},
        LineCase{"UnknownFieldsAreIgnored", Replace(kGood, "\"port\"", "\"later\":{\"x\":[1]},\"port\""),
                 HistoryLineStatus::kOk, ""}),
    testsupport::CaseName());

// The line reader gives the same lines however the bytes come: whole, a
// byte at a time, or in chunks that cut lines and CR LF pairs apart.
TEST(HistoryLineReaderTest, LinesAreTheSameWhereverTheChunksCut) {
  // A line of exactly kHistoryLineMax bytes is kept whole. A longer one is reported as tooLong
  // with empty text.
  const std::string longest(kHistoryLineMax, 'a');
  const std::string bytes = "one\r\n\nsecond line\n" + longest + "\n" + longest + "\r\n" + longest + "b\n" +
                            "tail\r";
  struct Got {
    std::string text;
    size_t number;
    bool tooLong, unterminated;
    bool operator==(const Got& o) const {
      return text == o.text && number == o.number && tooLong == o.tooLong && unterminated == o.unterminated;
    }
  };
  const std::vector<Got> expected = {{"one", 1, false, false},   {"", 2, false, false},
                                     {"second line", 3, false, false}, {longest, 4, false, false},
                                     {"", 5, true, false},       {"", 6, true, false},
                                     {"tail", 7, false, true}};
  // The chunk sizes feed the bytes whole, one byte at a time, split between CR and LF, at odd
  // offsets, and in pieces smaller than one long line.
  for (const size_t chunk : {bytes.size(), size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    std::vector<Got> got;
    HistoryLineReader reader([&](const HistoryFileLine& line) {
      got.push_back({std::string(line.text), line.number, line.tooLong, line.unterminated});
      // Returning true asks the reader to go on.
      return true;
    });
    for (size_t at = 0; at < bytes.size(); at += chunk) ASSERT_TRUE(reader.Feed(std::string_view(bytes).substr(at, chunk)));
    ASSERT_TRUE(reader.Finish());
    EXPECT_TRUE(got == expected) << "chunks of " << chunk << ": " << got.size() << " lines";
  }
  // A last line cut short past the limit is said too long, and no line end ends nothing more.
  std::vector<size_t> numbers;
  // A file ending in an over-long line with no line end gives exactly one line, numbered 1,
  // flagged both too long and unterminated.
  EXPECT_TRUE(ForEachHistoryLine(longest + "c", [&](const HistoryFileLine& line) {
    EXPECT_TRUE(line.tooLong && line.unterminated);
    numbers.push_back(line.number);
    return true;
  }));
  EXPECT_EQ(numbers, (std::vector<size_t>{1}));
  // "x\n" yields only "x". An empty line after the final newline would make the callback return
  // false, and the call would then return false.
  EXPECT_TRUE(ForEachHistoryLine("x\n", [&](const HistoryFileLine& line) { return line.text == "x"; }));
}

class HistoryFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return root_.Host("My Documents/flwright-history.jsonl"); }

  struct Read {
    HistoryReadStatus status;
    std::vector<HistoryRecord> records;
    std::vector<size_t> lines;
    std::vector<std::string> warnings;
  };
  // Collects each record with its line number, and each warning. With withRotated, the rotation
  // test shows records of the ".1" file arriving before those of path.
  Read ReadAll(const std::string& path, bool withRotated = false) const {
    Read out;
    const auto onRecord = [&](const HistoryRecord& r, size_t line) {
      out.records.push_back(r);
      out.lines.push_back(line);
      return true;
    };
    const auto onWarning = [&](const std::string& w) { out.warnings.push_back(w); };
    out.status = withRotated ? ReadHistoryWithRotated(path, onRecord, onWarning)
                             : ReadHistory(path, onRecord, onWarning);
    return out;
  }

  testsupport::TempDeviceRoot root_;
};

TEST_F(HistoryFileTest, ADamagedFileIsReadAroundItsBadLinesWhichAreNamed) {
  const std::string good = kGood + "\n";
  const std::string newer = Replace(kGood, "history/1", "history/7") + "\n";
  const std::string overlong = "{\"pad\":\"" + std::string(kHistoryLineMax, 'x') + "\"}\n";
  // Lines: 1 good; 2 a comment, warned as not JSON; 3 empty, skipped without a warning; 4 newer
  // schema; 5 good; 6 over the limit; 7 empty after the CR LF pair; 8 the FW 3.00 record ended by
  // CR LF; 9 a 40-byte fragment with no line end, warned as cut short.
  testsupport::WriteHostFile(Path(), good + "# not a record\n" + "\n" + newer + good + overlong + "\r\n" +
                                         Replace(kGood, "FW 2.00", "FW 3.00") + "\r\n" +
                                         kGood.substr(0, 40));
  const Read r = ReadAll(Path());
  EXPECT_EQ(r.status, HistoryReadStatus::kOk);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.lines, (std::vector<size_t>{1, 5, 8}));
  EXPECT_EQ(r.records[2].engine.firmware_after, "FW 3.00");
  ASSERT_EQ(r.warnings.size(), 4u);
  // The full warning format is path:line: skipped: reason, where the reason carries the JSON
  // reader's own error text.
  EXPECT_EQ(r.warnings[0], Path() + ":2: skipped: not JSON (at byte 0: expected a value)");
  EXPECT_NE(r.warnings[1].find(":4: skipped: written by a newer schema"), std::string::npos) << r.warnings[1];
  EXPECT_NE(r.warnings[2].find(":6: skipped: longer than 65536 bytes"), std::string::npos) << r.warnings[2];
  EXPECT_NE(r.warnings[3].find(":9: skipped: cut short"), std::string::npos) << r.warnings[3];
}

// A missing file is an empty history with no warning. A folder in its place fails the read and
// gives a single warning.
TEST_F(HistoryFileTest, AMissingFileIsAnEmptyHistoryAndAFolderIsOneWarning) {
  Read r = ReadAll(Path());
  EXPECT_EQ(r.status, HistoryReadStatus::kMissing);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(::mkdir(Path().c_str(), 0755), 0);
  r = ReadAll(Path());
  EXPECT_EQ(r.status, HistoryReadStatus::kFailed);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{Path() + ": is a folder, not a history file"}));
}

TEST_F(HistoryFileTest, TheCallbackCanStopTheReading) {
  HistoryWriter writer(Path());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.Append(SampleRecord()));
  int seen = 0;
  // The callback returns false on the second record, so the third is never delivered and the read
  // reports kStopped.
  EXPECT_EQ(ReadHistory(Path(), [&](const HistoryRecord&, size_t) { return ++seen < 2; }, {}),
            HistoryReadStatus::kStopped);
  EXPECT_EQ(seen, 2);
}

TEST_F(HistoryFileTest, AnAppendAfterARecordCutShortKeepsBothTheOldAndTheNew) {
  testsupport::WriteHostFile(Path(), kGood + "\n" + kGood.substr(0, 30));
  HistoryWriter writer(Path());
  ASSERT_TRUE(writer.Append(SampleRecord()));
  const Read r = ReadAll(Path());
  EXPECT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.lines, (std::vector<size_t>{1, 3}));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find(":2: skipped: not JSON"), std::string::npos) << r.warnings[0];
}

// The first failed append gives a warning naming the path and cause. The same writer's second
// failure gives an empty one. A fresh writer whose folder is missing names that cause.
TEST_F(HistoryFileTest, AHistoryThatCannotBeWrittenIsSaidOnce) {
  ASSERT_EQ(::mkdir(Path().c_str(), 0755), 0);
  HistoryWriter writer(Path());
  std::string warning;
  EXPECT_FALSE(writer.Append(SampleRecord(), &warning));
  EXPECT_EQ(warning.rfind("the history " + Path() + " cannot be written (", 0), 0u) << warning;
  std::string second;
  EXPECT_FALSE(writer.Append(SampleRecord(), &second));
  EXPECT_EQ(second, "");
  HistoryWriter nowhere(root_.Host("no such folder/h.jsonl"));
  EXPECT_FALSE(nowhere.Append(SampleRecord(), &warning));
  EXPECT_NE(warning.find("(no such file or folder)"), std::string::npos) << warning;
}

TEST_F(HistoryFileTest, AFullHistoryIsMovedAsideAndBothAreReadInOrder) {
  // The + 1 is the newline. Attempts 1 to 7 are one digit, like the sample's 2, so every appended
  // line is exactly lineSize bytes.
  const uint64_t lineSize = kGood.size() + 1;
  HistoryWriter writer(Path(), 3 * lineSize);  // three records fill it
  for (uint32_t i = 1; i <= 7; ++i) {
    HistoryRecord r = SampleRecord();
    r.attempt = i;
    ASSERT_TRUE(writer.Append(r));
  }
  // 1-3 filled the first file, 4-6 the second (now aside), 7 starts anew;
  // the first generation is gone, not the records of the one aside.
  const Read r = ReadAll(Path(), true);
  ASSERT_EQ(r.records.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(r.records[i].attempt, i + 4);
  EXPECT_TRUE(r.warnings.empty());
}

// Eight threads each use their own writer on one path. The 20 MiB limit is far above 800 lines, so
// no rotation happens. All 800 records parsing without a single warning shows that no two appends
// interleaved.
TEST(HistoryConcurrencyTest, ConcurrentAppendersNeverTearALine) {
  testsupport::TempDeviceRoot root;
  const std::string path = root.Host("My Documents/flwright-history.jsonl");
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HistoryWriter writer(path, 20 * 1024 * 1024);
      for (int i = 0; i < kEach; ++i) {
        HistoryRecord r = SampleRecord();
        r.port = "port" + std::to_string(t);
        r.reason = std::string(static_cast<size_t>(100 + 37 * i), 'r');  // lines of many lengths
        EXPECT_TRUE(writer.Append(r));
      }
    });
  }
  for (auto& t : threads) t.join();
  int records = 0;
  int warnings = 0;
  // ++records > 0 is always true, so the callback counts every record and never stops the read.
  ReadHistory(path, [&](const HistoryRecord&, size_t) { return ++records > 0; }, [&](const std::string&) { ++warnings; });
  EXPECT_EQ(records, kThreads * kEach);
  EXPECT_EQ(warnings, 0);
}

// Appenders racing across rotations: every line in either generation is
// whole, and the current file never passes its limit by more than a line.
TEST(HistoryConcurrencyTest, ConcurrentAppendersAcrossRotationsNeverTearALine) {
  // The 32 KiB limit forces many rotations during the run. Each of the two files must hold
  // records, have no bad line, and stay below the limit plus one maximal line.
  testsupport::TempDeviceRoot root;
  const std::string path = root.Host("My Documents/flwright-history.jsonl");
  constexpr uint64_t kRotateAt = 32 * 1024;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      HistoryWriter writer(path, kRotateAt);
      for (int i = 0; i < 120; ++i) {
        HistoryRecord r = SampleRecord();
        r.port = "port" + std::to_string(t);
        r.reason = std::string(static_cast<size_t>(50 + 13 * i), 'r');
        EXPECT_TRUE(writer.Append(r));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& file : {path, path + ".1"}) {
    int records = 0;
    std::vector<std::string> warnings;
    ReadHistory(file, [&](const HistoryRecord&, size_t) { return ++records > 0; },
                [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_GT(records, 0) << file;
    EXPECT_TRUE(warnings.empty()) << file << ": " << warnings.front();
    EXPECT_LT(testsupport::ReadHostFile(file).size(), kRotateAt + kHistoryLineMax) << file;
  }
}

// Formatted from the C library's UTC clock, under a zone 5 hours off UTC, so
// that local time would not pass.
TEST(HistoryTimeTest, NowIsUtcInIso8601) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  // The zone is set before the call and restored right after it, with tzset each time so the C
  // library rereads TZ.
  setenv("TZ", "XYZ-5", 1);
  tzset();
  const auto utc = [](std::time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text);
  };
  // before and after bracket the call, so a clock tick during it still finds a matching second.
  const std::time_t before = std::time(nullptr);
  const std::string now = HistoryTimeNow();
  const std::time_t after = std::time(nullptr);
  if (zone != nullptr) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) matched = matched || now == utc(t);
  EXPECT_TRUE(matched) << now << " is not UTC between " << utc(before) << " and " << utc(after);
}

}  // namespace
