// The object runtime (class ids, per-thread entry, ProgID look-up, in-process
// creation) and the running program's id and path.
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

using testsupport::TempDeviceRoot;

struct GuidCase {
  const wchar_t* text;
  bool valid;
};

const GuidCase kGuidCases[] = {
    {L"{6E6F726C-6164-4300-8000-0000000000C0}", true},
    {L"{6e6f726c-6164-4300-8000-0000000000c0}", true},
    {L"6E6F726C-6164-4300-8000-0000000000C0", false},    // no braces
    {L"{6E6F726C-6164-4300-8000-0000000000C0", false},   // no closing brace
    {L"{6E6F726C-6164-4300-8000-0000000000C0}x", false}, // trailing text
    {L"{6E6F726C-6164-4300-80000-000000000C0}", false},  // dash misplaced
    {L"{6E6F726G-6164-4300-8000-0000000000C0}", false},  // not hex
    {L"{6E6F726C-6164-4300-8000-0000000000C}", false},   // short
    {L"", false},
};

TEST(Objects, ParsesClassIdText) {
  for (const GuidCase& c : kGuidCases) {
    SCOPED_TRACE(plat::Narrow(c.text));
    plat::Guid guid{0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(plat::ParseGuid(c.text, &guid), c.valid);
    if (c.valid) {
      const plat::Guid expected{0x6E6F726C, 0x6164, 0x4300, {0x80, 0, 0, 0, 0, 0, 0, 0xC0}};
      EXPECT_TRUE(guid == expected);
    } else {
      EXPECT_EQ(guid.data1, 0xAAAAAAAAu) << "a failed parse wrote the output";
    }
  }
}

class ObjectRuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (plat::LeaveObjectRuntime()) {
    }
  }
  void SetDefault(const std::wstring& key, const std::wstring& value) {
    plat::Handle handle = plat::kNoHandle;
    ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kClassesRoot, key.c_str(), true, &handle));
    plat::UniqueHandle owner(handle);
    ASSERT_TRUE(plat::RegistrySetValue(handle, L"", plat::kRegString, value.c_str(),
                                       static_cast<uint32_t>((value.size() + 1) * sizeof(wchar_t))));
  }
  // Registers a ProgID for the class with the given library.
  void Register(const std::wstring& library) {
    SetDefault(L"Test.Object\\CLSID", kClassText);
    SetDefault(std::wstring(L"CLSID\\") + kClassText + L"\\InprocServer32", library);
  }
  // Creates the registered class; returns the platform error (kErrNone on success).
  plat::ErrorCode Create(plat::Status* status = nullptr) {
    plat::Guid clsid{};
    if (!plat::ClassIdFromProgId(L"Test.Object", &clsid)) return plat::LastError();
    void* object = reinterpret_cast<void*>(1);
    if (plat::CreateInProcObject(clsid, plat::kIidAdcConnection, &object, status)) {
      static_cast<plat::IObject*>(object)->Release();
      return plat::kErrNone;
    }
    EXPECT_EQ(object, nullptr);
    return plat::LastError();
  }

  static constexpr const wchar_t* kClassText = L"{6E6F726C-6164-4300-8000-0000000000C0}";
  TempDeviceRoot root_;
};

TEST_F(ObjectRuntimeTest, EntryNestsPerThread) {
  EXPECT_FALSE(plat::LeaveObjectRuntime());
  EXPECT_EQ(plat::LastError(), plat::kErrNotInitialized);
  EXPECT_TRUE(plat::EnterObjectRuntime());
  EXPECT_TRUE(plat::EnterObjectRuntime());
  EXPECT_TRUE(plat::LeaveObjectRuntime());
  EXPECT_TRUE(plat::LeaveObjectRuntime());
  EXPECT_FALSE(plat::LeaveObjectRuntime());
}

TEST_F(ObjectRuntimeTest, CreationFailsClearlyAtEveryStep) {
  root_.InstallEventLogLibrary();
  // Nothing registered.
  EXPECT_TRUE(plat::EnterObjectRuntime());
  EXPECT_EQ(Create(), plat::kErrNotFound);
  // A class id text that does not parse.
  SetDefault(L"Test.Object\\CLSID", L"not a class id");
  EXPECT_EQ(Create(), plat::kErrBadFormat);
  // Registered, but the library is missing.
  Register(L"Missing.dll");
  EXPECT_EQ(Create(), plat::kErrNotFound);
  // A library without the factory export.
  Register(L"QZTEventLog.dll");
  EXPECT_EQ(Create(), plat::kErrNotFound);
  // Not entered on this thread.
  EXPECT_TRUE(plat::LeaveObjectRuntime());
  EXPECT_EQ(Create(), plat::kErrNotInitialized);
}

// The connection object's factory refuses while its service does not run.
TEST_F(ObjectRuntimeTest, AFactoryThatRefusesReportsItsStatus) {
  testsupport::WriteHostFile(root_.Host("Windows/ADCConnection.dll"),
                             testsupport::ReadHostFile(FLASHWRIGHT_SIMLIB_DIR "/terminal/ADCConnection.dll"));
  Register(L"ADCConnection.dll");
  EXPECT_TRUE(plat::EnterObjectRuntime());
  plat::Status status = plat::kStatusOk;
  EXPECT_EQ(Create(&status), plat::kErrIo);
  EXPECT_EQ(status, plat::kStatusFail);
}

TEST(Program, IdAndPathInDeviceRootForm) {
  EXPECT_EQ(plat::ProcessId(), static_cast<uint32_t>(getpid()));
  {
    TempDeviceRoot root;  // the test program lies outside it: its host path
    const std::wstring path = plat::ProgramPath();
    EXPECT_EQ(path.front(), L'/');
    EXPECT_NE(path.find(L"test_platform"), std::wstring::npos);
  }
  // Under the device root: the handheld's form.
  const char* previous = getenv("FLASHWRIGHT_ROOT");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("FLASHWRIGHT_ROOT", FLASHWRIGHT_BIN_DIR, 1);
  EXPECT_EQ(plat::ProgramPath(), L"\\tests\\platform\\test_platform");
  plat::SetProgramPathOverride(L"\\Windows\\Flashwright.exe");
  EXPECT_EQ(plat::ProgramPath(), L"\\Windows\\Flashwright.exe");
  plat::SetProgramPathOverride(nullptr);
  if (previous != nullptr) {
    setenv("FLASHWRIGHT_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("FLASHWRIGHT_ROOT");
  }
}

}  // namespace
