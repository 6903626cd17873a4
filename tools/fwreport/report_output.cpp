// The report's outputs.
#include "report_output.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "json.h"

namespace fwreport {
namespace {

// A count list in report order: largest first, then by name.
std::vector<std::pair<std::string, int64_t>> Sorted(const std::map<std::string, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return list;
}

// Outcomes in their own order, with their counts (zero ones too).
std::vector<std::pair<std::string, int64_t>> Outcomes(const ReportTotals& totals) {
  std::vector<std::pair<std::string, int64_t>> list;
  for (int i = 0; i < kOutcomeCount; ++i) {
    const std::string name = OutcomeName(static_cast<Outcome>(i));
    const auto it = totals.by_outcome.find(name);
    list.emplace_back(name, it == totals.by_outcome.end() ? 0 : it->second);
  }
  return list;
}

// Characters shown on the terminal (UTF-8 continuation bytes take no column).
size_t Columns(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The text in `width` columns: cut with "~" when longer, padded when shorter.
std::string Fit(const std::string& text, size_t width) {
  if (Columns(text) <= width) return text + std::string(width - Columns(text), ' ');
  std::string cut;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++n > width - 1) break;
    cut += text[i];
  }
  return cut + "~";
}

std::string CountList(const std::vector<std::pair<std::string, int64_t>>& list) {
  std::string text;
  for (const auto& [name, count] : list) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

// --- table -------------------------------------------------------------------

struct TableColumn {
  const char* title;
  size_t width;
};
constexpr TableColumn kTableColumns[] = {
    {"SERIAL", 18}, {"HW_CFG", 15}, {"FAMILY", 8}, {"ENGINE", 6}, {"BEFORE", 12}, {"AFTER", 12},
    {"OUTCOME", 11}, {"REASON", 24}, {"WHEN (UTC)", 16}, {"N", 2},
};

class TableWriter : public ReportWriter {
 public:
  explicit TableWriter(std::FILE* out) : m_out(out) {}
  void Begin() override {
    std::string line;
    for (const TableColumn& c : kTableColumns) line += Fit(c.title, c.width) + " ";
    std::fprintf(m_out, "%sSOURCE\n", line.c_str());
  }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    const std::string cells[] = {row.serial,   row.hw_cfg,          row.family,          row.engine,
                                 row.firmware_before, row.firmware_after, OutcomeName(row.outcome),
                                 ShownReason(row), FormatTime(row.time), std::to_string(r.collected)};
    std::string line;
    for (size_t i = 0; i < std::size(kTableColumns); ++i) {
      line += Fit(cells[i].empty() ? "-" : cells[i], kTableColumns[i].width) + " ";
    }
    std::fprintf(m_out, "%s%s\n", line.c_str(), row.source.c_str());
  }
  void Totals(const ReportTotals& t) override {
    std::fprintf(m_out, "\nTerminals: %lld (collected %lld times)\n", static_cast<long long>(t.terminals),
                 static_cast<long long>(t.collected));
    std::fprintf(m_out, "By outcome: %s\n", CountList(Outcomes(t)).c_str());
    std::fprintf(m_out, "By firmware after the upgrade: %s\n", CountList(Sorted(t.by_version)).c_str());
    std::fprintf(m_out, "By terminal family: %s\n", CountList(Sorted(t.by_family)).c_str());
    std::fprintf(m_out, "By reason of failure: %s\n", CountList(Sorted(t.by_reason)).c_str());
  }
  void Problem(const std::string& unit, const std::string& what) override {
    if (m_problems++ == 0) std::fprintf(m_out, "\nNot read:\n");
    std::fprintf(m_out, "  %s: %s\n", unit.c_str(), what.c_str());
  }
  void End() override {}

 private:
  std::FILE* m_out;
  int m_problems = 0;
};

// --- CSV ---------------------------------------------------------------------

std::string CsvCell(const std::string& text) {
  // A value a spreadsheet would take for a formula is kept a text.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '@')) return CsvCell("'" + text);
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

class CsvWriter : public ReportWriter {
 public:
  explicit CsvWriter(std::FILE* out) : m_out(out) {}
  void Begin() override {
    std::fputs("serial,hw_cfg,family,engine,firmware_before,firmware_after,flash_ver,outcome,reason,detail,time,"
               "collected,source,problem\r\n",
               m_out);
  }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    const std::string cells[] = {row.serial,         row.hw_cfg,       row.family,     row.engine,
                                 row.firmware_before, row.firmware_after, row.flash_ver, OutcomeName(row.outcome),
                                 row.reason,         row.detail,       FormatIsoTime(row.time),
                                 std::to_string(r.collected), row.source, row.problem};
    std::string line;
    for (const std::string& cell : cells) line += (line.empty() ? "" : ",") + CsvCell(cell);
    std::fprintf(m_out, "%s\r\n", line.c_str());
  }
  void Totals(const ReportTotals&) override {}
  void Problem(const std::string&, const std::string&) override {}
  void End() override {}

 private:
  std::FILE* m_out;
};

// --- JSON --------------------------------------------------------------------

void WriteCounts(JsonWriter& w, const char* key, const std::vector<std::pair<std::string, int64_t>>& list) {
  w.Key(key).BeginObject();
  for (const auto& [name, count] : list) w.Key(name).Int(count);
  w.EndObject();
}

class JsonReportWriter : public ReportWriter {
 public:
  explicit JsonReportWriter(std::FILE* out) : m_out(out) {}
  void Begin() override { std::fputs("{\"schema\":\"flashwright.report/1\",\"terminals\":[", m_out); }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    JsonWriter w;
    w.BeginObject();
    w.Key("serial").String(row.serial).Key("hw_cfg").String(row.hw_cfg).Key("family").String(row.family);
    w.Key("engine").String(row.engine).Key("firmware_before").String(row.firmware_before);
    w.Key("firmware_after").String(row.firmware_after).Key("flash_ver").String(row.flash_ver);
    w.Key("outcome").String(OutcomeName(row.outcome)).Key("reason").String(row.reason);
    w.Key("detail").String(row.detail).Key("time").String(FormatIsoTime(row.time));
    w.Key("collected").Int(r.collected).Key("source").String(row.source).Key("problem").String(row.problem);
    w.EndObject();
    std::fprintf(m_out, "%s\n%s", m_rows++ == 0 ? "" : ",", w.text().c_str());
  }
  void Totals(const ReportTotals& t) override {
    JsonWriter w;
    w.BeginObject();
    w.Key("terminals").Int(t.terminals).Key("collected").Int(t.collected);
    WriteCounts(w, "by_outcome", Outcomes(t));
    WriteCounts(w, "by_firmware_after", Sorted(t.by_version));
    WriteCounts(w, "by_family", Sorted(t.by_family));
    WriteCounts(w, "by_reason", Sorted(t.by_reason));
    w.EndObject();
    std::fprintf(m_out, "],\n\"totals\":%s,\n\"not_read\":[", w.text().c_str());
  }
  void Problem(const std::string& unit, const std::string& what) override {
    JsonWriter w;
    w.BeginObject().Key("source").String(unit).Key("what").String(what).EndObject();
    std::fprintf(m_out, "%s\n%s", m_problems++ == 0 ? "" : ",", w.text().c_str());
  }
  void End() override { std::fputs("]}\n", m_out); }

