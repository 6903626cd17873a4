// Port arbitration with the data-collection service, for every adapter that
// inherits it: a port nobody holds, a port the service holds, no service,
// the service's faults, the port's name in the registry and the version
// request through the service.
#include <cstring>
#include <string>
#include <vector>

#include "ferrix.h"
#include "handheld_fixture.h"
#include "trace_log.h"

namespace {

class PortArbitrationContract : public HandheldTest, public ::testing::WithParamInterface<AdapterCase> {
 protected:
  void SetUp() override {
    HandheldTest::SetUp();
    adapter_.reset(GetParam().make());
  }
  void TearDown() override {
    adapter_.reset();
    HandheldTest::TearDown();
  }
  // Lays the root out for the adapter's terminal, with or without the service.
  void Run(bool service_installed = true) {
    sim::TerminalProfile profile = Profile(GetParam().profile);
    profile.service_installed = service_installed;
    LayOut(profile);
  }
  sim::ServiceRecord& service() const { return state()->service; }
  bool Traced(const std::string& text) const { return debug_.Contains(text); }

  std::unique_ptr<CTerminalInterface> adapter_;
};

TEST_P(PortArbitrationContract, APortNobodyHoldsIsOpenedAndClosedWithoutTheService) {
  Run(false);
  ASSERT_TRUE(PortIsFree());
  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("UpgradeScanner - Closing port: COM2:\r\n"));
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("RelinquishTransport - Closing port: COM2:\r\n"));
  EXPECT_FALSE(Traced("Ferrix running"));
  EXPECT_TRUE(PortIsFree());
}

// The service's process holds the port in state 2: the upgrade takes it
// (state 1, the port really closed), and hands it back afterwards (state 2,
// the port really held again).
TEST_P(PortArbitrationContract, APortTheServiceHoldsIsTakenAndGivenBack) {
  Run();
  ASSERT_FALSE(PortIsFree());
  uint32_t port_state = 0;
  EXPECT_EQ(adapter_->AcquirePortState(&port_state), S_OK);
  EXPECT_EQ(port_state, PORT_STATE_ENABLED);

  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("UpgradeScanner - Ferrix running.  Disable port\r\n"));
  EXPECT_EQ(service().port_state.load(), PORT_STATE_DISABLED);
  EXPECT_EQ(service().holding_port.load(), 0u);
  EXPECT_TRUE(PortIsFree());

  // The transport has used the port and closed it: the service gets it back.
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("RelinquishTransport - Closing port: COM2:\r\n"));
  EXPECT_TRUE(Traced("ScannerPortControl - Enabling scanner port 0x1\r\n"));
  EXPECT_EQ(service().port_state.load(), PORT_STATE_ENABLED);
  EXPECT_EQ(service().holding_port.load(), 1u);
  EXPECT_FALSE(PortIsFree());
  EXPECT_EQ(service().state_changes.load(), 2u);
}

// A port the service had left before this run (state 1, disabled by its
// owner) is free: the upgrade uses it and leaves it disabled, as it found it.
TEST_P(PortArbitrationContract, APortDisabledBeforeTheRunStaysDisabled) {
  Run();
  ASSERT_EQ(adapter_->ScannerPortControl(0), S_OK);  // the owner disables it
  ASSERT_EQ(service().port_state.load(), PORT_STATE_DISABLED);
  ASSERT_TRUE(PortIsFree());
  const uint32_t changes = service().state_changes.load();

  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("UpgradeScanner - Closing port: COM2:\r\n"));
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("RelinquishTransport - Closing port: COM2:\r\n"));
  EXPECT_FALSE(Traced("Enable port")) << Trace();
  EXPECT_EQ(service().port_state.load(), PORT_STATE_DISABLED);
  EXPECT_EQ(service().state_changes.load(), changes);
  EXPECT_TRUE(PortIsFree());

  // A later run that takes the port itself gives it back as before.
  ASSERT_EQ(adapter_->ScannerPortControl(1), S_OK);
  ASSERT_FALSE(PortIsFree());
  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_EQ(service().port_state.load(), PORT_STATE_ENABLED);
  EXPECT_FALSE(PortIsFree());
}

