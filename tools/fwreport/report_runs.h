// The runs a terminal's history tells, one per record: when, how it ended
// and which image it wrote. The report keeps them beside the terminal's row
// (the database's "runs" table) for the attempts per terminal, the image a
// terminal holds and the runs per day; and the columns of a row the fleet
// view adds to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HistoryRecord;

namespace fwreport {

struct RunFact {
  int64_t time = 0;    // seconds since 1970, UTC; 0 when the record gave none
  std::string result;  // "ok", "failed", "skipped", "interrupted"
  std::string image;   // the image's SHA-256, "" when the run did not read it whole
};

// The run one record of the history tells (ReadHistoryFacts gives every
// record's, in file order).
RunFact MakeRunFact(const HistoryRecord& record);

// What the fleet view adds to a terminal's row.
struct FleetColumns {
  bool reported = true;  // false: a terminal of the inventory without files
  std::string adapter;   // the adapter the program chose ("Ferrix" for the fallback)
  std::string group;     // the inventory's group column, "" without one
  std::string image;     // SHA-256 of the image of its newest run
  int attempts = 0;      // runs its history holds
  int64_t first_run = 0, last_run = 0;
  std::string target;  // "on target", "behind", "unknown"; "" without --target
  std::string remedy;  // what to do about its reason, "" when upgraded

  // Back to a row's start, the texts keeping their room.
  void Clear() {
    reported = true;
    adapter.clear();
    group.clear();
    image.clear();
    attempts = 0;
    first_run = last_run = 0;
    target.clear();
    remedy.clear();
  }
};

}  // namespace fwreport
