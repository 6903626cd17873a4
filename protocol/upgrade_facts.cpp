// What the last upgrade learned for the run's history: step times, the
// engine's reports, the gate, and each file's SHA-256, hashed from the bytes
// the sequence reads anyway: the facts listen to the image room (every open
// and every read of a firmware or driver file; a handle's number names its
// file until the next open that gets the number).
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "image_file.h"
#include "protocol_internal.h"
#include "sha256.h"
#include "trace_log.h"

namespace {

// A file being hashed: the bytes from 0 to `next` have gone into the hash.
// A read that starts beyond `next` (a skip) ends the hashing of that file.
// The bytes the gates were asked about (from `kept_from`) are kept, and a
// later read of them is served from here.
struct FileDigest {
  Sha256 hash;
  uint64_t size = 0;
  uint64_t next = 0;
  bool broken = false;
  uint64_t read = 0;  // bytes read from the file itself
  uint64_t kept_from = 0;
  std::vector<uint8_t> kept;
};

std::mutex g_lock;
UpgradeFacts g_facts;
std::map<std::string, FileDigest> g_digests;
std::map<plat::Handle, std::string> g_open_files;
std::vector<std::pair<UpgradeGate, void*>> g_gates;

// The facts' ear on the image room.
class FactsListener : public ImageFileListener {
 public:
  void Opened(plat::Handle file, const char* name, const ImageFileFacts& facts) override;
  void Read(plat::Handle file, uint64_t position, const uint8_t* data, uint32_t size) override;
  bool Serve(plat::Handle file, uint64_t position, uint8_t* buffer, uint32_t size, uint32_t* got,
             bool* changed) override;
};

FactsListener g_listener;

}  // namespace

void FactsReset() {
  SetImageFileListener(&g_listener);
  std::lock_guard<std::mutex> guard(g_lock);
  g_facts = UpgradeFacts{};
  g_digests.clear();
  g_open_files.clear();
}

void FactsListener::Opened(plat::Handle file, const char* name, const ImageFileFacts& facts) {
  if (name == nullptr || !facts.size_known) return;
  const uint64_t size = facts.size;
  std::lock_guard<std::mutex> guard(g_lock);
  g_open_files[file] = name;
  FileDigest& digest = g_digests[name];
  if (digest.next == 0) digest.size = size;
  if (digest.size != size) digest.broken = true;  // the file changed under the run
}

void FactsListener::Read(plat::Handle file, uint64_t position, const uint8_t* data, uint32_t size) {
  std::lock_guard<std::mutex> guard(g_lock);
  const auto open = g_open_files.find(file);
  if (open == g_open_files.end()) return;
  FileDigest& digest = g_digests[open->second];
  digest.read += size;
  if (digest.broken) return;
  if (position > digest.next) {
    digest.broken = true;
    return;
  }
  const uint64_t end = position + size;
  if (end <= digest.next) return;  // read again: hashed already
  const uint64_t skip = digest.next - position;
  digest.hash.Update(data + skip, static_cast<size_t>(end - digest.next));
  digest.next = end;
}

void NoteStep(const char* name, uint64_t start_ms) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_facts.step_count >= kUpgradeStepsMax) return;
  g_facts.steps[g_facts.step_count++] = {name, static_cast<uint32_t>(plat::NowMs() - start_ms)};
}

void NoteDriverVersion(const char* version) {
  std::lock_guard<std::mutex> guard(g_lock);
  ComposeText(g_facts.driver_version, sizeof(g_facts.driver_version), "%s", version);
}

void NoteEngineReport(const EngineReport& report) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_facts.engine = report;
}

void CompleteImageDigest(ImageFile& image, bool keep) {
  uint64_t position = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    position = g_digests[image.name()].next;
  }
  // The rest of the image, read through the header's open from where the
  // digest stands.
  if (!image.valid() || !plat::Seek(image.handle(), static_cast<int64_t>(position), plat::SeekFrom::kBegin)) return;
  std::vector<uint8_t> kept;
  uint8_t buffer[64 * FLASH_BLOCK_SIZE];
  uint32_t got = 0;
  do {
    got = image.Read(buffer, sizeof(buffer));
    if (keep) kept.insert(kept.end(), buffer, buffer + got);
  } while (got == sizeof(buffer));
  if (!keep) return;
  std::lock_guard<std::mutex> guard(g_lock);
  FileDigest& digest = g_digests[image.name()];
  digest.kept_from = position;
  digest.kept = std::move(kept);
}

