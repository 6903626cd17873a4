// The fleet view of the report: the terminals as they should be (the
// inventory, the target version), what each image, hardware configuration
// and family came to with the uncertainty of a small count, what to do per
// reason, the runs per day, and the gate a device management asks between
// two waves of an upgrade. It is built from the rows and runs the store
// gives, before the outputs are written, and each output shows it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json.h"
#include "report_runs.h"
#include "report_store.h"

namespace fwreport {

// The results a history run can have, in the charts' order.
constexpr int kRunResultCount = 5;

// The terminals a fleet should hold: serial numbers, each with its group
// (a site, a wave: the inventory's second column), in the file's order.
struct Inventory {
  std::string group_title;                                     // the group column's heading, "" without one
  std::vector<std::pair<std::string, std::string>> terminals;  // serial, group
};
// An inventory file's bytes: CSV whose first line names a serial column
// ("serial", "serial_num", "serial number", "sn"; any case), the column
// after it (or the first other one) the group; or one serial number a
// line. False with a one-line *error naming the line for a row without a
// serial number, a serial number given twice or an empty file.
bool ReadInventory(const std::string& bytes, Inventory* inventory, std::string* error);

// "YYYY-MM-DD" as seconds since 1970 at 00:00 UTC; false when it is no date.
bool ParseDay(const std::string& text, int64_t* time);
// A failure rate: "0.05" or "5%", from 0 to 1; false when it is none.
bool ParseRate(const std::string& text, double* rate);

// The terminal family of a model as its hardware configuration names it
// ("TAVO2-QA71" is a Tavo); "" for a model the table does not know.
std::string ModelFamily(const std::string& hw_cfg);
// What to do about a reason of failure, in a line; a reason the table does
// not know gets the general advice (kGeneralRemedy).
std::string Remedy(const std::string& reason);
extern const char* const kGeneralRemedy;
// What to do about a terminal whose scanner was left unusable, whatever its
// reason: it needs another flash or a depot.
extern const char* const kUnusableRemedy;

// The Wilson score interval (95 %) of a success rate: 3 successes of 3 is
// [0.44, 1], not certainty. {0, 1} for no trial.
struct Interval {
  double low = 0, high = 1;
};
Interval WilsonInterval(int64_t successes, int64_t trials);

struct FleetOptions {
  std::string target;            // the version every terminal should run, "" for none
  int64_t since = 0, until = 0;  // the window of the report (0: open); until is exclusive
  bool gate = false;             // --max-failure-rate given
  double max_failure_rate = 0;
  int64_t min_reports = 1;
};

// What one image, configuration or family came to: each terminal counted
// once, by its newest row.
struct FleetStats {
  int64_t terminals = 0, upgraded = 0;
  int64_t unusable = 0;  // of the failed: scanner unusable (another flash, or a depot)
  int64_t newest = 0;   // the newest run or row time among them
  std::string version;  // for an image: the firmware its upgraded terminals read back
  std::map<std::string, int64_t> reasons;
  int64_t deferred = 0;  // left untouched on a low battery: no failure of the image
  int64_t failed() const { return terminals - upgraded - deferred; }
};

using StatsList = std::vector<std::pair<std::string, FleetStats>>;
// A map's stats as a list, in the map's order.
StatsList ListOf(const std::map<std::string, FleetStats>& stats);

// The gate's verdict on the newest image.
struct GateVerdict {
  bool decided = false;  // enough reports of an image to judge
  bool closed = false;   // its failure rate is above the limit
  std::string line;      // the one line that says so
};

class Fleet {
 public:
  Fleet(FleetOptions options, Inventory inventory);

  // The runs, before the rows (ReportStore::ForEachRun, which gives them in
  // their terminals' order).
  void AddRun(const std::string& terminal, const RunFact& run);
  // Fills a stored row's fleet columns and its family from its model.
  // False when the row lies outside the window: it is no part of the report.
  bool Enrich(ReportRow* row) const;
  // Counts an enriched row.
  void Count(const ReportRow& row);
  // After the rows: the inventory's terminals no row came for, as rows
  // ("not reported"); with a target they count as unknown.
  std::vector<ReportRow> CloseInventory();
  GateVerdict Gate() const;

  const FleetOptions& options() const { return m_options; }
  const Inventory& inventory() const { return m_inventory; }
  bool has_inventory() const { return !m_inventory.terminals.empty(); }
  // Per group of the inventory ("" for all): listed, reported, upgraded.
  struct GroupCount {
    int64_t listed = 0, reported = 0, upgraded = 0;
  };
  std::vector<std::pair<std::string, GroupCount>> Groups() const;
  int64_t not_listed() const { return m_not_listed; }
  const std::map<std::string, int64_t>& by_target() const { return m_by_target; }
  const std::vector<std::pair<std::string, std::string>>& behind() const { return m_behind; }
  const std::map<std::string, FleetStats>& by_image() const { return m_by_image; }
  // The images, the newest run's first.
  StatsList ImagesNewestFirst() const;
  const std::map<std::string, FleetStats>& by_hw_cfg() const { return m_by_hw_cfg; }
  const std::map<std::string, FleetStats>& by_family() const { return m_by_family; }
  // Runs per day (days since 1970) by result: ok, failed, skipped, interrupted.
  const std::map<int64_t, std::array<int64_t, kRunResultCount>>& runs_per_day() const { return m_per_day; }
  const std::string& newest_image() const { return m_newest_image; }

 private:
  struct TerminalRuns {
    std::string terminal;
    int attempts = 0;
    int64_t first = 0, last = 0;
    std::string image;
  };
  // The entries lie in their terminals' order and are looked up by halves.
  std::vector<TerminalRuns>::const_iterator RunsAt(const std::string& terminal) const;
  bool InWindow(int64_t time) const;

  FleetOptions m_options;
  Inventory m_inventory;
  std::unordered_map<std::string, std::string> m_group_of;  // serial -> group
  std::unordered_map<std::string, bool> m_reported;         // listed serial -> upgraded
  std::vector<TerminalRuns> m_runs;  // by terminal
  int64_t m_not_listed = 0;
  std::map<std::string, int64_t> m_by_target;
  std::vector<std::pair<std::string, std::string>> m_behind;  // serial, version
  std::map<std::string, FleetStats> m_by_image, m_by_hw_cfg, m_by_family;
  std::map<int64_t, std::array<int64_t, kRunResultCount>> m_per_day;
  std::string m_newest_image;
  int64_t m_newest_image_time = 0;
};

// Result names of the runs per day, in their order.
extern const char* const kRunResults[kRunResultCount];

// The fleet sections of each output (report_svg.cpp writes the page's).
void WriteFleetText(std::FILE* out, const Fleet& fleet);
void WriteFleetJson(JsonWriter& w, const Fleet& fleet, int64_t report_time);
// The page's top: report date, summary with percentages and the charts,
// drawn here (the page shows them without its script); then the fleet's
// tables. Written before the terminals' table.
void WritePageOverview(std::FILE* out, const ReportTotals& totals, const Fleet& fleet, int64_t report_time,
                       int64_t not_read);

}  // namespace fwreport