// The service had left the port before this run, and another program holds
// it when the run asks: the service is asked nothing new, so the run has not
// taken the port from it and must not hand the port to it afterwards.
TEST_P(PortArbitrationContract, APortLeftBeforeTheRunIsNotHandedBackWhenAnotherHolderLetsGo) {
  Run();
  ASSERT_EQ(adapter_->ScannerPortControl(0), S_OK);  // the owner disables it
  ASSERT_TRUE(HoldPort());                           // and another program opens it
  const uint32_t changes = service().state_changes.load();

  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("UpgradeScanner - Ferrix running.  Disable port\r\n"));
  EXPECT_EQ(service().state_changes.load(), changes) << "the service already reported the port left";
  ReleasePort();
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("RelinquishTransport - Closing port: COM2:\r\n"));
  EXPECT_FALSE(Traced("Enable port")) << Trace();
  EXPECT_EQ(service().port_state.load(), PORT_STATE_DISABLED);
  EXPECT_TRUE(PortIsFree());
}

// A silent run ends with a warm boot, and the next run starts right after
// it. The restarted service must not take the port back from under the
// second run, neither at the restart nor at the handheld's later looks.
TEST_P(PortArbitrationContract, ARunRightAfterAWarmBootKeepsThePortItWasGiven) {
  Run();
  ASSERT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);
  ASSERT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  ASSERT_FALSE(PortIsFree());
  ASSERT_TRUE(plat::KernelIoControl(plat::kIoctlHalWarmBoot, nullptr, 0, nullptr, 0, nullptr));

  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), S_OK);  // the second run, at once
  EXPECT_EQ(service().port_state.load(), PORT_STATE_DISABLED);
  Wait(200);  // the handheld's watcher looks again meanwhile
  EXPECT_EQ(state()->hal.restarts.load(), 1u);
  EXPECT_TRUE(PortIsFree()) << "the restart took the port back from the second run";
  EXPECT_EQ(service().port_state.load(), PORT_STATE_DISABLED);
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_EQ(service().port_state.load(), PORT_STATE_ENABLED);
  EXPECT_FALSE(PortIsFree());
}

// While the service still holds the port, handing it back asks nothing new.
TEST_P(PortArbitrationContract, GivingBackAPortTheServiceHoldsChangesNothing) {
  Run();
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), S_OK);
  EXPECT_TRUE(Traced("RelinquishTransport - Ferrix running.  Enable port\r\n"));
  EXPECT_EQ(adapter_->ScannerPortControl(1), S_OK);
  EXPECT_EQ(service().state_changes.load(), 0u);
  EXPECT_EQ(debug_.Count("ScannerPortControl - "), 2) << Trace();  // only the two "Enabling" lines
}

// No service installed while somebody else holds the port.
TEST_P(PortArbitrationContract, WithoutTheServiceABusyPortCannotBeTaken) {
  Run(false);
  ASSERT_TRUE(HoldPort());
  EXPECT_EQ(adapter_->UpgradeScanner(L"COM2:"), E_FAIL);
  EXPECT_TRUE(Traced("Failed to acquire ADCConnection\r\n"));
  EXPECT_EQ(adapter_->RelinquishTransport(L"COM2:"), E_FAIL);
  EXPECT_TRUE(Traced("RelinquishTransport - Failed to acquire ADCConnection\r\n"));
  uint32_t port_state = 77;
  debug_.Clear();
  EXPECT_EQ(adapter_->AcquirePortState(&port_state), E_FAIL);
  EXPECT_EQ(port_state, 77u);
  EXPECT_EQ(adapter_->ScannerPortControl(0), E_FAIL);
  EXPECT_EQ(Trace(), "");
  EXPECT_NE(Results().find("Failed to acquire ADCConnection"), std::string::npos);
}

