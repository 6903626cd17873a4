// The page's overview, drawn here: the summary, the report date and the
// charts are in the page as written (SVG), so that a mail viewer or a
// printer that runs no script shows them; the page's script only sorts and
// filters the terminals' table.
#include <algorithm>
#include <numeric>

#include "report_fleet.h"
#include "report_output.h"

namespace fwreport {
namespace {

// Rows are 22 high; a label takes 150 and the longest bar 160, and BarChart adds 90 more for the
// count and share text after the bar.
constexpr int kRowHeight = 22, kLabelWidth = 150, kBarWidth = 160;
// The list of terminals behind the target names this many.
constexpr size_t kBehindShown = 50;

// A label gets the same fill in every chart, so "failed" in the outcome bars matches failed runs
// in the day chart. Labels not named here, such as versions, families and reasons, all share the
// last fill.
const char* Colour(const std::string& label) {
  if (label == "upgraded" || label == "on target" || label == "ok") return "#2e9e4f";
  if (label == "failed" || label == "behind") return "#cc3333";
  if (label == "interrupted") return "#e69a1c";
  if (label == "scanner unusable") return "#7a1f99";
  if (label == "deferred") return "#7a5cc2";
  if (label == "unfinished" || label == "unknown" || label == "skipped") return "#999999";
  return "#4a78b5";
}

// One decimal and a literal percent sign (the %% in the format): 1 of 3 gives "33.3 %". A whole of
// 0 gives "0.0 %" rather than dividing by zero.
std::string Percent(int64_t part, int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%",
                whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

// A chart of horizontal bars, one per count, each with its count and share.
void BarChart(std::FILE* out, const char* id, const char* title,
              const std::vector<std::pair<std::string, int64_t>>& bars) {
  // max starts at 1, so an all-zero chart never divides by zero. sum is the chart's own total, so
  // each share is of the counts shown here and not of the terminals.
  int64_t max = 1, sum = 0;
  for (const auto& bar : bars) max = std::max(max, bar.second), sum += bar.second;
  std::fprintf(out, "<div class=\"chart\"><h2>%s</h2><svg id=\"%s\" width=\"%d\" height=\"%d\">", title, id,
               kLabelWidth + kBarWidth + 90, std::max<int>(1, static_cast<int>(bars.size())) * kRowHeight);
  int y = 0;
  for (const auto& [label, value] : bars) {
    // Bars scale to the largest count. With a largest of 200, a count of 50 is 160*50/200 = 40
    // wide. A zero count still gets 1, so its row shows a mark.
    const int width = std::max<int>(1, static_cast<int>(kBarWidth * value / max));
    // Labels longer than 22 characters become their first 21 and "~". data-label keeps the whole
    // label for the page's script.
    const std::string shown = label.size() > 22 ? label.substr(0, 21) + "~" : label;
    // The label's baseline sits at y+15 and the bar runs from y+3, 16 high. The count and share
    // are written 5 past the bar's end.
    std::fprintf(out,
                 "<text x=\"0\" y=\"%d\">%s</text><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\""
                 " data-label=\"%s\" data-value=\"%lld\"></rect><text x=\"%d\" y=\"%d\">%lld (%s)</text>",
                 y + 15, Html(shown).c_str(), kLabelWidth, y + 3, width, kRowHeight - 6, Colour(label),
                 Html(label).c_str(), static_cast<long long>(value), kLabelWidth + width + 5, y + 15,
                 static_cast<long long>(value), Percent(value, sum).c_str());
    y += kRowHeight;
  }
  std::fputs("</svg></div>\n", out);
}

// Runs per day: one stacked column a day, by result.
void DayChart(std::FILE* out, const Fleet& fleet) {
  // The days are ordered, so begin and rbegin give the first and last day for the axis labels.
  const auto& days = fleet.runs_per_day();
  if (days.empty()) return;
  int64_t max = 1;
  // max is the largest day's total over all results, so the tallest column fills the 140 height.
  for (const auto& [day, counts] : days) max = std::max(max, std::accumulate(counts.begin(), counts.end(), int64_t{0}));
  // Columns share 600 between the days, within 3 to 40 each. For 30 days each is 20. For 400 days
  // the quotient is 1 and is raised to 3, so the SVG grows past 600.
  const int column = std::clamp(600 / static_cast<int>(days.size()), 3, 40), height = 140;
  std::fprintf(out,
               "<div class=\"chart\"><h2>Runs per day (UTC)</h2><svg id=\"chart-days\" width=\"%d\" height=\"%d\">",
               std::max(static_cast<int>(days.size()) * column + 10, 410), height + 50);
  // The legend lies under the columns, at height+30, one swatch and name for each run result.
  for (int i = 0; i < kRunResultCount; ++i) {
    std::fprintf(
        out, "<rect x=\"%d\" y=\"%d\" width=\"10\" height=\"10\" fill=\"%s\"></rect><text x=\"%d\" y=\"%d\">%s</text>",
        i * 80, height + 30, Colour(kRunResults[i]), i * 80 + 14, height + 40, kRunResults[i]);
  }
  int x = 0;
  for (const auto& [day, counts] : days) {
    // Each column stacks from the bottom: y starts at the baseline and each result's block is
    // placed above the one before.
    int y = height;
    // day times 86400 gives the day's first second, and the first 10 characters of the ISO time
    // are the date.
    const std::string date = FormatIsoTime(day * 86400).substr(0, 10);
    for (int i = 0; i < kRunResultCount; ++i) {
      if (counts[i] == 0) continue;
      // For example, with max 50 a count of 10 is 140*10/50 = 28 high. A nonzero count is never
      // drawn lower than 1.
      const int h = std::max<int>(1, static_cast<int>(height * counts[i] / max));
      y -= h;
      std::fprintf(out,
                   "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\" data-day=\"%s\" data-label=\"%s\""
                   " data-value=\"%lld\"><title>%s %s %lld</title></rect>",
                   x, y, column - 1, h, Colour(kRunResults[i]), date.c_str(), kRunResults[i],
                   static_cast<long long>(counts[i]), date.c_str(), kRunResults[i], static_cast<long long>(counts[i]));
    }
    x += column;
  }
  // The first and last dates sit under the axis. The last one is right-aligned at x, the end of
  // the last column.
  std::fprintf(out,
               "<text x=\"0\" y=\"%d\">%s</text><text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text></svg></div>\n",
               height + 20, FormatIsoTime(days.begin()->first * 86400).substr(0, 10).c_str(), x, height + 20,
               FormatIsoTime(days.rbegin()->first * 86400).substr(0, 10).c_str());
}

// versions adds a Version column. The interval is Wilson's, for upgraded out of terminals, and is
// shown as percentages.
void StatsTable(std::FILE* out, const char* title, const char* what, const StatsList& stats, bool versions) {
  std::fprintf(out,
               "<h2>%s</h2>\n<table class=\"stats\"><thead><tr><th>%s</th>%s<th>Terminals</th><th>Upgraded</th>"
               "<th>Failed</th><th>Success</th><th>95 %% interval</th><th>Reasons</th></tr></thead><tbody>\n",
               title, what, versions ? "<th>Version</th>" : "");
  for (const auto& [name, s] : stats) {
    const Interval i = WilsonInterval(s.upgraded, s.terminals);
    std::string reasons;
    // The reasons are joined as "reason count, reason count" in the order of s.reasons.
    for (const auto& [reason, count] : s.reasons)
      reasons += (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(count);
    const std::string version = versions ? "<td>" + Html(s.version) + "</td>" : "";
    std::fprintf(out,
                 "<tr><th class=\"name\">%s</th>%s<td>%lld</td><td>%lld</td><td>%lld</td><td>%s</td>"
                 "<td>%.1f&ndash;%.1f %%</td><td>%s</td></tr>\n",
                 Html(name).c_str(), version.c_str(), static_cast<long long>(s.terminals),
                 static_cast<long long>(s.upgraded), static_cast<long long>(s.failed()),
                 Percent(s.upgraded, s.terminals).c_str(), i.low * 100, i.high * 100, Html(reasons).c_str());
  }
  std::fputs("</tbody></table>\n", out);
}

void InventoryAndTarget(std::FILE* out, const Fleet& fleet) {
  if (fleet.has_inventory()) {
    std::fputs(
        "<h2>Inventory</h2>\n<table class=\"stats\" id=\"inventory\"><thead><tr><th>Group</th><th>Listed</th>"
        "<th>Reported</th><th>Not reported</th><th>Upgraded</th><th>Done</th></tr></thead><tbody>\n",
        out);
    // The group with an empty name is the whole inventory, shown as "all". Others are prefixed
    // with the inventory's group title. Done is upgraded out of listed, not out of reported.
    for (const auto& [group, g] : fleet.Groups()) {
      std::fprintf(
          out, "<tr><th class=\"name\">%s</th><td>%lld</td><td>%lld</td><td>%lld</td><td>%lld</td><td>%s</td></tr>\n",
          group.empty() ? "all" : Html(fleet.inventory().group_title + " " + group).c_str(),
          static_cast<long long>(g.listed), static_cast<long long>(g.reported),
          static_cast<long long>(g.listed - g.reported), static_cast<long long>(g.upgraded),
          Percent(g.upgraded, g.listed).c_str());
    }
    std::fputs("</tbody></table>\n", out);
  }
  if (!fleet.behind().empty()) {
    std::fprintf(out, "<h2>Behind %s</h2>\n<p class=\"behind\">", Html(fleet.options().target).c_str());
    size_t shown = 0;
    for (const auto& [serial, version] : fleet.behind()) {
      // shown counts the names written, so the list stops after kBehindShown names. Every name but
      // the first gets a separator.
      if (shown++ == kBehindShown) break;
      std::fprintf(out, "%s%s (%s)", shown > 1 ? ", " : "", Html(serial).c_str(), Html(version).c_str());
    }
    // The rest are only counted; the page's table filter lists them.
    if (fleet.behind().size() > kBehindShown) {
      std::fprintf(out, " and %zu more (the table's filter finds them: \"behind\")",
                   fleet.behind().size() - kBehindShown);
    }
    std::fputs("</p>\n", out);
  }
}

}  // namespace

void WritePageOverview(std::FILE* out, const ReportTotals& totals, const Fleet& fleet, int64_t report_time,
                       int64_t not_read) {
  // The summary is built as plain text and escaped once, with Html, when it is written.
  std::string summary =
      std::to_string(totals.terminals) + " terminals (collected " + std::to_string(totals.collected) + " times)";
  std::vector<std::pair<std::string, int64_t>> outcomes;
  // Every outcome is taken in enum order, with 0 where none was counted, so the outcome chart
  // always has all its bars. Shares are of totals.terminals.
  for (int i = 0; i < kOutcomeCount; ++i) {
    const std::string name = OutcomeName(static_cast<Outcome>(i));
    const auto it = totals.by_outcome.find(name);
    outcomes.emplace_back(name, it == totals.by_outcome.end() ? 0 : it->second);
    summary += (i == 0 ? "; " : ", ") + name + " " + std::to_string(outcomes.back().second) + " (" +
               Percent(outcomes.back().second, totals.terminals) + ")";
  }
  if (not_read > 0) summary += "; " + std::to_string(not_read) + " not read";
  std::fprintf(out, "<p class=\"date\">Report of %s UTC</p>\n<div class=\"summary\" id=\"summary\">%s</div>\n",
               FormatTime(report_time).c_str(), Html(summary).c_str());
  // The gate line is written only when the fleet gives one. Its class tells whether the gate is
  // closed or open.
  const GateVerdict gate = fleet.Gate();
  if (!gate.line.empty()) {
    std::fprintf(out, "<p class=\"gate %s\" id=\"gate\">%s</p>\n", gate.closed ? "closed" : "open",
                 Html(gate.line).c_str());
  }
  // Sorts by count, the largest first. stable_sort keeps the map's name order among equal counts.
  const auto sorted = [](const std::map<std::string, int64_t>& counts) {
    std::vector<std::pair<std::string, int64_t>> list(counts.begin(), counts.end());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
  };
  std::fputs("<div class=\"charts\">\n", out);
  BarChart(out, "chart-outcome", "Outcomes", outcomes);
  BarChart(out, "chart-version", "Firmware after the upgrade", sorted(totals.by_version));
  BarChart(out, "chart-reason", "Reasons of failure", sorted(totals.by_reason));
  BarChart(out, "chart-family", "Terminal families", sorted(totals.by_family));
  // The battery chart appears only when some deferred terminal was counted.
  if (!totals.by_battery.empty()) {
    BarChart(out, "chart-battery", "Battery of the deferred terminals", sorted(totals.by_battery));
  }
  // The target chart appears only when a target is set. Its three statuses come in a fixed order,
  // and a status never found counts 0.
  if (!fleet.options().target.empty()) {
    std::vector<std::pair<std::string, int64_t>> target;
    for (const char* status : {"on target", "behind", "unknown"}) {
      const auto it = fleet.by_target().find(status);
      target.emplace_back(status, it == fleet.by_target().end() ? 0 : it->second);
    }
    // BarChart writes its title unescaped, so the target name is escaped here.
    BarChart(out, "chart-target", ("Target " + Html(fleet.options().target)).c_str(), target);
  }
  DayChart(out, fleet);
  std::fputs("</div>\n", out);
  InventoryAndTarget(out, fleet);
  StatsTable(out, "By image, the newest first", "Image (SHA-256)", fleet.ImagesNewestFirst(), true);
  StatsTable(out, "By hardware configuration", "Hardware", ListOf(fleet.by_hw_cfg()), false);
  StatsTable(out, "By family", "Family", ListOf(fleet.by_family()), false);
  std::map<std::string, int64_t> reasons = totals.by_reason;
  if (!reasons.empty()) {
    std::fputs(
        "<h2>What to do</h2>\n<table class=\"stats\" id=\"remedies\"><thead><tr><th>Reason</th><th>Terminals</th>"
        "<th>What to do</th></tr></thead><tbody>\n",
        out);
    // Each reason counted in the totals gets its remedy, in the reasons' name order.
    for (const auto& [reason, count] : reasons) {
      std::fprintf(out, "<tr><th class=\"name\">%s</th><td>%lld</td><td class=\"remedy\">%s</td></tr>\n",
                   Html(reason).c_str(), static_cast<long long>(count), Html(Remedy(reason)).c_str());
    }
    // Unusable terminals get a row of their own with a fixed remedy. This row is written inside
    // the reasons table, so it appears only when at least one reason was counted.
    const auto unusable = totals.by_outcome.find(OutcomeName(Outcome::kUnusable));
    if (unusable != totals.by_outcome.end() && unusable->second > 0) {
      std::fprintf(out, "<tr><th class=\"name\">%s</th><td>%lld</td><td class=\"remedy\">%s</td></tr>\n",
                   OutcomeName(Outcome::kUnusable), static_cast<long long>(unusable->second),
                   Html(kUnusableRemedy).c_str());
    }
    std::fputs("</tbody></table>\n", out);
  }
}

}  // namespace fwreport
