// The fleet sections of the table and of the JSON object.
#include <cmath>

#include "report_fleet.h"
#include "report_output.h"

namespace fwreport {
namespace {

std::string Percent(int64_t part, int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%",
                whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

// A day number turned back into seconds, cut to its date.
std::string Day(int64_t day) { return FormatIsoTime(day * 86400).substr(0, 10); }

std::string ReasonList(const std::map<std::string, int64_t>& reasons) {
  std::string text;
  for (const auto& [name, count] : reasons) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  // Reasons come in the map's alphabetical order; "-" when there are none.
  return text.empty() ? "-" : text;
}

// An image's rows name its version (the firmware read back) beside it.
void StatsText(std::FILE* out, const char* title, const StatsList& stats, size_t width, bool versions) {
  // The name column is padded to width; with versions the extra heading is 13 characters, the same
  // as the version cell below.
  std::fprintf(out, "\n%s:\n  %-*s %s%9s %9s %7s %8s %-15s %s\n", title, static_cast<int>(width), "",
               versions ? "VERSION      " : "", "TERMINALS", "UPGRADED", "FAILED", "SUCCESS", "95 % INTERVAL",
               "REASONS");
  for (const auto& [name, s] : stats) {
    const Interval i = WilsonInterval(s.upgraded, s.terminals);
    char interval[40];
    std::snprintf(interval, sizeof(interval), "%.1f-%.1f %%", i.low * 100, i.high * 100);
    // The version is cut to 12 characters and a space so the 13-character column holds it.
    const std::string version = versions ? (s.version.empty() ? "-" : s.version).substr(0, 12) + " " : "";
    // The name is cut to width so that a long one cannot push the other columns out of line.
    std::fprintf(out, "  %-*s %-*s%9lld %9lld %7lld %8s %-15s %s\n", static_cast<int>(width),
                 name.substr(0, width).c_str(), versions ? 13 : 0, version.c_str(), static_cast<long long>(s.terminals),
                 static_cast<long long>(s.upgraded), static_cast<long long>(s.failed()),
                 Percent(s.upgraded, s.terminals).c_str(), interval, ReasonList(s.reasons).c_str());
  }
}

void StatsJson(JsonWriter& w, const char* key, const char* name_key, const StatsList& stats) {
  w.Key(key).BeginArray();
  for (const auto& [name, s] : stats) {
    const Interval i = WilsonInterval(s.upgraded, s.terminals);
    w.BeginObject().Key(name_key).String(name);
    // Only the image list carries a version, chosen by the name key it is given.
    if (std::string(name_key) == "image") w.Key("version").String(s.version);
    w.Key("terminals").Int(s.terminals).Key("upgraded").Int(s.upgraded);
    w.Key("failed").Int(s.failed());
    w.Key("success_rate")
        .Double(s.terminals > 0 ? static_cast<double>(s.upgraded) / static_cast<double>(s.terminals) : 0, 4);
    w.Key("interval").BeginArray().Double(i.low, 4).Double(i.high, 4).EndArray();
    w.Key("reasons").BeginObject();
    for (const auto& [reason, count] : s.reasons) w.Key(reason).Int(count);
    w.EndObject().EndObject();
  }
  w.EndArray();
}

// The reasons the report met, each with its remedy.
std::map<std::string, int64_t> ReasonsMet(const Fleet& fleet) {
  // Each counted row lies in exactly one family, so summing over families counts each reason once
  // per row.
  std::map<std::string, int64_t> reasons;
  for (const auto& [family, s] : fleet.by_family()) {
    for (const auto& [reason, count] : s.reasons) reasons[reason] += count;
  }
  return reasons;
}

// The terminals whose scanner was left unusable: they need a depot if
// another flash fails, whatever their reason.
int64_t UnusableMet(const Fleet& fleet) {
  int64_t unusable = 0;
  for (const auto& [family, s] : fleet.by_family()) unusable += s.unusable;
  return unusable;
}

}  // namespace

void WriteFleetText(std::FILE* out, const Fleet& fleet) {
  if (fleet.has_inventory()) {
    std::fprintf(out, "\nInventory:\n");
    for (const auto& [group, g] : fleet.Groups()) {
      // The "" entry that Groups puts first is printed as "all"; the others carry the group
      // column's heading.
      std::fprintf(out, "  %-20s %lld listed, %lld reported, %lld not reported, %lld upgraded (%s done)\n",
                   group.empty() ? "all" : (fleet.inventory().group_title + " " + group).c_str(),
                   static_cast<long long>(g.listed), static_cast<long long>(g.reported),
                   static_cast<long long>(g.listed - g.reported), static_cast<long long>(g.upgraded),
                   Percent(g.upgraded, g.listed).c_str());
    }
    if (fleet.not_listed() > 0)
      std::fprintf(out, "  not in the inventory: %lld\n", static_cast<long long>(fleet.not_listed()));
  }
  if (!fleet.options().target.empty()) {
    std::string counts;
    // The three statuses always appear in this order, 0 for any the fleet never counted.
    for (const char* status : {"on target", "behind", "unknown"}) {
      const auto it = fleet.by_target().find(status);
      counts += std::string(counts.empty() ? "" : ", ") + status + " " +
                std::to_string(it == fleet.by_target().end() ? 0 : it->second);
    }
    std::fprintf(out, "\nTarget %s: %s\n", fleet.options().target.c_str(), counts.c_str());
    for (const auto& [serial, version] : fleet.behind())
      std::fprintf(out, "  behind: %s (%s)\n", serial.c_str(), version.c_str());
  }
  StatsText(out, "By image (SHA-256), the newest first", fleet.ImagesNewestFirst(), 16, true);
  StatsText(out, "By hardware configuration", ListOf(fleet.by_hw_cfg()), 16, false);
  StatsText(out, "By family", ListOf(fleet.by_family()), 16, false);
  // The section is left out when no run had a time.
  if (!fleet.runs_per_day().empty()) {
    std::fprintf(out, "\nRuns per day (UTC):\n");
    for (const auto& [day, counts] : fleet.runs_per_day()) {
      std::fprintf(out, "  %s  ok %lld, failed %lld, skipped %lld, interrupted %lld\n", Day(day).c_str(),
                   static_cast<long long>(counts[0]), static_cast<long long>(counts[1]),
                   static_cast<long long>(counts[2]), static_cast<long long>(counts[3]));
    }
  }
  const std::map<std::string, int64_t> reasons = ReasonsMet(fleet);
  if (!reasons.empty()) std::fprintf(out, "\nWhat to do:\n");
  for (const auto& [reason, count] : reasons) {
    std::fprintf(out, "  %s (%lld): %s\n", reason.c_str(), static_cast<long long>(count), Remedy(reason).c_str());
  }
  // Unusable scanners get their own line whatever their reasons, since the reasons' list alone
  // would not show them.
  if (const int64_t unusable = UnusableMet(fleet); unusable > 0) {
    std::fprintf(out, "  %s (%lld): %s\n", OutcomeName(Outcome::kUnusable), static_cast<long long>(unusable),
                 kUnusableRemedy);
  }
}

void WriteFleetJson(JsonWriter& w, const Fleet& fleet, int64_t report_time) {
  w.BeginObject().Key("report_time").String(FormatIsoTime(report_time));
  if (fleet.has_inventory()) {
    w.Key("inventory").BeginObject().Key("group_column").String(fleet.inventory().group_title);
    w.Key("not_listed").Int(fleet.not_listed()).Key("groups").BeginArray();
    for (const auto& [group, g] : fleet.Groups()) {
      w.BeginObject().Key("group").String(group).Key("listed").Int(g.listed).Key("reported").Int(g.reported);
      w.Key("not_reported").Int(g.listed - g.reported).Key("upgraded").Int(g.upgraded);
      w.Key("done").Double(g.listed > 0 ? static_cast<double>(g.upgraded) / static_cast<double>(g.listed) : 0, 4);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  if (!fleet.options().target.empty()) {
    w.Key("target").BeginObject().Key("version").String(fleet.options().target).Key("counts").BeginObject();
    // Unlike the table, the object lists only the statuses that were counted.
    for (const auto& [status, count] : fleet.by_target()) w.Key(status).Int(count);
    w.EndObject().Key("behind").BeginArray();
    for (const auto& [serial, version] : fleet.behind()) {
      w.BeginObject().Key("serial").String(serial).Key("version").String(version).EndObject();
    }
    w.EndArray().EndObject();
  }
  w.Key("newest_image").String(fleet.newest_image());
  StatsJson(w, "by_image", "image", fleet.ImagesNewestFirst());
  StatsJson(w, "by_hw_cfg", "hw_cfg", ListOf(fleet.by_hw_cfg()));
  StatsJson(w, "by_family", "family", ListOf(fleet.by_family()));
  w.Key("runs_per_day").BeginArray();
  for (const auto& [day, counts] : fleet.runs_per_day()) {
    w.BeginObject().Key("day").String(Day(day));
    for (int i = 0; i < kRunResultCount; ++i) w.Key(kRunResults[i]).Int(counts[i]);
    w.EndObject();
  }
  w.EndArray().Key("remedies").BeginObject();
  for (const auto& [reason, count] : ReasonsMet(fleet)) w.Key(reason).String(Remedy(reason));
  if (UnusableMet(fleet) > 0) w.Key(OutcomeName(Outcome::kUnusable)).String(kUnusableRemedy);
  w.EndObject();
  // Gate returns an empty verdict without the option, and the key is written only with it.
  const GateVerdict gate = fleet.Gate();
  if (fleet.options().gate) {
    w.Key("gate").BeginObject().Key("decided").Bool(gate.decided).Key("closed").Bool(gate.closed);
    w.Key("max_failure_rate")
        .Double(fleet.options().max_failure_rate, 4)
        .Key("min_reports")
        .Int(fleet.options().min_reports);
    w.Key("line").String(gate.line).EndObject();
  }
  w.EndObject();
}

}  // namespace fwreport