// The service's faults, row by row.
struct ServiceFaultCase {
  const char* name;
  sim::Word sim::ServiceRecord::*fault;
  int operation;  // 0 UpgradeScanner, 1 ScannerPortControl(0), 2 AcquirePortState
  HRESULT expected;
  const char* trace;
  const char* err_str;  // recorded in the results record, or nullptr
};

const ServiceFaultCase kServiceFaults[] = {
    {"UpgradeRefused", &sim::ServiceRecord::fault_refuse_state, 0, E_FAIL, "Failed to disable port: 1\r\n",
     "Failed to disable port: 1"},
    {"ControlQueryFails", &sim::ServiceRecord::fault_query_fails, 1, E_FAIL,
     "ScannerPortControl - GetPortState failure. portid: 0x1, hr: 0x80004005\r\n", nullptr},
    {"ControlChangeFails", &sim::ServiceRecord::fault_refuse_state, 1, E_FAIL,
     "ERROR SetPortState. portid: 0x1, hr: 0x80004005\r\n", "ERROR SetPortState. portid: 0x1, hr: 0x80004005"},
    {"StateQueryFails", &sim::ServiceRecord::fault_query_fails, 2, E_FAIL,
     "AcquirePortState - ERROR 0x80004005=GetPortState()\r\n", nullptr},
};

TEST_P(PortArbitrationContract, ServiceFaultsAreTracedAndRecorded) {
  for (const ServiceFaultCase& c : kServiceFaults) {
    SCOPED_TRACE(c.name);
    Run();
    (service().*c.fault).store(1);
    debug_.Clear();
    uint32_t port_state = 0;
    HRESULT hr = S_OK;
    switch (c.operation) {
      case 0: hr = adapter_->UpgradeScanner(L"COM2:"); break;
      case 1: hr = adapter_->ScannerPortControl(0); break;
      default: hr = adapter_->AcquirePortState(&port_state); break;
    }
    EXPECT_EQ(hr, c.expected);
    EXPECT_TRUE(Traced(c.trace)) << Trace();
    EXPECT_EQ(service().port_state.load(), PORT_STATE_ENABLED);
    EXPECT_FALSE(PortIsFree()) << "the service let go of the port";
    const std::string results = Results();
    if (c.err_str != nullptr) {
      EXPECT_NE(results.find(c.err_str), std::string::npos) << results;
    }
    handheld().Stop();
  }
}

TEST_P(PortArbitrationContract, TheTransportNameComesFromTheRegistry) {
  Run();
  wchar_t transport[260];
  std::wmemset(transport, L'#', 260);
  uint32_t size = 512;
  EXPECT_EQ(adapter_->AcquireScanTransportName(transport, &size), S_OK);
  EXPECT_STREQ(transport, L"COM2:");
  EXPECT_EQ(size, 6 * sizeof(wchar_t));
  EXPECT_TRUE(Traced("AcquireScanTransportName - Reading transport name from: "
                     "Software\\Norlith\\ADCPorts\\1\\Devices\\QA71\r\n"));
  EXPECT_TRUE(Traced("AcquireScanTransportName - Transport: COM2:\r\n"));
}

TEST_P(PortArbitrationContract, AMissingDevicesKeyOrValueFails) {
  Run();
  {
    plat::Handle key = plat::kNoHandle;
    ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, L"Software\\Norlith\\ADCPorts\\1\\Devices", false, &key));
    plat::UniqueHandle owner(key);
    ASSERT_TRUE(plat::RegistryDeleteValue(key, L"QA71"));
  }
  wchar_t transport[260] = {};
  uint32_t size = 512;
  EXPECT_EQ(adapter_->AcquireScanTransportName(transport, &size), E_FAIL);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Traced("ReadTransportFromReg - ERROR reading Software\\Norlith\\ADCPorts\\1\\Devices\\QA71\r\n"));

  // No Devices key at all: the size is left alone and the empty name traced.
  testsupport::WriteHostFile(root_.Host("registry.reg"), "REGEDIT4\r\n\r\n");
  debug_.Clear();
  size = 512;
  EXPECT_EQ(adapter_->AcquireScanTransportName(transport, &size), E_FAIL);
  EXPECT_EQ(size, 512u);
  EXPECT_TRUE(Traced("ReadTransportFromReg - ERROR opening Software\\Norlith\\ADCPorts\\1\\Devices\r\n"));
  EXPECT_TRUE(Traced("AcquireScanTransportName - Transport: \r\n"));
}

