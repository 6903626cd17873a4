// The report's outputs.
#include "report_output.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "report_fleet.h"
#include "report_page_data.h"

namespace fwreport {
namespace {

// A count list in report order: largest first, then by name.
std::vector<std::pair<std::string, int64_t>> Sorted(const std::map<std::string, int64_t>& counts) {
  // Copies the map, whose entries already run by name, so the stable sort on the count alone keeps
  // ties in name order: {"b":2, "a":2, "c":5} gives c 5, a 2, b 2.
  std::vector<std::pair<std::string, int64_t>> list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return list;
}

// Outcomes in their own order, with their counts (zero ones too).
std::vector<std::pair<std::string, int64_t>> Outcomes(const ReportTotals& totals) {
  // One entry per outcome from 0 to kOutcomeCount - 1, looked up by its name; an outcome no
  // terminal had is listed with 0, so the totals show every outcome in the enum's order.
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
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is two bytes but one
  // column, so "café" gives 4.
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The text in `width` columns: cut with "~" when longer, padded when shorter.
std::string Fit(const std::string& text, size_t width) {
  // A text that fits is padded with spaces to exactly `width` columns. A longer one keeps its
  // first width - 1 characters, each with its continuation bytes, and ends in "~": "ABCDEFGHIJ" in
  // 6 columns gives "ABCDE~", again 6 columns.
  if (Columns(text) <= width) return text + std::string(width - Columns(text), ' ');
  std::string cut;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // n counts the lead byte of each character; the loop stops at the lead byte of character
    // number `width`, so no character is split between its bytes.
    if ((c & 0xC0) != 0x80 && ++n > width - 1) break;
    cut += text[i];
  }
  return cut + "~";
}

// Joins "name count" pairs with ", " in the list's order, as "2.1 30, 2.0 4"; an empty list gives
// "none".
std::string CountList(const std::vector<std::pair<std::string, int64_t>>& list) {
  std::string text;
  for (const auto& [name, count] : list) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

// --- table -------------------------------------------------------------------

struct TableColumn {
  // The heading's text, and the width each cell of the column is cut or padded to.
  const char* title;
  size_t width;
};
// The terminal table's columns, in the order of the cells TableWriter::Row builds; Row indexes the
// cells by a column's position here, so both lists must keep the same length and order. SOURCE is
// not listed: it is last and written unpadded.
constexpr TableColumn kTableColumns[] = {
    {"SERIAL", 18}, {"HW_CFG", 15}, {"FAMILY", 8}, {"ENGINE", 6}, {"BEFORE", 12}, {"AFTER", 12},
    {"OUTCOME", 16}, {"REASON", 24}, {"WHEN (UTC)", 16}, {"BY", 7}, {"N", 2},
};

// The file that decided, in a word for the table.
std::string DecidedWord(const std::string& decided_by) {
  // "results record" becomes "record" and "trace log" becomes "trace" to fit the 7-column BY cell;
  // any other value passes through and is cut by Fit if longer.
  return decided_by == "results record" ? "record" : decided_by == "trace log" ? "trace" : decided_by;
}

// Writes a fixed-width text table: a heading line, one line per row, then the totals, the units
// not read and the fleet text. Its only state is m_problems, which decides whether the "Not read:"
// heading is due.
class TableWriter : public ReportWriter {
 public:
  TableWriter(std::FILE* out, const FleetFacts* facts) : m_out(out), m_facts(facts) {}
  void Begin() override {
    std::string line;
    // Each title is padded to its width and followed by one space, the same way Row pads its
    // cells, so headings and cells line up.
    for (const TableColumn& c : kTableColumns) line += Fit(c.title, c.width) + " ";
    std::fprintf(m_out, "%sSOURCE\n", line.c_str());
  }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    // Eleven cells, one per entry of kTableColumns and in its order; the reason is ShownReason's
    // form and the time FormatTime's minute, both shorter than what the CSV holds.
    const std::string cells[] = {row.serial,   row.hw_cfg,          row.family,          row.engine,
                                 row.firmware_before, row.firmware_after, ShownOutcome(r),
                                 ShownReason(row), FormatTime(row.time), DecidedWord(row.decided_by),
                                 std::to_string(r.collected)};
    std::string line;
    for (size_t i = 0; i < std::size(kTableColumns); ++i) {
      // An empty cell is shown as "-" so a blank column still reads as a column.
      line += Fit(cells[i].empty() ? "-" : cells[i], kTableColumns[i].width) + " ";
    }
    // The source path follows unpadded, so a long path is never cut.
    std::fprintf(m_out, "%s%s\n", line.c_str(), row.source.c_str());
  }
  // Outcomes are listed in the enum's order with zeros, the other counts largest first; the
  // unusable line appears only when that outcome's count is above zero.
  void Totals(const ReportTotals& t) override {
    std::fprintf(m_out, "\nTerminals: %lld (collected %lld times)\n", static_cast<long long>(t.terminals),
                 static_cast<long long>(t.collected));
    std::fprintf(m_out, "By outcome: %s\n", CountList(Outcomes(t)).c_str());
    std::fprintf(m_out, "By firmware after the upgrade: %s\n", CountList(Sorted(t.by_version)).c_str());
    std::fprintf(m_out, "By terminal family: %s\n", CountList(Sorted(t.by_family)).c_str());
    std::fprintf(m_out, "By reason of failure: %s\n", CountList(Sorted(t.by_reason)).c_str());
    const auto unusable = t.by_outcome.find(OutcomeName(Outcome::kUnusable));
    if (unusable != t.by_outcome.end() && unusable->second > 0) {
      std::fprintf(m_out, "Scanner unusable (the engine's flash erased, not written whole: flash it again or send "
                          "the terminal to a depot): %lld\n",
                   static_cast<long long>(unusable->second));
    }
  }
  void Problem(const std::string& unit, const std::string& what) override {
    // The heading is printed before the first unit only: the post-increment compares the count
    // from before this call.
    if (m_problems++ == 0) std::fprintf(m_out, "\nNot read:\n");
    std::fprintf(m_out, "  %s: %s\n", unit.c_str(), what.c_str());
  }
  void End() override {
    // The fleet section is written only when both the facts and their fleet were given; otherwise
    // the table ends with the totals and the units not read.
    if (m_facts != nullptr && m_facts->fleet != nullptr) WriteFleetText(m_out, *m_facts->fleet);
  }

 private:
  std::FILE* m_out;
  const FleetFacts* m_facts;
  // Units reported through Problem so far.
  int m_problems = 0;
};

// --- CSV ---------------------------------------------------------------------

std::string CsvCell(const std::string& text) {
  // A value a spreadsheet would take for a formula is kept a text.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos) {
    // The quote is put in front and the result run through CsvCell again, which quotes it if
    // needed; "'" is not in the set, so this recurses once. "=SUM(A1)" gives "'=SUM(A1)", and "-5"
    // gives "'-5".
    return CsvCell("'" + text);
  }
  // Only a comma, double quote, CR or LF needs the cell quoted; anything else is written as it is.
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  // Quotes inside are doubled: a,"b" becomes "a,""b""".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Writes only the rows, one CSV line each ending in CRLF; totals, problems and the fleet have no
// place in the CSV, so those three calls do nothing.
class CsvWriter : public ReportWriter {
 public:
  explicit CsvWriter(std::FILE* out) : m_out(out) {}
  void Begin() override {
    // 24 column names; the cells in Row follow exactly this order, so a column added here needs
    // its cell at the same place there.
    std::fputs("serial,hw_cfg,family,engine,firmware_before,firmware_after,flash_ver,outcome,reason,detail,time,"
               "collected,source,problem,adapter,image,attempts,first_run,last_run,target,group,remedy,image_sha256,"
               "manifest_version\r\n",
               m_out);
  }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    const FleetColumns& f = r.fleet;
    // Unlike the table, the raw reason and the detail are kept apart and times carry ISO seconds;
    // an unset time (0) is an empty cell.
    const std::string cells[] = {row.serial,         row.hw_cfg,       row.family,     row.engine,
                                 row.firmware_before, row.firmware_after, row.flash_ver, ShownOutcome(r),
                                 row.reason,         row.detail,       FormatIsoTime(row.time),
                                 std::to_string(r.collected), row.source, row.problem,
                                 f.adapter, f.image, std::to_string(f.attempts), FormatIsoTime(f.first_run),
                                 FormatIsoTime(f.last_run), f.target, f.group, f.remedy,
                                 row.image_sha256, row.manifest_version};
    std::string line;
    // Cells are joined with "," and each escaped by CsvCell.
    for (size_t i = 0; i < std::size(cells); ++i) line += (i == 0 ? "" : ",") + CsvCell(cells[i]);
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
  // The list's order becomes the object's key order, so by_outcome reads in enum order and the
  // others largest first.
  w.Key(key).BeginObject();
  for (const auto& [name, count] : list) w.Key(name).Int(count);
  w.EndObject();
}

// Writes one JSON document piece by piece: Begin opens it and its "terminals" array, each Row adds
// an element, Totals closes that array and opens "not_read", each Problem adds to it, and End
// closes it and the document. Only calls in that order give valid JSON.
class JsonReportWriter : public ReportWriter {
 public:
  JsonReportWriter(std::FILE* out, const FleetFacts* facts) : m_out(out), m_facts(facts) {}
  // The terminals array is left open for the rows.
  void Begin() override { std::fputs("{\"schema\":\"flashwright.report/1\",\"terminals\":[", m_out); }
  void Row(const ReportRow& r) override {
    const TerminalRow& row = r.row;
    JsonWriter w;
    w.BeginObject();
    w.Key("serial").String(row.serial).Key("hw_cfg").String(row.hw_cfg).Key("family").String(row.family);
    w.Key("engine").String(row.engine).Key("firmware_before").String(row.firmware_before);
    w.Key("firmware_after").String(row.firmware_after).Key("flash_ver").String(row.flash_ver);
    w.Key("outcome").String(ShownOutcome(r)).Key("reason").String(row.reason);
    w.Key("detail").String(row.detail).Key("time").String(FormatIsoTime(row.time));
    w.Key("decided_by").String(row.decided_by);
    w.Key("collected").Int(r.collected).Key("source").String(row.source).Key("problem").String(row.problem);
    const FleetColumns& f = r.fleet;
    w.Key("adapter").String(f.adapter).Key("image").String(f.image).Key("attempts").Int(f.attempts);
    w.Key("first_run").String(FormatIsoTime(f.first_run)).Key("last_run").String(FormatIsoTime(f.last_run));
    w.Key("target").String(f.target).Key("group").String(f.group).Key("remedy").String(f.remedy);
    w.Key("image_sha256").String(row.image_sha256).Key("manifest_version").String(row.manifest_version);
    w.EndObject();
    // A comma goes before every element but the first, then a newline, so each row is one line of
    // the output.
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
    // "]" ends the terminals array before the totals; the not_read array opened here is closed by
    // End whether or not Problem is called.
    std::fprintf(m_out, "],\n\"totals\":%s,\n\"not_read\":[", w.text().c_str());
  }
  void Problem(const std::string& unit, const std::string& what) override {
    JsonWriter w;
    w.BeginObject().Key("source").String(unit).Key("what").String(what).EndObject();
    // Same comma rule as Row, with its own count.
    std::fprintf(m_out, "%s\n%s", m_problems++ == 0 ? "" : ",", w.text().c_str());
  }
  void End() override {
    // Without fleet facts End only closes not_read and the outer object; with them it also adds
    // the "fleet" member before the final "}".
    if (m_facts == nullptr || m_facts->fleet == nullptr) {
      std::fputs("]}\n", m_out);
      return;
    }
    JsonWriter w;
    WriteFleetJson(w, *m_facts->fleet, m_facts->report_time);
    std::fprintf(m_out, "],\n\"fleet\":%s}\n", w.text().c_str());
  }

