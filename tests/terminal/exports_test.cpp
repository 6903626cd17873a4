// The binder of outside entry points against the simulated libraries: every
// export found, one the library lacks, one asked of the wrong library, and
// what the missing handler decides.
#include <string>
#include <vector>

#include "hardware_fixture.h"

namespace {

using terminaltest::HandheldFixture;

constexpr int kTessaro = 0;
constexpr int kCeddk = 1;

struct Wanted {
  const char* name;
  int library;
};

struct BindCase {
  const char* name;
  const char* tessaro;          // the build of tessaro.dll installed
  std::vector<Wanted> entries;
  bool go_on;                   // what the missing handler answers
  bool all;                     // BindExports' answer
  std::string filled;           // per entry: '1' filled, '0' empty
  std::vector<std::string> missing;  // the entries the handler was told of, in order
};
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class BindExportsTest : public ::testing::TestWithParam<BindCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(handheld_.LayOut("tm7-qa71"));
    handheld_.InstallLibrary(GetParam().tessaro, "tessaro.dll");
    libraries_[kTessaro] = plat::LoadModule(L"tessaro.dll");
    libraries_[kCeddk] = plat::LoadModule(L"ceddk.dll");
    ASSERT_NE(libraries_[kTessaro], nullptr);
    ASSERT_NE(libraries_[kCeddk], nullptr);
  }
  void TearDown() override {
    for (plat::ModuleHandle library : libraries_) plat::ReleaseModule(library);
  }

  HandheldFixture handheld_;
  plat::ModuleHandle libraries_[2] = {};
};

TEST_P(BindExportsTest, FillsWhatTheLibrariesHold) {
  const BindCase& c = GetParam();
  std::vector<void*> slots(c.entries.size(), nullptr);
  std::vector<term::ExportEntry> entries;
  for (size_t i = 0; i < c.entries.size(); ++i) {
    entries.push_back({c.entries[i].name, c.entries[i].library, &slots[i]});
  }
  std::vector<std::string> missing;
  const bool all = term::BindExports(libraries_, entries.data(), entries.size(),
                                     [&](const term::ExportEntry& entry, plat::ErrorCode error) {
                                       EXPECT_EQ(error, plat::kErrNotFound) << entry.name;
                                       missing.push_back(entry.name);
                                       return c.go_on;
                                     });
  EXPECT_EQ(all, c.all);
  EXPECT_EQ(missing, c.missing);
  std::string filled;
  for (size_t i = 0; i < slots.size(); ++i) {
    filled += slots[i] != nullptr ? '1' : '0';
    // A filled reference is its own library's export of that name.
    if (slots[i] != nullptr) {
      EXPECT_EQ(slots[i], plat::FindExport(libraries_[c.entries[i].library], c.entries[i].name)) << i;
    }
  }
  EXPECT_EQ(filled, c.filled);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, BindExportsTest,
    ::testing::Values(
        BindCase{"AllPresent",
                 "tessaro.dll",
                 {{"Open_HCR0", kTessaro}, {"MmMapIoSpace", kCeddk}, {"Close_HCR0", kTessaro}},
                 false,
                 true,
                 "111",
                 {}},
        BindCase{"ALibraryMissingAnExportGoesOn",
                 "tessaro-noOpen_HCR0.dll",
                 {{"QZTSetTrigAim", kTessaro}, {"Open_HCR0", kTessaro}, {"Close_HCR0", kTessaro}},
                 true,
                 false,
                 "101",
                 {"Open_HCR0"}},
        BindCase{"ALibraryMissingAnExportStops",
                 "tessaro-noOpen_HCR0.dll",
                 {{"QZTSetTrigAim", kTessaro}, {"Open_HCR0", kTessaro}, {"Close_HCR0", kTessaro}},
                 false,
                 false,
                 "100",
                 {"Open_HCR0"}},
        // MmMapIoSpace is ceddk.dll's: asked of tessaro.dll it is missing.
        BindCase{"AnExportOfTheWrongLibrary",
                 "tessaro.dll",
                 {{"MmMapIoSpace", kTessaro}, {"MmMapIoSpace", kCeddk}, {"No_Such_Export", kCeddk}},
                 true,
                 false,
                 "010",
                 {"MmMapIoSpace", "No_Such_Export"}}),
    testsupport::CaseName());

// What is bound already is kept (a table is bound again after a failure
// without losing what it found); no handler means go on; unbinding empties
// the table.
TEST(BindExports, KeepsBoundReferencesAndGoesOnWithoutAHandler) {
  HandheldFixture handheld;
  ASSERT_TRUE(handheld.LayOut("tm7-qa71"));
  handheld.InstallLibrary("tessaro-noOpen_HCR0.dll", "tessaro.dll");
  plat::ModuleHandle library = plat::LoadModule(L"tessaro.dll");
  ASSERT_NE(library, nullptr);
  static int already_bound;
  void* kept = &already_bound;
  void* open = nullptr;
  void* close = nullptr;
  const term::ExportEntry entries[] = {
      {"QZTSetTrigAim", 0, &kept}, {"Open_HCR0", 0, &open}, {"Close_HCR0", 0, &close}};
  EXPECT_FALSE(term::BindExports(&library, entries, nullptr));
  EXPECT_EQ(kept, &already_bound);
  EXPECT_EQ(open, nullptr);
  EXPECT_EQ(close, plat::FindExport(library, "Close_HCR0"));
  term::UnbindExports(entries);
  EXPECT_EQ(kept, nullptr);
  EXPECT_EQ(close, nullptr);
  plat::ReleaseModule(library);
}

}  // namespace
