// The fleet view: counts per image, configuration and family, the
// inventory and the target, the gate.
#include "report_fleet.h"

#include <algorithm>
#include <cmath>

#include "report_output.h"

namespace fwreport {

// Indexed in the same order as each day's counts array: AddRun adds one to slot i when a run's
// result equals kRunResults[i], so a result that matches none of these names is counted in no
// slot.
const char* const kRunResults[kRunResultCount] = {"ok", "failed", "skipped", "interrupted", "deferred"};

namespace {

// Seconds in a UTC day; a run time divided by it gives the day number that keys the runs per day.
constexpr int64_t kDay = 86400;

// The version a terminal's engine runs now: the one read back after an
// upgrade, else the one it had (a failed write may have left none).
std::string CurrentVersion(const TerminalRow& row) {
  // An upgraded row without a read-back version falls back to flash_ver, any other to
  // firmware_before; Enrich compares the result with the target, and Count lists it for the
  // terminals behind.
  if (row.outcome == Outcome::kUpgraded) return !row.firmware_after.empty() ? row.firmware_after : row.flash_ver;
  return !row.firmware_after.empty() ? row.firmware_after : row.firmware_before;
}

// Adds one row to one group's stats; Count calls it once for the row's image, its configuration
// and its family. A row that is neither upgraded nor deferred raises only terminals, so failed()
// counts it, unusable ones included.
void CountInto(FleetStats* stats, const ReportRow& r, int64_t when) {
  ++stats->terminals;
  if (r.row.outcome == Outcome::kUpgraded) ++stats->upgraded;
  if (r.row.outcome == Outcome::kUnusable) ++stats->unusable;
  if (r.row.outcome == Outcome::kDeferred) ++stats->deferred;
  if (!r.row.reason.empty()) ++stats->reasons[r.row.reason];
  // The latest of the row's time and its last run; ImagesNewestFirst sorts by it.
  stats->newest = std::max(stats->newest, when);
}

// One decimal: 0.05 gives "5.0 %".
std::string Percent(double fraction) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%", fraction * 100);
  return text;
}

}  // namespace

// With no trial the default {0, 1} is returned, so nothing is divided by zero.
Interval WilsonInterval(int64_t successes, int64_t trials) {
  if (trials <= 0) return {};
  const double z = 1.959963984540054;  // the normal quantile of 97.5 %
  const double n = static_cast<double>(trials);
  const double p = static_cast<double>(successes) / n;
  const double denominator = 1 + z * z / n;
  // Worked for 3 of 3: z² ≈ 3.841, denominator ≈ 2.280, centre ≈ 1.640 / 2.280 ≈ 0.719, half ≈
  // 0.281, giving about [0.44, 1].
  const double centre = (p + z * z / (2 * n)) / denominator;
  const double half = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / denominator;
  // The bounds are clamped into [0, 1] against rounding.
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

Fleet::Fleet(FleetOptions options, Inventory inventory)
    : m_options(std::move(options)), m_inventory(std::move(inventory)) {
  // A serial's group is looked up by hash here in Enrich and Count, rather than by a walk along
  // the inventory's list.
  for (const auto& [serial, group] : m_inventory.terminals) m_group_of[serial] = group;
}

bool Fleet::InWindow(int64_t time) const {
  // since is inclusive and until exclusive, and 0 leaves that end open; a time of 0 passes only
  // when since is 0.
  if (m_options.since != 0 && time < m_options.since) return false;
  return m_options.until == 0 || time < m_options.until;
}

// The entry of `terminal`, or where it would stand in the terminals' order.
std::vector<Fleet::TerminalRuns>::const_iterator Fleet::RunsAt(const std::string& terminal) const {
  // Needs m_runs sorted by terminal, which AddRun keeps; the caller tells a hit from an insertion
  // point by comparing the entry's terminal.
  return std::lower_bound(m_runs.begin(), m_runs.end(), terminal,
                          [](const TerminalRuns& runs, const std::string& key) { return runs.terminal < key; });
}

void Fleet::AddRun(const std::string& terminal, const RunFact& run) {
  if (!InWindow(run.time)) return;
  // The store gives the runs in their terminals' order: a terminal's go to
  // the last entry, or a new one after it; one given out of that order
  // finds its place.
  size_t at = m_runs.size();
  if (!m_runs.empty() && m_runs.back().terminal == terminal) {
    at = m_runs.size() - 1;
  } else if (!m_runs.empty() && terminal < m_runs.back().terminal) {
    at = static_cast<size_t>(RunsAt(terminal) - m_runs.cbegin());
  }
  // A new entry goes in at the found place, so the vector stays in terminal order for RunsAt.
  if (at == m_runs.size() || m_runs[at].terminal != terminal) {
    m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(at), TerminalRuns{terminal, 0, 0, 0, {}});
  }
  TerminalRuns& runs = m_runs[at];
  ++runs.attempts;
  // A first of 0 means none yet: times 0 then 500 leave first at 500, and a later time of 0 never
  // replaces a set one.
  if (runs.first == 0 || (run.time != 0 && run.time < runs.first)) runs.first = run.time;
  // Using >= lets the later-given of two runs with equal times decide the entry's image.
  if (run.time >= runs.last) {
    runs.last = run.time;
    runs.image = run.image;
  }
  // Runs without a time get no day in the chart.
  if (run.time != 0) {
    std::array<int64_t, kRunResultCount>& day = m_per_day[run.time / kDay];
    for (int i = 0; i < kRunResultCount; ++i) day[i] += run.result == kRunResults[i];
  }
  // The newest image across all terminals, the later-given winning ties; Gate judges this image.
  if (!run.image.empty() && run.time >= m_newest_image_time) {
    m_newest_image_time = run.time;
    m_newest_image = run.image;
  }
}