// The registry reader offers the query no more than its own buffer holds,
// whatever size the caller names, and never reads past the bytes returned.
TEST_P(PortArbitrationContract, ReadTransportFromRegStaysInsideItsBuffer) {
  Run();
  constexpr wchar_t kKey[] = L"Software\\Norlith\\ADCPorts\\1\\Devices";
  auto write = [&](const std::wstring& data, bool terminated) {
    plat::Handle key = plat::kNoHandle;
    ASSERT_TRUE(plat::RegistryOpenKey(plat::RootKey::kLocalMachine, kKey, true, &key));
    plat::UniqueHandle owner(key);
    const size_t chars = data.size() + (terminated ? 1 : 0);
    ASSERT_TRUE(plat::RegistrySetValue(key, L"QA71", plat::kRegString, data.c_str(),
                                       static_cast<uint32_t>(chars * sizeof(wchar_t))));
  };
  auto* ferrix = dynamic_cast<CFerrixInterface*>(adapter_.get());
  ASSERT_NE(ferrix, nullptr);
  std::vector<wchar_t> out(400, L'#');

  // Exactly the local buffer's 260 characters, no terminator: the text ends there.
  write(std::wstring(260, L'A'), false);
  uint32_t size = static_cast<uint32_t>(out.size() * sizeof(wchar_t));
  EXPECT_EQ(ferrix->ReadTransportFromReg(plat::RootKey::kLocalMachine, kKey, L"QA71", out.data(), &size), S_OK);
  EXPECT_EQ(size, 260 * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(out.data()), std::wstring(260, L'A'));

  // Longer than the local buffer, though the caller offers room: refused.
  write(std::wstring(300, L'B'), true);
  size = static_cast<uint32_t>(out.size() * sizeof(wchar_t));
  EXPECT_EQ(ferrix->ReadTransportFromReg(plat::RootKey::kLocalMachine, kKey, L"QA71", out.data(), &size), E_FAIL);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(Traced("ReadTransportFromReg - ERROR reading Software\\Norlith\\ADCPorts\\1\\Devices\\QA71\r\n"));
}

// Version replies of the service: four header bytes, then the text.
struct VersionCase {
  const char* name;
  std::string reply;       // what the service answers
  uint32_t buffer_size;
  HRESULT expected;
  const char* text;        // expected buffer text, or nullptr: failure
  uint32_t length;         // expected length afterwards
};

const VersionCase kVersionCases[] = {
    {"ElevenBytes", std::string("\x30\xC0\x00\x07QA71 FW", 11), 64, S_OK, "QA71 FW", 8},
    {"HeaderOnly", std::string("\x30\xC0\x00\x00", 4), 64, S_OK, "", 1},
    {"CutAtTheBuffer", std::string("\x30\xC0\x00\x07QA71 FW", 11), 8, S_OK, "QA7", 4},
    {"ThreeBytes", std::string("\x30\xC0\x00", 3), 64, E_FAIL, nullptr, 64},
    {"Empty", std::string(), 64, E_FAIL, nullptr, 64},
};

