// fwinfo: shows what a firmware or flash driver file holds; writes, verifies
// and signs the manifest of an upgrade package.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "command_line.h"
#include "firmware_info.h"
#include "fwinfo_manifest.h"

namespace {

// The usage text printed by --help; the exit statuses it lists are the values main and the
// manifest verbs return.
constexpr char kUsage[] =
    "Usage: fwinfo [--json] [--flash-size BYTES] FILE\n"
    "  or:  fwinfo --manifest OUT --image FILE --driver FILE [--psoc-image FILE --psoc-driver FILE]\n"
    "              [--firmware-version TEXT] [--text TEXT]\n"
    "  or:  fwinfo --verify MANIFEST [--json] [--trust KEYFILE]...\n"
    "  or:  fwinfo --sign MANIFEST --key KEYFILE\n"
    "  or:  fwinfo --help | --version\n"
    "\n"
    "Shows what a firmware or flash driver file holds: a board header or a raw\n"
    "image, the board table (scanner type and board id, in hexadecimal), the\n"
    "image's offset, size and 256-byte blocks, whether it fits a flash, how it\n"
    "would serve as a flash driver, and how long writing the image keeps the\n"
    "line busy at each rate fwflash supports. Nothing is sent anywhere.\n"
    "\n"
    "  --json              the same as a JSON object\n"
    "  --flash-size BYTES  check the image against a flash of this size (the engine\n"
    "                      catalogue records none; fwflash --check shows the engine's)\n"
    "\n"
    "The manifest of an upgrade package names each file by name, size and SHA-256,\n"
    "the boards the image is for (from its header) and the firmware version it\n"
    "produces; flashwright and fwflash check the files against it before anything\n"
    "is erased. Its signature is a detached Ed25519 signature, MANIFEST.sig; keys\n"
    "are PEM files as 'openssl genpkey -algorithm ed25519' writes them.\n"
    "\n"
    "  --manifest OUT      write the manifest of these files to OUT\n"
    "  --image FILE        the package's firmware image (with a board header)\n"
    "  --driver FILE       its flash driver\n"
    "  --psoc-image FILE   its co-processor image (with --psoc-driver)\n"
    "  --psoc-driver FILE  its co-processor driver\n"
    "  --firmware-version TEXT  the firmware version the image produces\n"
    "  --text TEXT         a free text (what the package is for)\n"
    "  --verify MANIFEST   check the files named in it, beside it, and its signature\n"
    "  --trust KEYFILE     a trusted public key (PEM); may be given several times\n"
    "  --sign MANIFEST     write MANIFEST.sig, signed with the private key --key\n"
    "  --key KEYFILE       the private key (PEM) that signs\n"
    "  -h, --help          this text\n"
    "  --version           print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0   shown, written, approved or signed\n"
    "  1   a file cannot be read or written (or a key file is not an Ed25519 key)\n"
    "  6   the files are not approved by the manifest (a file differs or is missing,\n"
    "      the signature is not valid, the manifest is not a valid one)\n"
    "  64  bad command line\n";

// Collects the parsed options. An empty string means the option was not given, and the checks and
// the dispatch in main rely on that.
struct Request {
  bool json = false;
  uint64_t flash_size = 0;
  std::string manifest_out, verify, sign, key, version, text;
  manifest::PackageFiles files;
  std::vector<std::string> trust;
  std::vector<std::string> positionals;
};

// Which verb the options ask for, and that they fit it. Empty when they do.
std::string CheckVerb(const Request& r) {
  // Each non-empty verb path adds one, since bool converts to 0 or 1. Giving both --verify and
  // --sign makes 2, which is refused here.
  const int verbs = !r.manifest_out.empty() + !r.verify.empty() + !r.sign.empty();
  if (verbs > 1) return "--manifest, --verify and --sign are separate verbs: give one";
  const bool package = !r.files.image.empty() || !r.files.driver.empty() || !r.files.psoc_image.empty() ||
                       !r.files.psoc_driver.empty() || !r.version.empty() || !r.text.empty();
  // The checks run in this order and only the first failure is reported: with "--manifest out
  // x.bin" the stray FILE is named before anything is said about missing --image or --driver.
  if (verbs == 1 && !r.positionals.empty()) return "'" + r.positionals[0] + "': a verb takes no FILE";
  if (package && r.manifest_out.empty()) return "--image, --driver, --psoc-*, --firmware-version and --text go with --manifest";
  if (!r.trust.empty() && r.verify.empty()) return "--trust goes with --verify";
  // Comparing the two negations catches either one given without the other.
  if (!r.key.empty() != !r.sign.empty()) return "--sign and --key go together";
  if (!r.manifest_out.empty()) {
    if (r.files.image.empty() || r.files.driver.empty()) return "--manifest needs --image and --driver";
    if (r.files.psoc_image.empty() != r.files.psoc_driver.empty()) return "--psoc-image and --psoc-driver go together";
  }
  if (verbs == 0 && r.positionals.size() != 1) {
    // With no verb exactly one FILE is required, which is what lets main use positionals[0] later
    // without a size check. Extra files are named by the second one.
    return r.positionals.empty() ? "a FILE is required" : "one FILE only ('" + r.positionals[1] + "' is one too many)";
  }
  return "";
}

bool Take(const cli::ParsedOption& option, Request* r, std::string* error) {
  // Each option that takes a text writes its field, so a repeated option keeps its last value;
  // --trust, by contrast, appends every key.
  const std::pair<const char*, std::string*> texts[] = {
      {"manifest", &r->manifest_out}, {"verify", &r->verify},   {"sign", &r->sign},
      {"key", &r->key},               {"firmware-version", &r->version}, {"text", &r->text},
      {"image", &r->files.image},     {"driver", &r->files.driver},  {"psoc-image", &r->files.psoc_image},
      {"psoc-driver", &r->files.psoc_driver}};
  for (const auto& [name, value] : texts) {
    if (option.name == name) *value = option.value;
  }
  if (option.name == "json") r->json = true;
  if (option.name == "trust") r->trust.push_back(option.value);
  // The only option that can fail here: the size is parsed with UINT32_MAX as its ceiling, and a
  // failure leaves the message in *error.
  if (option.name == "flash-size") return cli::ParseNumberOption(option, UINT32_MAX, &r->flash_size, error);
  return true;
}

// The manifest library reads by device or host path: a host tool's relative
// path is made absolute first.
std::string HostFile(const std::string& given) {
  // An empty path stays empty, so options that were not given still read as absent after
  // MakeHostPaths. If absolute() reports an error, the path is kept as given.
  if (given.empty() || given[0] == '/') return given;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(given, ec);
  return ec ? given : abs.lexically_normal().string();
}

// Runs after CheckVerb, which therefore checked the paths as typed; the FILE positional is not
// converted here because ReadFileInfo converts it itself.
void MakeHostPaths(Request* r) {
  for (std::string* path : {&r->manifest_out, &r->verify, &r->sign, &r->key, &r->files.image, &r->files.driver,
                            &r->files.psoc_image, &r->files.psoc_driver}) {
    *path = HostFile(*path);
  }
  for (std::string& key : r->trust) key = HostFile(key);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<cli::OptionSpec> specs = {
      {"help", false, 'h'},         {"version", false, '\0'},     {"json", false, '\0'},
      {"flash-size", true, '\0'},   {"manifest", true, '\0'},     {"verify", true, '\0'},
      {"sign", true, '\0'},         {"key", true, '\0'},          {"trust", true, '\0'},
      {"image", true, '\0'},        {"driver", true, '\0'},       {"psoc-image", true, '\0'},
      {"psoc-driver", true, '\0'},  {"firmware-version", true, '\0'}, {"text", true, '\0'}};
  std::vector<cli::ParsedOption> options;
  Request r;
  std::string error;
  // The arguments are parsed from index 1. If parsing fails, the loop below ends at once and the
  // parse error is reported.
  bool ok = cli::ParseOptions(argc, argv, 1, specs, &options, &r.positionals, &error);
  for (const cli::ParsedOption& option : options) {
    if (!ok) break;
    // --help or --version answers and exits 0 as soon as it is reached in order, before later
    // options are taken; an option that failed earlier stops the loop first.
    if (cli::AnswerHelpOrVersion(option.name, "fwinfo", kUsage)) return 0;
    ok = Take(option, &r, &error);
  }
  if (ok) error = CheckVerb(r);
  // Both parse errors and verb errors exit with the usage status, 64.
  if (!ok || !error.empty()) {
    std::fprintf(stderr, "fwinfo: %s\nTry 'fwinfo --help'.\n", error.c_str());
    return cli::kExitUsage;
  }
  MakeHostPaths(&r);
  // At most one verb survives CheckVerb; each verb returns its own exit status, and with none
  // given the single FILE is reported.
  if (!r.manifest_out.empty()) return fwinfo::WriteManifestVerb(r.manifest_out, r.files, r.version, r.text);
  if (!r.verify.empty()) return fwinfo::VerifyManifestVerb(r.verify, r.trust, r.json);
  if (!r.sign.empty()) return fwinfo::SignManifestVerb(r.sign, r.key);
  fwinfo::FileInfo info;
  // A file that cannot be read exits with 1; the message already names the file.
  if (!fwinfo::ReadFileInfo(r.positionals[0], &info, &error)) {
    std::fprintf(stderr, "fwinfo: %s\n", error.c_str());
    return 1;
  }
  const std::string report = r.json ? fwinfo::FormatJson(info, r.flash_size) : fwinfo::FormatText(info, r.flash_size);
  std::fputs(report.c_str(), stdout);
  return 0;
}