 private:
  std::FILE* m_out;
  int64_t m_rows = 0;
  int64_t m_problems = 0;
};

// --- HTML --------------------------------------------------------------------

std::string Html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// JSON inside a <script> element: "</" must not end the element.
std::string ScriptJson(const std::string& json) {
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<') {
      out += "\\u003c";
    } else {
      out += json[i];
    }
  }
  return out;
}

constexpr const char* kHtmlHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'">
<title>Flashwright fleet report</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
.summary { color: #555; margin-bottom: 1em; }
.charts { display: flex; flex-wrap: wrap; gap: 1.5em; margin-bottom: 1.5em; }
.chart { border: 1px solid #ddd; border-radius: 4px; padding: .6em .8em; }
.chart h2 { font-size: 1em; margin: 0 0 .4em; }
.chart svg text { font: 12px sans-serif; fill: #222; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border-bottom: 1px solid #e4e4e4; padding: 3px 8px; text-align: left; vertical-align: top; white-space: nowrap; }
td:nth-child(8), td:nth-child(11) { white-space: normal; }
th { background: #f3f3f3; cursor: pointer; user-select: none; position: sticky; top: 0; }
th.asc::after { content: " \25B2"; } th.desc::after { content: " \25BC"; }
td.upgraded { color: #176b2c; } td.failed { color: #a11; } td.interrupted { color: #a60; } td.unfinished { color: #666; }
.notread { color: #a11; }
</style>
</head>
<body>
<h1>Flashwright fleet report</h1>
<div class="summary" id="summary"></div>
<div class="charts">
<div class="chart"><h2>Outcomes</h2><svg id="chart-outcome" width="360" height="20"></svg></div>
<div class="chart"><h2>Firmware after the upgrade</h2><svg id="chart-version" width="360" height="20"></svg></div>
<div class="chart"><h2>Reasons of failure</h2><svg id="chart-reason" width="360" height="20"></svg></div>
<div class="chart"><h2>Terminal families</h2><svg id="chart-family" width="360" height="20"></svg></div>
<div class="chart"><h2>Battery of the deferred terminals</h2><svg id="chart-battery" width="360" height="20"></svg></div>
</div>
<table id="terminals">
<thead><tr><th>Serial</th><th>Hardware</th><th>Family</th><th>Engine</th><th>Before</th><th>After</th><th>Outcome</th><th>Reason</th><th>When (UTC)</th><th>Collected</th><th>Source</th></tr></thead>
<tbody>
)";

constexpr const char* kHtmlScript = R"(<script>
"use strict";
(function () {
  const totals = JSON.parse(document.getElementById("totals").textContent);
  const colours = { upgraded: "#2e9e4f", failed: "#cc3333", interrupted: "#e69a1c", unfinished: "#999999", deferred: "#7a5cc2" };
  const svgNs = "http://www.w3.org/2000/svg";
  function draw(id, counts) {
    const svg = document.getElementById(id);
    const entries = Object.entries(counts);
    const max = Math.max(1, ...entries.map(e => e[1]));
    const rowHeight = 22, labelWidth = 150, barWidth = 160;
    svg.setAttribute("height", Math.max(1, entries.length) * rowHeight);
    entries.forEach(([label, value], i) => {
      const y = i * rowHeight;
      const name = document.createElementNS(svgNs, "text");
      name.setAttribute("x", 0); name.setAttribute("y", y + 15);
      name.textContent = label.length > 22 ? label.slice(0, 21) + "\u2026" : label;
      const bar = document.createElementNS(svgNs, "rect");
      bar.setAttribute("x", labelWidth); bar.setAttribute("y", y + 3);
      bar.setAttribute("width", Math.max(1, Math.round(barWidth * value / max)));
      bar.setAttribute("height", rowHeight - 6);
      bar.setAttribute("fill", colours[label] || "#4a78b5");
      bar.setAttribute("data-label", label); bar.setAttribute("data-value", value);
      const count = document.createElementNS(svgNs, "text");
      count.setAttribute("x", labelWidth + Math.round(barWidth * value / max) + 5); count.setAttribute("y", y + 15);
      count.textContent = String(value);
      svg.append(name, bar, count);
    });
    svg.setAttribute("data-drawn", entries.length);
  }
  draw("chart-outcome", totals.by_outcome);
  draw("chart-version", totals.by_firmware_after);
  draw("chart-reason", totals.by_reason);
  draw("chart-family", totals.by_family);
  draw("chart-battery", totals.by_battery);
  document.getElementById("summary").textContent =
      totals.terminals + " terminals (collected " + totals.collected + " times); " +
      Object.entries(totals.by_outcome).map(e => e[0] + " " + e[1]).join(", ") +
      (totals.not_read ? "; " + totals.not_read + " not read" : "");

  // Sorting: a click on a column's heading sorts by it, a second click the other way.
  const table = document.getElementById("terminals");
  const body = table.tBodies[0];
  const numeric = new Set([9]);
  table.tHead.rows[0].querySelectorAll("th").forEach((th, column) => {
    th.addEventListener("click", () => {
      const ascending = !th.classList.contains("asc");
      table.tHead.rows[0].querySelectorAll("th").forEach(h => h.classList.remove("asc", "desc"));
      th.classList.add(ascending ? "asc" : "desc");
      const rows = Array.from(body.rows);
      const key = r => r.cells[column].textContent;
      rows.sort((a, b) => {
        const d = numeric.has(column) ? Number(key(a)) - Number(key(b)) : key(a).localeCompare(key(b));
        return ascending ? d : -d;
      });
      body.append(...rows);
    });
  });
  // A link may name the order: "#sort=3" sorts by the fourth column, "#sort=3-desc" the other way.
  const wanted = /^#sort=(\d+)(-desc)?$/.exec(location.hash);
  const headings = table.tHead.rows[0].cells;
  if (wanted && Number(wanted[1]) < headings.length) {
    headings[Number(wanted[1])].click();
    if (wanted[2]) headings[Number(wanted[1])].click();
  }
  document.body.setAttribute("data-ready", "yes");
})();
</script>
)";

class HtmlWriter : public ReportWriter {
 public:
  explicit HtmlWriter(std::FILE* out) : m_out(out) {}
  void Begin() override { std::fputs(kHtmlHead, m_out); }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    const char* outcome = OutcomeName(row.outcome);
    std::fprintf(m_out,
                 "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td class=\"%s\">%s</td>"
                 "<td title=\"%s\">%s</td><td>%s</td><td>%d</td><td>%s</td></tr>\n",
                 Html(row.serial).c_str(), Html(row.hw_cfg).c_str(), Html(row.family).c_str(),
                 Html(row.engine).c_str(), Html(row.firmware_before).c_str(), Html(row.firmware_after).c_str(),
                 outcome, outcome, Html(row.detail).c_str(), Html(ShownReason(row)).c_str(),
                 FormatTime(row.time).c_str(), r.collected, Html(row.source).c_str());
  }
  void Totals(const ReportTotals& t) override { m_totals = t; }
  void Problem(const std::string& unit, const std::string& what) override {
    if (m_problems++ == 0) std::fputs("</tbody></table>\n<h2 class=\"notread\">Not read</h2>\n<ul>\n", m_out);
    std::fprintf(m_out, "<li class=\"notread\">%s: %s</li>\n", Html(unit).c_str(), Html(what).c_str());
  }
  void End() override {
    std::fputs(m_problems == 0 ? "</tbody></table>\n" : "</ul>\n", m_out);
    JsonWriter w;
    w.BeginObject();
    w.Key("terminals").Int(m_totals.terminals).Key("collected").Int(m_totals.collected);
    w.Key("not_read").Int(m_problems);
    WriteCounts(w, "by_outcome", Outcomes(m_totals));
    WriteCounts(w, "by_firmware_after", Sorted(m_totals.by_version));
    WriteCounts(w, "by_family", Sorted(m_totals.by_family));
    WriteCounts(w, "by_reason", Sorted(m_totals.by_reason));
    WriteCounts(w, "by_battery", Sorted(m_totals.by_battery));
    w.EndObject();
    std::fprintf(m_out, "<script type=\"application/json\" id=\"totals\">%s</script>\n", ScriptJson(w.text()).c_str());
    std::fputs(kHtmlScript, m_out);
    std::fputs("</body>\n</html>\n", m_out);
  }

 private:
  std::FILE* m_out;
  ReportTotals m_totals;
  int64_t m_problems = 0;
};

}  // namespace

std::unique_ptr<ReportWriter> MakeWriter(Format format, std::FILE* out) {
  switch (format) {
    case Format::kTable: return std::make_unique<TableWriter>(out);
    case Format::kCsv: return std::make_unique<CsvWriter>(out);
    case Format::kJson: return std::make_unique<JsonReportWriter>(out);
    case Format::kHtml: return std::make_unique<HtmlWriter>(out);
  }
  return std::make_unique<TableWriter>(out);
}

std::string FormatTime(int64_t time) {
  if (time == 0) return "";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string FormatIsoTime(int64_t time) {
  if (time == 0) return "";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string ShownReason(const TerminalRow& row) {
  if (row.reason == "other") return "other: " + row.detail;
  return row.reason;
}

}  // namespace fwreport