bool Fleet::Enrich(ReportRow* r) const {
  TerminalRow& row = r->row;
  if (!InWindow(row.time)) return false;
  FleetColumns& fleet = r->fleet;
  // The adapter keeps the family the row came with, before the model's family replaces it.
  fleet.adapter = row.family;
  if (const std::string family = ModelFamily(row.hw_cfg); !family.empty()) row.family = family;
  const std::string terminal = TerminalKey(row);
  if (const auto runs = RunsAt(terminal); runs != m_runs.end() && runs->terminal == terminal) {
    fleet.attempts = runs->attempts;
    fleet.first_run = runs->first;
    fleet.last_run = runs->last;
    fleet.image = runs->image;
  }
  // The image of the run the row tells, as its history record names it.
  if (!row.image_sha256.empty()) fleet.image = row.image_sha256;
  if (const auto group = m_group_of.find(row.serial); group != m_group_of.end()) fleet.group = group->second;
  if (!m_options.target.empty()) {
    const std::string version = CurrentVersion(row);
    // A terminal that reports no version counts as "unknown" rather than "behind".
    fleet.target = version.empty() ? "unknown" : version == m_options.target ? "on target" : "behind";
  }
  if (!row.reason.empty()) fleet.remedy = Remedy(row.reason);
  // This comes after the reason's remedy so that an unusable scanner's remedy always wins.
  if (row.outcome == Outcome::kUnusable) fleet.remedy = kUnusableRemedy;
  return true;
}

void Fleet::Count(const ReportRow& r) {
  const TerminalRow& row = r.row;
  // A row with an older time than its last run is dated by the run.
  const int64_t when = std::max(row.time, r.fleet.last_run);
  FleetStats& image = m_by_image[r.fleet.image.empty() ? "(no image known)" : r.fleet.image];
  CountInto(&image, r, when);
  if (!r.fleet.image.empty() && row.outcome == Outcome::kUpgraded && !row.firmware_after.empty()) {
    image.version = row.firmware_after;
  }
  CountInto(&m_by_hw_cfg[row.hw_cfg.empty() ? "(unknown)" : row.hw_cfg], r, when);
  CountInto(&m_by_family[row.family.empty() ? "(unknown)" : row.family], r, when);
  if (!r.fleet.target.empty()) {
    ++m_by_target[r.fleet.target];
    // The behind list keeps the rows' order, with the version CurrentVersion found.
    if (r.fleet.target == "behind") m_behind.emplace_back(row.serial, CurrentVersion(row));
  }
  if (has_inventory()) {
    if (m_group_of.count(row.serial) == 0) {
      ++m_not_listed;
    } else {
      // Keyed by serial: a second row for the same terminal replaces the first's outcome.
      m_reported[row.serial] = row.outcome == Outcome::kUpgraded;
    }
  }
}