 private:
  std::FILE* m_out;
  const FleetFacts* m_facts;
  // Rows and problems written so far, for the comma before each element.
  int64_t m_rows = 0;
  int64_t m_problems = 0;
};

// --- HTML --------------------------------------------------------------------

// An outcome as a class name: "scanner unusable" gives "scanner-unusable".
std::string CssClass(std::string name) {
  // Spaces become hyphens so the class matches the page's style rules, as td.not-reported and
  // td.scanner-unusable.
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

}  // namespace

// Escapes the five characters that can end an element or a quoted attribute; every other byte,
// UTF-8 included, is copied as it is: "a<b & 'c'" gives "a&lt;b &amp; &#39;c&#39;".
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

namespace {

// The page's head and style. Its Content-Security-Policy allows only the page's own inline script
// and style, so the page fetches nothing from elsewhere. The td rules are keyed by outcome names
// as CssClass turns them.
constexpr const char* kHtmlHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'">
<title>Flashwright fleet report</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1em 0 .3em; }
.date, .summary { color: #555; margin: 0 0 .5em; }
.gate.closed { color: #a11; font-weight: bold; } .gate.open { color: #176b2c; }
.charts { display: flex; flex-wrap: wrap; gap: 1.5em; margin-bottom: 1.5em; }
.chart { border: 1px solid #ddd; border-radius: 4px; padding: .6em .8em; }
.chart h2 { font-size: 1em; margin: 0 0 .4em; }
.chart svg text { font: 12px sans-serif; fill: #222; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border-bottom: 1px solid #e4e4e4; padding: 3px 8px; text-align: left; vertical-align: top; white-space: nowrap; }
td.detail, td.remedy, td.source, table.stats td:last-child { white-space: normal; min-width: 12em; }
#terminals th { background: #f3f3f3; cursor: pointer; user-select: none; position: sticky; top: 0; }
th.name { font-weight: normal; white-space: normal; word-break: break-all; max-width: 24em; }
th.asc::after { content: " \25B2"; } th.desc::after { content: " \25BC"; }
td.upgraded { color: #176b2c; } td.failed { color: #a11; } td.interrupted { color: #a60; } td.unfinished, td.not-reported { color: #666; }
td.scanner-unusable { color: #7a1f99; font-weight: bold; }
td.deferred { color: #7a5cc2; }
.notread { color: #a11; }
.filters { margin: 1em 0 .5em; }
@media print {
  @page { size: A4 landscape; margin: 10mm; }
  body { margin: 0; font-size: 8pt; }
  .filters { display: none; }
  .charts { gap: .5em; }
  table { font-size: 6.5pt; width: 100%; table-layout: auto; }
  th, td { white-space: normal; word-break: break-all; padding: 1px 2px; }
  #terminals th { position: static; }
  tr { break-inside: avoid; }
}
</style>
</head>
<body>
<h1>Flashwright fleet report</h1>
)";

// The filter bar starts hidden and the script shows it when it runs. The options are the shown
// outcome names, compared with the Outcome cell. The 20 headings follow PageCells' order, and the
// script finds columns by their position here.
constexpr const char* kHtmlTableHead = R"(<h2>Terminals</h2>
<div class="filters" id="filters" hidden><input id="filter" type="search" placeholder="Filter the terminals">
<select id="outcome"><option value="">every outcome</option><option>upgraded</option><option>failed</option><option>interrupted</option><option>unfinished</option><option>scanner unusable</option><option>deferred</option><option>not reported</option></select>
<span id="shown"></span> <span id="pager" hidden><button id="previous" type="button">Previous</button> <button id="next" type="button">Next</button></span></div>
<table id="terminals">
<thead><tr><th>Serial</th><th>Hardware</th><th>Family</th><th>Adapter</th><th>Engine</th><th>Before</th><th>After</th><th>Outcome</th><th>Reason</th><th>Detail</th><th>When (UTC)</th><th>Told by</th><th>Attempts</th><th>First run</th><th>Last run</th><th>Target</th><th>Image</th><th>Manifest</th><th>Collected</th><th>Source</th></tr></thead>
<tbody>
)";

// The script only sorts and filters: everything else is in the page as written.
constexpr const char* kHtmlScript = R"js(<script>
"use strict";
(function () {
  const table = document.getElementById("terminals");
  const body = table.tBodies[0];
  const numeric = new Set([12, 18]);
  const pageRows = 1000;
  // The page's data back into the texts of the table: a row's kind gives
  // the numbers of its columns' values, a time is its minute since 1970
  // (-1: the time before it), a source its folder's number and its name.
  function rowsOf(data) {
    const values = data.values, kinds = data.kinds, times = new Map();
    const time = t => {
      if (typeof t === "string") return t;
      let text = times.get(t);
      if (text === undefined) {
        text = new Date(t * 60000).toISOString().slice(0, 16).replace("T", " ");
        times.set(t, text);
      }
      return text;
    };
    return data.rows.map(row => {
      const kind = kinds[row[1]], cells = [row[0]];
      for (let i = 1, k = 0; i < 20; i++) {
        if (i !== 10 && i !== 13 && i !== 14 && i !== 19) cells[i] = values[i][kind[k++]];
      }
      cells[10] = time(row[2]);
      cells[13] = row[3] === -1 ? cells[10] : time(row[3]);
      cells[14] = row[4] === -1 ? cells[13] : time(row[4]);
      cells[19] = values[19][row[5]] + row[6];
      return cells;
    });
  }
  // The rows as data: the page's JSON when it holds more than one page,
  // else the table's own rows. They are read when first sorted, filtered or
  // paged: until then the table as written shows the first page.
  const json = document.getElementById("rows");
  const total = json ? Number(json.dataset.rows) : body.rows.length;
  let all = null, shownRows = null, page = 0;
  function everyRow() {
    if (all === null) {
      all = json ? rowsOf(JSON.parse(json.textContent))
                 : Array.from(body.rows, r => Array.from(r.cells, c => c.textContent));
      shownRows = all;
    }
    return all;
  }
  const filter = document.getElementById("filter"), outcome = document.getElementById("outcome");
  const shown = document.getElementById("shown");
  const pager = document.getElementById("pager");
  // The count of the rows shown, the pager when there are more than a page.
  function showCount(count, first, last) {
    shown.textContent = count + " of " + total + " shown" +
        (count > pageRows ? " (" + first + " to " + last + ")" : "");
    pager.hidden = count <= pageRows;
    const pages = document.getElementById("pages");
    if (pages) pages.hidden = true;
  }
  function render() {
    everyRow();
    const rows = shownRows.slice(page * pageRows, (page + 1) * pageRows).map(cells => {
      const tr = document.createElement("tr");
      if (cells[7] === "not reported") tr.className = "notreported";
      cells.forEach((text, i) => {
        const td = document.createElement("td");
        td.textContent = text;
        if (i === 7) td.className = text.replace(/ /g, "-");
        if (i === 9) td.className = "detail";
        if (i === 19) td.className = "source";
        tr.append(td);
      });
      return tr;
    });
    body.replaceChildren(...rows);
    showCount(shownRows.length, shownRows.length ? page * pageRows + 1 : 0, page * pageRows + rows.length);
  }
  // Filtering: the rows holding the text typed, of the outcome chosen.
  function apply() {
    const text = filter.value.toLowerCase(), wanted = outcome.value;
    shownRows = everyRow().filter(cells => (!text || cells.join("\t").toLowerCase().includes(text)) &&
                                    (!wanted || cells[7] === wanted));
    page = 0;
    render();
  }
  // Sorting: a click on a column's heading sorts by it, a second click the other way.
  const headings = table.tHead.rows[0].cells;
  Array.from(headings).forEach((th, column) => {
    th.addEventListener("click", () => {
      const ascending = !th.classList.contains("asc");
      Array.from(headings).forEach(h => h.classList.remove("asc", "desc"));
      th.classList.add(ascending ? "asc" : "desc");
      const order = (a, b) => numeric.has(column) ? Number(a[column]) - Number(b[column])
                                                  : a[column].localeCompare(b[column]);
      everyRow().sort((a, b) => ascending ? order(a, b) : -order(a, b));
      apply();
    });
  });
  filter.addEventListener("input", apply);
  outcome.addEventListener("change", apply);
  document.getElementById("previous").addEventListener("click", () => { if (page > 0) { page--; render(); } });
  document.getElementById("next").addEventListener("click", () => {
    if ((page + 1) * pageRows < (shownRows === null ? total : shownRows.length)) { page++; render(); }
  });
  document.getElementById("filters").hidden = false;
  // A link may name the order and the filter: "#sort=3", "#sort=3-desc", "#outcome=failed", "#filter=TM7".
  for (const part of location.hash.slice(1).split("&")) {
    const [key, value] = part.split("=").map(decodeURIComponent);
    const sort = /^(\d+)(-desc)?$/.exec(value || "");
    if (key === "sort" && sort && Number(sort[1]) < headings.length) {
      headings[Number(sort[1])].click();
      if (sort[2]) headings[Number(sort[1])].click();
    }
    if (key === "outcome") outcome.value = value;
    if (key === "filter") filter.value = value;
  }
  // The table as written is the first page of every row in their order.
  if (all !== null || filter.value || outcome.value) {
    apply();
  } else {
    showCount(total, 1, Math.min(total, pageRows));
  }
  document.body.setAttribute("data-ready", "yes");
})();
</script>
)js";

// The page's table shows this many terminals at a time; past that, every
// row is also in the page as JSON, for the script to page through.
constexpr int64_t kPageRows = 1000;
// Positions in PageCells of the cells styled apart; the page's script uses the same numbers, 7, 9
// and 19.
constexpr size_t kOutcomeColumn = 7, kDetailColumn = 9, kSourceColumn = 19;

// A row's cells in the page's column order, as text.
std::vector<std::string> PageCells(const ReportRow& r) {
  // Twenty cells in the order of kHtmlTableHead's headings. The image is cut to its first 12
  // characters, times are FormatTime's minute, and decided_by is kept whole.
  const TerminalRow& row = r.row;
  const FleetColumns& f = r.fleet;
  return {row.serial,         row.hw_cfg,         row.family,          f.adapter,
          row.engine,         row.firmware_before, row.firmware_after, ShownOutcome(r),
          ShownReason(row),   row.detail,         FormatTime(row.time), row.decided_by, std::to_string(f.attempts),
          FormatTime(f.first_run), FormatTime(f.last_run), f.target, f.image.substr(0, 12),
          row.manifest_version, std::to_string(r.collected), row.source};
}

// Writes the page: head, overview, table, units not read, then the script. With more rows than
// kPageRows and a spool that opens, only the first kPageRows go in the table, while every row also
// goes to PageData, written at the end as JSON for the script to page through.
class HtmlWriter : public ReportWriter {
 public:
  HtmlWriter(std::FILE* out, const FleetFacts* facts) : m_out(out), m_facts(facts) {}
  void Begin() override {
    std::fputs(kHtmlHead, m_out);
    // The overview is written only when fleet and totals are both given; without them the page has
    // no overview and is never paged.
    if (m_facts != nullptr && m_facts->fleet != nullptr && m_facts->totals != nullptr) {
      WritePageOverview(m_out, *m_facts->totals, *m_facts->fleet, m_facts->report_time, m_facts->not_read);
      const int64_t rows =
          m_facts->totals->terminals + static_cast<int64_t>(m_facts->fleet->inventory().terminals.size());
      // Without the page's data every row is written as a row of the table.
      if (rows > kPageRows) {
        m_data = std::make_unique<PageData>();
        // If the spool file cannot be made, m_data stays empty and every row is written into the
        // table instead.
        if (!m_data->Open()) m_data.reset();
      }
    }
    std::fputs(kHtmlTableHead, m_out);
  }
  void Row(const ReportRow& r) override {
    const std::vector<std::string> cells = PageCells(r);
    // The first kPageRows rows go into the table whether paged or not; later ones only into the
    // data.
    if (m_data == nullptr || m_rows < kPageRows) {
      // A row whose terminal did not report gets the notreported class, the same class the script
      // gives such rows when it redraws the table.
      std::string line = r.fleet.reported ? "<tr>" : "<tr class=\"notreported\">";
      for (size_t i = 0; i < cells.size(); ++i) {
        // The outcome's cell is styled by the outcome itself.
        const std::string style = i == kOutcomeColumn ? CssClass(cells[i])
                                  : i == kDetailColumn ? "detail"
                                  : i == kSourceColumn ? "source"
                                                       : "";
        line += (style.empty() ? "<td>" : "<td class=\"" + style + "\">") + Html(cells[i]) + "</td>";
      }
      std::fprintf(m_out, "%s</tr>\n", line.c_str());
    }
    // Every row, the first page included, goes to the data, since the script redraws the table
    // from it alone; the raw times go along so the data can give minutes instead of text.
    if (m_data != nullptr) m_data->Row(cells, {r.row.time, r.fleet.first_run, r.fleet.last_run});
    ++m_rows;
  }
  void Totals(const ReportTotals&) override {}
  void Problem(const std::string& unit, const std::string& what) override {
    // The first problem closes the table before the list starts; m_problems is then 1, which is
    // why the next line checks for 1.
    if (m_problems++ == 0) EndTable();
    if (m_problems == 1) std::fputs("<h2 class=\"notread\">Not read</h2>\n<ul>\n", m_out);
    std::fprintf(m_out, "<li class=\"notread\">%s: %s</li>\n", Html(unit).c_str(), Html(what).c_str());
  }
  void End() override {
    // With no problems the table is still open and is closed here; with some, it is the list that
    // is still open.
    if (m_problems == 0) EndTable();
    if (m_problems > 0) std::fputs("</ul>\n", m_out);
    if (m_data != nullptr) {
      // data-rows is the count of rows written, which the script shows as the total.
      std::fprintf(m_out, "<script type=\"application/json\" id=\"rows\" data-rows=\"%lld\">",
                   static_cast<long long>(m_rows));
      m_data->Write(m_out);
      std::fputs("</script>\n", m_out);
    }
    // The script comes after the table and the data, since it reads both as soon as it runs.
    std::fputs(kHtmlScript, m_out);
    std::fputs("</body>\n</html>\n", m_out);
  }

 private:
  void EndTable() {
    std::fputs("</tbody></table>\n", m_out);
    // The note appears only when the table was cut; the script hides it (id "pages") once it shows
    // its own count.
    if (m_data != nullptr && m_rows > kPageRows) {
      std::fprintf(m_out,
                   "<p class=\"pages\" id=\"pages\">The first %lld of %lld terminals; the page's script shows the "
                   "others a page at a time (the CSV and JSON outputs hold every one).</p>\n",
                   static_cast<long long>(kPageRows), static_cast<long long>(m_rows));
    }
  }

  std::FILE* m_out;
  const FleetFacts* m_facts;
  std::unique_ptr<PageData> m_data;  // every row, when the table is paged
  int64_t m_rows = 0;
  // Problems written; 0 means the table is still open.
  int64_t m_problems = 0;
};

}  // namespace

// The CSV writer takes no fleet facts. A Format value outside the four gives the table.
std::unique_ptr<ReportWriter> MakeWriter(Format format, std::FILE* out, const FleetFacts* facts) {
  switch (format) {
    case Format::kTable: return std::make_unique<TableWriter>(out, facts);
    case Format::kCsv: return std::make_unique<CsvWriter>(out);
    case Format::kJson: return std::make_unique<JsonReportWriter>(out, facts);
    case Format::kHtml: return std::make_unique<HtmlWriter>(out, facts);
  }
  return std::make_unique<TableWriter>(out, facts);
}

std::string ShownOutcome(const ReportRow& row) {
  // A row whose fleet columns say it was not reported shows "not reported" in place of its
  // outcome's name.
  return row.fleet.reported ? OutcomeName(row.row.outcome) : "not reported";
}

std::string FormatTime(int64_t time) {
  // 0 means no time and gives ""; other values are seconds since 1970, shown in UTC to the minute:
  // 86400 gives "1970-01-02 00:00".
  if (time == 0) return "";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string FormatIsoTime(int64_t time) {
  // As FormatTime but with seconds and the T and Z of ISO 8601: 86400 gives
  // "1970-01-02T00:00:00Z".
  if (time == 0) return "";
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string ShownReason(const TerminalRow& row) {
  // Only "other" takes the detail: reason "other" with detail "no reply" shows "other: no reply";
  // any other reason shows alone.
  if (row.reason == "other") return "other: " + row.detail;
  return row.reason;
}

}  // namespace fwreport
