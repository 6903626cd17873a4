// The check a run makes against the package's manifest before anything is
// erased. In two steps:
// - CheckBeforeUpgrade, before the port is touched: the manifest is found
//   (given, or beside the image as "<image>.manifest.json") and read, its
//   signature checked against the trusted keys (when some are configured),
//   every file of the run is listed, each file's size matches, and each file
//   but the image matches its SHA-256 (the image is hashed once, as the
//   upgrade reads it);
// - ManifestGate, one of the upgrade's gates (upgrade_add_gate): once the
//   engine has told its board, the board is among the manifest's and the
//   image's and driver's SHA-256, hashed from the bytes the upgrade read,
//   match; otherwise it refuses, and nothing is erased.
// A run without a manifest, where none is required, is not checked at all.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine_protocol.h"
#include "history.h"
#include "manifest.h"

namespace manifest {

// The exit status of flashwright and fwflash when the firmware files are not
// approved by the manifest (or none is found where one is required).
constexpr int kExitNotApproved = 6;

struct CheckSettings {
  std::string manifest;                   // given; empty: the one beside the image
  std::vector<std::string> trusted_keys;  // PEM public keys; none: the signature is not checked
  bool required = false;                  // an image without a valid manifest is refused
};

enum class CheckResult {
  kNone,     // no manifest beside the image and none required: the run goes on unchecked
  kPassed,   // checked so far; the gate checks the rest
  kRefused,  // the run stops here: `reason` says why
};

struct PreCheck {
  CheckResult result = CheckResult::kNone;
  std::string path;     // the manifest's
  Manifest manifest;
  std::string key;      // the trusted key its signature verified against ("" unchecked)
  std::string reason;   // kRefused: one sentence naming the file
};

// The terminal's policy, in HKEY_LOCAL_MACHINE\Software\Norlith\Flashwright:
// "TrustedKeys", the paths of the PEM public keys the signature must verify
// against (a multi-string, or one string of paths separated by ';'), and
// "RequireManifest" (DWORD, 1: an image without a valid manifest is refused).
// A missing key or value leaves the settings as they are.
constexpr const wchar_t* kPolicyKey = L"Software\\Norlith\\Flashwright";
void ReadManifestPolicy(CheckSettings* settings);

// The first step; traces its verdict, and a refusal as the run's ErrStr.
PreCheck CheckBeforeUpgrade(const CheckSettings& settings, const PackageFiles& files);

// The second step: while it lives it is one of the upgrade's gates.
class ManifestGate {
 public:
  ManifestGate(const PreCheck& checked, const PackageFiles& files);
  ~ManifestGate();
  ManifestGate(const ManifestGate&) = delete;
  ManifestGate& operator=(const ManifestGate&) = delete;

  // Whether this gate refused the last upgrade, and why.
  bool Refused() const { return !m_reason.empty(); }
  const std::string& Reason() const { return m_reason; }

 private:
  static GateVerdict Decide(const EngineReport& engine, const char* image, void* context);

  std::string m_path;
  Manifest m_manifest;
  PackageFiles m_files;
  std::string m_reason;
};

// fwinfo --verify: the files the manifest names, found beside it by name,
// checked against it, and its signature against the keys (none: unchecked).
struct FileVerdict {
  FileEntry entry;     // as the manifest lists it
  std::string path;    // where it was looked for
  bool readable = false;
  uint64_t size = 0;
  std::string sha256;
  bool matches = false;
  std::string trouble; // why it cannot be read
};
struct PackageVerdict {
  std::string path;
  Manifest manifest;
  bool readable = false;       // the manifest was read and is valid
  std::string trouble;         // why not, or why the signature fails
  bool signature_checked = false;
  bool signature_valid = false;
  std::string key;             // the key it verified against
  std::vector<FileVerdict> files;
  bool Approved() const;
};
PackageVerdict VerifyPackage(const std::string& manifest_path, const std::vector<std::string>& trusted_keys);

// --if-changed with a manifest: while it lives it is one of the upgrade's
// gates, asked after the history's own (IfChangedGate), and it skips an
// engine the history has no record of running this image when the engine
// already reports the manifest's version on one of the manifest's boards,
// and no record of this engine in the history says its last flash failed
// (a failed or interrupted run may have left the flash half written).
class ManifestCurrentGate {
 public:
  // sameEngine: whether a history record is one of this engine's.
  ManifestCurrentGate(const PreCheck& checked, std::string historyPath,
                      std::function<bool(const HistoryRecord&)> sameEngine);
  ~ManifestCurrentGate();
  ManifestCurrentGate(const ManifestCurrentGate&) = delete;
  ManifestCurrentGate& operator=(const ManifestCurrentGate&) = delete;

  bool Matched() const { return m_matched; }
  // What a skipped run says: "the engine already runs NBRTVAAS 2.00, the
  // version of the manifest m.json; nothing was flashed".
  std::string SkipText() const;

 private:
  static GateVerdict Decide(const EngineReport& engine, const char* image, void* context);

  std::string m_path;
  Manifest m_manifest;
  std::string m_historyPath;
  std::function<bool(const HistoryRecord&)> m_sameEngine;
  bool m_matched = false;
};

// The reason a file does not match its entry: "the image fw.bin does not
// match the manifest m.json: SHA-256 0123456789ab, the manifest says
// fedcba987654".
std::string MismatchText(const char* role, const std::string& file, const std::string& manifest_path,
                         const std::string& sha256, const std::string& expected);

}  // namespace manifest
