// The dialog's start-up: the terminal's identity, the engine, its rate and
// port, the firmware files (and why one is missing), the port's state; a
// silent run then starts the upgrade.
#include <cstdio>
#include <cwchar>

#include "platform.h"
#include "run_report.h"
#include "trace_log.h"
#include "upgrade_dlg.h"
#include "upgrade_dlg_parts.h"

using dlg::Hex;
using dlg::kNothingChanged;
using dlg::RecordFailure;
using dlg::Words;

namespace {

constexpr const wchar_t* kTextScannerInvalid = L"Cannot determine or invalid scanner.  Must exit";
constexpr const wchar_t* kTextPsocMissing = L"ERROR Cannot locate PSOC driver. Contact admin.  Must exit.";
constexpr const wchar_t* kTextFirmwareMissing = L"ERROR Cannot locate Blackfin firmware. Contact admin.  Must exit.";
constexpr const wchar_t* kTextDriverMissing = L"ERROR Cannot locate Blackfin driver. Contact admin.  Must exit.";
constexpr const wchar_t* kTextPortState = L"ERROR port state";
constexpr const wchar_t* kTextTransport = L"Cannot setup scanner transport.  Must exit";

constexpr size_t kInfoChars = 256;  // hardware configuration and serial number
constexpr uint32_t kTransportBytes = 512;

// Traces and records a text the terminal gave (kInfoChars buffer), or in its
// place the failure text when the query failed.
void RecordTerminalText(UpgradeResult result, wchar_t* info, int index, const wchar_t* failure, int failureIndex) {
  const bool ok = result >= 0;
  if (ok) {
    info[kInfoChars - 1] = L'\0';
  } else {
    CopyWideCut(info, kInfoChars, failure);
  }
  const uint32_t zone = ok ? ZONE_INFO : ZONE_ERROR;
  TraceMsg(true, zone, "%ls%s", info, "\r\n");
  LogResult(true, ok ? index : failureIndex, zone, "%ls", info);
}

bool StartsWith(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace

std::string CUpgradeDlg::MissingFileReason(const wchar_t* what, const wchar_t* path, wchar_t letter,
                                           const wchar_t* valueName) const {
  if (m_tokens.Given()) {
    const std::string option = Words(std::wstring(1, letter).c_str()) + "<path>";
    if (path[0] == L'\0') return "no " + Words(what) + " was given: give it with " + option + kNothingChanged;
    return "the " + Words(what) + " " + Words(path) + " does not exist (" + plat::HostPath(path) +
           "): give an existing file with " + option + kNothingChanged;
  }
  wchar_t key[kPathChars];
  EngineFilesKey(m_engine, key);
  wchar_t registered[kPathChars] = {};
  if (!RegisteredFilePath(m_engine, valueName, registered) || registered[0] == L'\0') {
    return "the registry names no " + Words(what) + " for the engine " + Words(m_engine) + " (HKEY_LOCAL_MACHINE\\" +
           Words(key) + ", value " + Words(valueName) + "): register it, or give the files on the command line" +
           kNothingChanged;
  }
  return "the " + Words(what) + " " + Words(registered) + " that the registry names for the engine " +
         Words(m_engine) + " does not exist (" + plat::HostPath(registered) + ")" + kNothingChanged;
}

bool CUpgradeDlg::StartUpFileFailure(const wchar_t* text) {
  if (!m_options.silent) Box(text, BoxIcon::kError, BoxButtons::kOk, true);
  m_view->EnableControl(IDC_BUTTON_START, false);
  if (m_options.silent) {
    EndUpgradeDialog(kEndCodeFailure);
    return true;
  }
  return false;
}

void CUpgradeDlg::OnInitDialog(CUpgradeView& view) {
  m_view = &view;
  m_workerView = std::make_unique<CWorkerView>(view);
  PrepareProgressBar();
  RecordTerminalIdentity();
  m_statusKnown = true;
  UpgradeResult running = FindBuiltInEngine();
  if (running < 0) return;
  SetStatusFont();
  running = SettleRateAndPort(running);
  if (running < 0) return;
  if (!FindCoprocessorFiles(&running)) return;
  if (!FindScannerFiles(&running)) return;
  ShowEngineAndFirmware();
  CheckThePortAndStart(running);
}

// Progress bar: 0 to 100 in steps of 1.
void CUpgradeDlg::PrepareProgressBar() {
  m_progressKnown = true;
  m_view->SetProgressRange(0, 100);
  m_view->SetProgressStep(1);
}

// Hardware configuration and serial number: recorded either way.
void CUpgradeDlg::RecordTerminalIdentity() {
  wchar_t info[kInfoChars] = {};
  UpgradeResult got = m_front.GetHardwareConfiguration(info);
  RecordTerminalText(got, info, RESULT_HW_CFG, L"ERROR acquiring Hw Cfg string", RESULT_ERRSTR);
  if (got >= 0) m_hwCfg = Words(info);
  std::wmemset(info, L'\0', kInfoChars);
  got = m_front.GetSerialNumber(info);
  RecordTerminalText(got, info, RESULT_SERIAL_NUM, L"ERROR acquiring Serial Num", RESULT_SERIAL_NUM);
  if (got >= 0) m_serial = Words(info);
  // The first messages of the run have tried both files.
  WarnUnwritableTraceFiles();
}

// The engine built into the terminal; the dialog ends when there is none.
UpgradeResult CUpgradeDlg::FindBuiltInEngine() {
  const bool silent = m_options.silent != 0;
  int32_t type = 254;
  uint32_t size = kEngineNameChars;
  UpgradeResult running = m_front.DetermineScannerType(&type, m_engine, &size);
  m_engine[kEngineNameChars - 1] = L'\0';
  if (running < 0) {
    NoteFailure(std::string("no scan engine found: the terminal reports no engine that Flashwright upgrades (is "
                            "FLASHWRIGHT_ROOT this terminal's device root?)") +
                kNothingChanged);
    RecordFailure(kTextScannerInvalid);
    if (!silent) Box(kTextScannerInvalid, BoxIcon::kWarning, BoxButtons::kOk, true);
    EndUpgradeDialog(kEndCodeFailure);
  }
  return running;
}

void CUpgradeDlg::SetStatusFont() {
  FontRequest bold;
  bold.face = L"Arial";
  bold.height = 15;
  bold.weight = 700;
  m_view->SetControlFont(IDC_STATUS, bold);
  m_view->Repaint();
}

// Rate and port: the command line, the ports key, the engine catalogue.
UpgradeResult CUpgradeDlg::SettleRateAndPort(UpgradeResult running) {
  const bool silent = m_options.silent != 0;
  running = SettleEngineLink(m_options, m_engine, running);
  if (running < 0) {
    // Nothing to talk to the engine with. An interactive dialog stays as laid
    // out; a silent run has nobody to close it, so it ends as a transport
    // failure does.
    if (silent) {
      NoteFailure("no serial rate or port is known for the engine " + Words(m_engine) +
                  ": give them with r<rate> and p<n>" + kNothingChanged);
      RecordFailure(kTextTransport);
      EndUpgradeDialog(kEndCodeFailure);
    }
  }
  return running;
}

// Co-processor files, for engines that have a co-processor. False when the
// dialog ended.
bool CUpgradeDlg::FindCoprocessorFiles(UpgradeResult* running_io) {
  UpgradeResult& running = *running_io;
  if (!StartsWith(m_engine, L"QF27") && !StartsWith(m_engine, L"QE86")) {
    bool failed = false;
    if (m_tokens.Given()) {
      // A command line without a co-processor image asks for no co-processor
      // phase: an empty path is not looked for, so a successful run records
      // no " not found" failure.
      if (m_options.psocImage[0] != L'\0') running = VerifyFile(m_options.psocImage);
      if (m_options.psocImage[0] != L'\0' && running >= 0) {
        running = VerifyFile(m_options.psocDriver);
        failed = running < 0;
        if (failed) NoteFailure(MissingFileReason(L"co-processor driver", m_options.psocDriver, L'f', kValuePsocDriver));
      }
    } else {
      running = VerifyExistance(kValuePsocImage, m_engine, m_options.psocImage);
      if (running < 0) {
        NoteFailure(MissingFileReason(L"co-processor image", m_options.psocImage, L'g', kValuePsocImage));
      } else {
        running = VerifyExistance(kValuePsocDriver, m_engine, m_options.psocDriver);
        if (running < 0) {
          NoteFailure(MissingFileReason(L"co-processor driver", m_options.psocDriver, L'f', kValuePsocDriver));
        }
      }
      failed = running < 0;
    }
    if (failed && StartUpFileFailure(kTextPsocMissing)) return false;
  }
  return true;
}

// Scanner firmware and flash driver. False when the dialog ended.
bool CUpgradeDlg::FindScannerFiles(UpgradeResult* running_io) {
  UpgradeResult& running = *running_io;
  const wchar_t* missing = nullptr;
  if (m_tokens.Given()) {
    running = VerifyFile(m_options.scannerImage);
    if (running < 0) {
      NoteFailure(MissingFileReason(L"firmware image", m_options.scannerImage, L'b', kValueFirmwareImage));
    } else {
      running = VerifyFile(m_options.scannerDriver);
      if (running < 0) {
        NoteFailure(MissingFileReason(L"flash driver", m_options.scannerDriver, L'a', kValueFlashDriver));
      }
    }
    if (running < 0) missing = kTextDriverMissing;
  } else {
    running = VerifyExistance(kValueFirmwareImage, m_engine, m_options.scannerImage);
    if (running < 0) {
      NoteFailure(MissingFileReason(L"firmware image", m_options.scannerImage, L'b', kValueFirmwareImage));
      missing = kTextFirmwareMissing;
    } else {
      running = VerifyExistance(kValueFlashDriver, m_engine, m_options.scannerDriver);
      if (running < 0) {
        NoteFailure(MissingFileReason(L"flash driver", m_options.scannerDriver, L'a', kValueFlashDriver));
        missing = kTextDriverMissing;
      }
    }
  }
  return missing == nullptr || !StartUpFileFailure(missing);
}

// Caption, Exit button, engine name and firmware path.
void CUpgradeDlg::ShowEngineAndFirmware() {
  wchar_t caption[kEngineNameChars + 32] = {};
  std::swprintf(caption, sizeof(caption) / sizeof(caption[0]), L"%ls - %ls", kAppTitle, m_engine);
  TraceMsg(true, ZONE_INFO, "OnInitDialog - Caption: %ls\r\n", caption);
  m_view->SetCaption(caption);
  m_view->SetControlText(IDC_BUTTON_EXIT, L"Exit");
  wchar_t scanner[kEngineNameChars + 16] = {};
  if (m_engine[0] != L'\0') {
    std::swprintf(scanner, sizeof(scanner) / sizeof(scanner[0]), L"Internal %ls", m_engine);
  } else {
    CopyWideCut(scanner, L"Internal (Unknown)");
  }
  m_view->SetControlText(IDC_SCANNER_NAME, scanner);
  m_view->Repaint();
  m_view->SetControlText(IDC_EDIT_FIRMWARE, m_options.scannerImage);
}

// The engine's port must be in the data-collection service's hands; a
// silent run then starts the upgrade.
void CUpgradeDlg::CheckThePortAndStart(UpgradeResult running) {
  const bool silent = m_options.silent != 0;
  uint32_t state = kPortStateNone;
  if (m_options.port[0] != L'\0') {
    state = kPortStateInUse;
  } else if (running >= 0) {
    uint32_t bytes = kTransportBytes;
    running = m_front.AcquireScanTransportName(m_options.port, &bytes);
    m_options.port[kPortChars - 1] = L'\0';
    if (running < 0) {
      NoteFailure("the terminal names no port for the engine " + Words(m_engine) + " (status " +
                  Hex(static_cast<uint32_t>(running)) + "): give the port with p<n>" + kNothingChanged);
    } else {
      running = m_front.AcquirePortState(&state);
      if (running < 0) {
        NoteFailure("the data-collection service cannot be asked about the port " + Words(m_options.port) +
                    " (status " + Hex(static_cast<uint32_t>(running)) +
                    "): warm-boot the terminal and run again, or give the port with p<n>" + kNothingChanged);
      } else if (state != kPortStateInUse) {
        NoteFailure("the data-collection service does not hold the port " + Words(m_options.port) +
                    " (port state " + std::to_string(state) +
                    ", not 2): warm-boot the terminal and run again, or give the port with p<n>" + kNothingChanged);
      }
      if (state == 3 || state == 4) {
        running = kResultFail;
        LogResult(true, RESULT_ERRSTR, ZONE_ERROR, "ERROR port state.  state: %d", static_cast<int>(state));
        if (!silent) Box(kTextPortState, BoxIcon::kWarning, BoxButtons::kOk, true);
      }
    }
  }
  if (running < 0 || state != kPortStateInUse) {
    RecordFailure(kTextTransport);
    if (!silent) Box(kTextTransport, BoxIcon::kWarning, BoxButtons::kOk, true);
    EndUpgradeDialog(kEndCodeFailure);
  } else if (silent) {
    StartUpgradeThread();
  }
}
