// fwinfo --manifest, --verify and --sign.
#include "fwinfo_manifest.h"

#include <cstdio>

#include "history_print.h"
#include "json.h"
#include "manifest_check.h"

namespace fwinfo {

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

// Boards are joined with "; "; a manifest without boards gives an empty text.
std::string BoardsText(const manifest::Manifest& m) {
  std::string text;
  for (const manifest::Board& b : m.boards) {
    text += (text.empty() ? "" : "; ") + std::string("scanner type ") + Hex(b.scanner_type) + ", board id " +
            Hex(b.board_id);
  }
  return text;
}

void PrintVerdictText(const manifest::PackageVerdict& v) {
  std::printf("Manifest:  %s (%s)\n", Printable(manifest::BaseName(v.path)).c_str(), manifest::kSchema);
  std::printf("Version:   %s\n", Printable(v.manifest.version).c_str());
  if (!v.manifest.text.empty()) std::printf("Text:      %s\n", Printable(v.manifest.text).c_str());
  std::printf("Boards:    %s\n", BoardsText(v.manifest).c_str());
  for (const manifest::FileVerdict& f : v.files) {
    // An unreadable file is reported as missing with its trouble; a readable file that does not
    // match shows both the found size and hash and the manifest's.
    std::string state = "matches";
    if (!f.readable) {
      state = "MISSING: " + f.trouble;
    } else if (!f.matches) {
      state = "DIFFERS: " + std::to_string(f.size) + " bytes, SHA-256 " + manifest::ShortHash(f.sha256) +
              "; the manifest says " + std::to_string(f.entry.size) + " bytes, " + manifest::ShortHash(f.entry.sha256);
    }
    // The role with its colon is padded to 12 columns so the file lines align.
    std::printf("%-12s %s, %llu bytes, SHA-256 %s: %s\n", (f.entry.role + ":").c_str(), Printable(f.entry.name).c_str(),
                static_cast<unsigned long long>(f.entry.size), manifest::ShortHash(f.entry.sha256).c_str(),
                state.c_str());
  }
  if (!v.signature_checked) {
    std::printf("Signature: not checked (no --trust key given)\n");
  } else if (v.signature_valid) {
    std::printf("Signature: valid, by the key %s\n", Printable(manifest::BaseName(v.key)).c_str());
  } else {
    std::printf("Signature: NOT VALID: %s\n", Printable(v.trouble).c_str());
  }
  const bool signature_fails = v.signature_checked && !v.signature_valid;
  // When approval fails and the signature was checked and failed, the signature is given as the
  // reason, even if the files also differ.
  std::printf("Verdict:   %s\n", v.Approved()       ? "approved: every file matches the manifest"
                                 : signature_fails ? "NOT approved: the signature is not valid"
                                                   : "NOT approved: the files do not match the manifest");
}

void PrintVerdictJson(const manifest::PackageVerdict& v) {
  JsonWriter w;
  w.BeginObject().Key("manifest").String(v.path).Key("schema").String(manifest::kSchema);
  w.Key("version").String(v.manifest.version).Key("text").String(v.manifest.text).Key("boards").BeginArray();
  for (const manifest::Board& b : v.manifest.boards) {
    w.BeginObject().Key("scanner_type").UInt(b.scanner_type).Key("board_id").UInt(b.board_id).EndObject();
  }
  w.EndArray().Key("files").BeginArray();
  for (const manifest::FileVerdict& f : v.files) {
    w.BeginObject().Key("role").String(f.entry.role).Key("path").String(f.path).Key("size").UInt(f.entry.size);
    w.Key("sha256").String(f.entry.sha256).Key("found_size");
    // found_size and found_sha256 are null for a file that could not be read, so a reader can tell
    // a missing file from one that differs.
    f.readable ? w.UInt(f.size) : w.Null();
    w.Key("found_sha256");
    f.readable ? w.String(f.sha256) : w.Null();
    w.Key("matches").Bool(f.matches).Key("trouble").String(f.trouble).EndObject();
  }
  w.EndArray().Key("signature").String(!v.signature_checked ? "unchecked" : v.signature_valid ? "valid" : "invalid");
  w.Key("key").String(v.key).Key("approved").Bool(v.Approved());
  // The trouble key appears only when a checked signature failed.
  if (v.signature_checked && !v.signature_valid) w.Key("trouble").String(v.trouble);
  w.EndObject();
  std::printf("%s\n", w.text().c_str());
}

}  // namespace

int WriteManifestVerb(const std::string& out, const manifest::PackageFiles& files, const std::string& version,
                      const std::string& text) {
  manifest::Manifest m;
  std::string error;
  // The write is attempted only after the manifest is composed; either failure exits with 1 and
  // its message.
  if (!manifest::ComposeManifest(files, version, text, &m, &error) ||
      !manifest::WriteWholeFile(out, "manifest", manifest::FormatManifest(m), &error)) {
    std::fprintf(stderr, "fwinfo: %s\n", error.c_str());
    return kExitUnreadable;
  }
  std::printf("Manifest %s written: %zu files, boards %s, version %s\n", Printable(manifest::BaseName(out)).c_str(), m.files.size(),
              BoardsText(m).c_str(), version.empty() ? "not given" : Printable(version).c_str());
  return 0;
}

int VerifyManifestVerb(const std::string& path, const std::vector<std::string>& trusted_keys, bool json) {
  const manifest::PackageVerdict v = manifest::VerifyPackage(path, trusted_keys);
  // A manifest that cannot be read or parsed exits with the not-approved status, 6, not with 1, as
  // the usage text lists.
  if (!v.readable) {
    std::fprintf(stderr, "fwinfo: %s\n", v.trouble.c_str());
    return manifest::kExitNotApproved;
  }
  json ? PrintVerdictJson(v) : PrintVerdictText(v);
  return v.Approved() ? 0 : manifest::kExitNotApproved;
}

int SignManifestVerb(const std::string& path, const std::string& key) {
  std::string sig_path;
  std::string error;
  // SignManifest returns the path of the signature it wrote, which is printed by its base name.
  if (!manifest::SignManifest(path, key, &sig_path, &error)) {
    std::fprintf(stderr, "fwinfo: %s\n", error.c_str());
    return kExitUnreadable;
  }
  std::printf("Signature %s written (Ed25519, key %s)\n", Printable(manifest::BaseName(sig_path)).c_str(),
              Printable(manifest::BaseName(key)).c_str());
  return 0;
}

}  // namespace fwinfo