TEST_P(PortArbitrationContract, VersionRequestDropsTheReplyHeader) {
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.name);
    Run();
    std::memcpy(service().version_reply, c.reply.data(), c.reply.size());
    service().version_reply_length.store(static_cast<uint32_t>(c.reply.size()));
    debug_.Clear();
    char buffer[64];
    std::memset(buffer, '#', sizeof(buffer));
    uint32_t length = c.buffer_size;
    EXPECT_EQ(adapter_->ZenraRequestVersion(buffer, &length), c.expected);
    EXPECT_EQ(length, c.length);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
      EXPECT_TRUE(Traced(std::string("CTavoInterface::ZenraRequestVersion - scanner ver: ") + c.text + "\r\n"));
    } else {
      EXPECT_TRUE(Traced("CTavoInterface::ZenraRequestVersion - Error acquiring version.  hr:0x80004005\r\n"))
          << Trace();
    }
    handheld().Stop();
  }
  uint32_t length = 0;
  char buffer[4];
  EXPECT_EQ(adapter_->ZenraRequestVersion(buffer, &length), E_FAIL);
  EXPECT_EQ(adapter_->ZenraRequestVersion(nullptr, &length), E_FAIL);
  EXPECT_EQ(debug_.Count("CTavoInterface::ZenraRequestVersion - Input invalid\r\n"), 2);
}

INSTANTIATE_TEST_SUITE_P(Adapters, PortArbitrationContract,
                         ::testing::ValuesIn(kPortArbitrationAdapters,
                                             kPortArbitrationAdapters + kPortArbitrationAdapterCount),
                         AdapterCaseName());

// --- the connection object's arguments -----------------------------------------

// The connection object takes only what the built-in scanner's command
// interface is asked for with (port id 1, "any", 3); anything else is refused
// and a breach of the terminal's contract.
struct ConnectionArgumentsCase {
  const char* name;
  uint32_t port_id;
  const wchar_t* device;
  uint32_t flags;
  const char* violation;  // nullptr: accepted
};
void PrintTo(const ConnectionArgumentsCase& c, std::ostream* os) { *os << c.name; }

class ConnectionArguments : public HandheldTest, public ::testing::WithParamInterface<ConnectionArgumentsCase> {};

TEST_P(ConnectionArguments, DecideTheCommandInterface) {
  const ConnectionArgumentsCase& c = GetParam();
  LayOut("tavo");
  ASSERT_TRUE(plat::EnterObjectRuntime());
  plat::Guid clsid{};
  ASSERT_TRUE(plat::ClassIdFromProgId(L"Norlith.ADCConnection", &clsid));
  void* object = nullptr;
  ASSERT_TRUE(plat::CreateInProcObject(clsid, plat::kIidAdcConnection, &object));
  auto* connection = static_cast<plat::IAdcConnection*>(object);
  void* device = nullptr;
  const plat::Status status = connection->GetDeviceInterface(plat::kIidZenraCommand, c.port_id, c.device, c.flags,
                                                             &device);
  EXPECT_EQ(status >= 0, c.violation == nullptr);
  EXPECT_EQ(device != nullptr, c.violation == nullptr);
  if (device != nullptr) static_cast<plat::IZenraCommand*>(device)->Release();
  connection->Release();
  plat::LeaveObjectRuntime();
  const std::vector<std::string> expected =
      c.violation == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.violation};
  EXPECT_EQ(sim::ViolationTexts(state()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ConnectionArguments,
    ::testing::Values(
        ConnectionArgumentsCase{"AsTheAdapterAsks", 1, L"any", 3, nullptr},
        ConnectionArgumentsCase{"AnotherPort", 2, L"any", 3,
                                "connection object: GetDeviceInterface(port id 2, device \"any\", 3), expected "
                                "(1, \"any\", 3)"},
        ConnectionArgumentsCase{"ANamedDevice", 1, L"COM2:", 3,
                                "connection object: GetDeviceInterface(port id 1, device other than \"any\", 3), "
                                "expected (1, \"any\", 3)"},
        ConnectionArgumentsCase{"NoDevice", 1, nullptr, 3,
                                "connection object: GetDeviceInterface(port id 1, device other than \"any\", 3), "
                                "expected (1, \"any\", 3)"},
        ConnectionArgumentsCase{"OtherAccess", 1, L"any", 1,
                                "connection object: GetDeviceInterface(port id 1, device \"any\", 1), expected "
                                "(1, \"any\", 3)"}),
    testsupport::CaseName());

}  // namespace