// To be called after every Count: the rows it makes are counted only under the target, never by
// image, configuration or family.
std::vector<ReportRow> Fleet::CloseInventory() {
  std::vector<ReportRow> rows;
  for (const auto& [serial, group] : m_inventory.terminals) {
    if (m_reported.count(serial) != 0) continue;
    ReportRow r;
    r.row.serial = serial;
    r.collected = 0;
    r.fleet.reported = false;
    r.fleet.group = group;
    if (!m_options.target.empty()) {
      r.fleet.target = "unknown";
      // Counted here so that the target's counts cover the listed terminals no row came for.
      ++m_by_target[r.fleet.target];
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

StatsList ListOf(const std::map<std::string, FleetStats>& stats) { return StatsList(stats.begin(), stats.end()); }

StatsList Fleet::ImagesNewestFirst() const {
  StatsList images = ListOf(m_by_image);
  // stable_sort keeps the map's key order among images with the same newest time.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a.second.newest > b.second.newest; });
  return images;
}

std::vector<std::pair<std::string, Fleet::GroupCount>> Fleet::Groups() const {
  // The entry at index 0, named "", totals all listed terminals; groups follow in the order the
  // inventory first names them, and only when it has a group column.
  std::vector<std::pair<std::string, GroupCount>> groups = {{"", GroupCount{}}};
  std::map<std::string, size_t> index;
  const auto add = [](GroupCount* count, bool reported, bool upgraded) {
    ++count->listed;
    count->reported += reported;
    count->upgraded += upgraded;
  };
  for (const auto& [serial, group] : m_inventory.terminals) {
    const auto found = m_reported.find(serial);
    const bool reported = found != m_reported.end(), upgraded = reported && found->second;
    add(&groups[0].second, reported, upgraded);
    if (m_inventory.group_title.empty()) continue;
    const auto [at, fresh] = index.emplace(group, groups.size());
    if (fresh) groups.emplace_back(group, GroupCount{});
    add(&groups[at->second].second, reported, upgraded);
  }
  return groups;
}

GateVerdict Fleet::Gate() const {
  GateVerdict verdict;
  if (!m_options.gate) return verdict;
  const auto stats = m_by_image.find(m_newest_image);
  if (m_newest_image.empty() || stats == m_by_image.end()) {
    verdict.line = "gate not decided: no history names the image of a run";
    return verdict;
  }
  const FleetStats& s = stats->second;
  // The line shows the image's first 12 characters.
  const std::string image = m_newest_image.substr(0, 12);
  char line[320];
  if (s.terminals < m_options.min_reports) {
    std::snprintf(line, sizeof(line), "gate not decided: image %s has %lld reports, fewer than --min-reports %lld",
                  image.c_str(), static_cast<long long>(s.terminals), static_cast<long long>(m_options.min_reports));
    verdict.line = line;
    return verdict;
  }
  verdict.decided = true;
  // For 3 failed of 50 against 0.05: 3 > 2.5 closes the gate; against 0.06 the limit is
  // 3.000000001, so 3 leaves it open.
  const double rate = static_cast<double>(s.failed()) / static_cast<double>(s.terminals);
  // Exactly the limit passes: a rate is above it only by more than rounding.
  verdict.closed =
      static_cast<double>(s.failed()) > m_options.max_failure_rate * static_cast<double>(s.terminals) + 1e-9;
  std::snprintf(line, sizeof(line), "gate %s: image %s failed on %lld of %lld terminals (%s), %s the limit of %s",
                verdict.closed ? "closed" : "open", image.c_str(), static_cast<long long>(s.failed()),
                static_cast<long long>(s.terminals), Percent(rate).c_str(), verdict.closed ? "above" : "within",
                Percent(m_options.max_failure_rate).c_str());
  verdict.line = line;
  return verdict;
}

}  // namespace fwreport