GateVerdict AskGates(const EngineReport& report, ImageFile& image) {
  std::vector<std::pair<UpgradeGate, void*>> gates;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    gates = g_gates;
  }
  if (gates.empty()) return GateVerdict::kGoOn;
  // The gates compare the image by its digest: what the write would read of
  // it is read now instead, and kept: the write then writes these bytes,
  // hashed and checked, without reading them again.
  CompleteImageDigest(image, true);
  for (const auto& [gate, context] : gates) {
    const GateVerdict verdict = gate(report, image.name().c_str(), context);
    if (verdict == GateVerdict::kGoOn) continue;
    std::lock_guard<std::mutex> guard(g_lock);
    (verdict == GateVerdict::kSkip ? g_facts.skipped : g_facts.refused) = true;
    return verdict;
  }
  return GateVerdict::kGoOn;
}

bool FactsListener::Serve(plat::Handle file, uint64_t position, uint8_t* buffer, uint32_t size, uint32_t* got,
                          bool* changed) {
  // The size, measured before the lock: a change of the file's size is what
  // shows it was written since.
  *changed = false;
  uint64_t now = 0;
  const bool measured = plat::FileSize(file, &now);
  std::lock_guard<std::mutex> guard(g_lock);
  const auto open = g_open_files.find(file);
  if (open == g_open_files.end()) return false;
  const FileDigest& digest = g_digests[open->second];
  const uint64_t end = digest.kept_from + digest.kept.size();
  if (digest.kept.empty() || position < digest.kept_from || position > end) return false;
  if (!measured || now != digest.size) {
    *changed = true;
    upgrade_failure_note("the image %s changed on disk after it was checked (%llu bytes, now %llu): the write "
                         "stopped at byte %llu of it, and the engine must be flashed again",
                         open->second.c_str(), static_cast<unsigned long long>(digest.size),
                         static_cast<unsigned long long>(now), static_cast<unsigned long long>(position));
    TraceMsg(true, ZONE_ERROR, "ServeCheckedBytes - ERROR: the image %s changed on disk after it was checked\r\n",
             open->second.c_str());
    return false;
  }
  *got = static_cast<uint32_t>(std::min<uint64_t>(size, end - position));
  std::memcpy(buffer, digest.kept.data() + (position - digest.kept_from), *got);
  return plat::Seek(file, static_cast<int64_t>(*got), plat::SeekFrom::kCurrent);
}

uint64_t upgrade_file_bytes_read(const char* file) {
  if (file == nullptr) return 0;
  std::lock_guard<std::mutex> guard(g_lock);
  const auto found = g_digests.find(file);
  return found == g_digests.end() ? 0 : found->second.read;
}

UpgradeFacts engine_upgrade_facts() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_facts;
}

bool upgrade_file_digest(const char* file, uint64_t* size, char sha256[65]) {
  if (file == nullptr) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  const auto found = g_digests.find(file);
  if (found == g_digests.end() || found->second.broken || found->second.next != found->second.size) return false;
  if (size != nullptr) *size = found->second.size;
  const std::string hex = found->second.hash.HexDigest();
  if (sha256 != nullptr) ComposeText(sha256, 65, "%s", hex.c_str());
  return true;
}

void upgrade_add_gate(UpgradeGate gate, void* context) {
  if (gate == nullptr) return;
  std::lock_guard<std::mutex> guard(g_lock);
  for (const auto& added : g_gates) {
    if (added.first == gate && added.second == context) return;
  }
  g_gates.emplace_back(gate, context);
}

void upgrade_remove_gate(UpgradeGate gate, void* context) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::erase_if(g_gates, [&](const auto& added) { return added.first == gate && added.second == context; });
}

double flash_line_ms_per_block(uint32_t baud) {
  // 10 bits a byte on the line: start, 8 data, stop.
  return baud == 0 ? 0.0 : FLASH_BLOCK_SIZE * 10.0 * 1000.0 / baud;
}

int64_t write_time_left_ms(int32_t done, int32_t total, int32_t start_block, uint64_t elapsed_ms, uint32_t baud) {
  const int64_t written = int64_t{done} - start_block;
  const int64_t remaining = int64_t{total} - done;
  if (baud == 0 || total <= 0 || remaining < 0 || written < 4 || written * 50 < total || elapsed_ms < 500) {
    return -1;
  }
  const double line_ms_per_block = flash_line_ms_per_block(baud);
  const double measured_ms_per_block = static_cast<double>(elapsed_ms) / static_cast<double>(written);
  const double pace = measured_ms_per_block > line_ms_per_block ? measured_ms_per_block : line_ms_per_block;
  return static_cast<int64_t>(pace * static_cast<double>(remaining) + 0.5);
}
