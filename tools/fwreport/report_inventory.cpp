// The inventory: the terminals a fleet should hold.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "report_fleet.h"
#include "report_output.h"

namespace fwreport {
namespace {

// The cells of one CSV line (RFC 4180 quotes; no line end inside a cell).
std::vector<std::string> CsvCells(const std::string& line) {
  // Starts with one empty cell, so an empty line gives a single empty cell, which the callers take
  // as a blank line.
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Inside quotes a doubled quote stands for one quote character; a lone quote only opens or
    // closes quoting and is never kept.
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  // Spaces around a cell are trimmed after splitting, so quoted spaces at its edges are lost too.
  for (std::string& cell : cells) {
    while (!cell.empty() && std::isspace(static_cast<unsigned char>(cell.back()))) cell.pop_back();
    size_t start = 0;
    while (start < cell.size() && std::isspace(static_cast<unsigned char>(cell[start]))) ++start;
    cell.erase(0, start);
  }
  return cells;
}

bool IsSerialHeading(std::string cell) {
  // A copy is lowered, so the comparison ignores case.
  for (char& c : cell) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return cell == "serial" || cell == "serial_num" || cell == "serial number" || cell == "serial_number" || cell == "sn";
}

}  // namespace

bool ReadInventory(const std::string& bytes, Inventory* inventory, std::string* error) {
  std::vector<std::string> lines;
  // Three leading bytes are skipped when the text starts with them; lines end at '\n', and a '\r'
  // before it is dropped.
  for (size_t at = bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  size_t first = 0;
  while (first < lines.size() && CsvCells(lines[first]).front().empty() && CsvCells(lines[first]).size() == 1) ++first;
  if (first == lines.size()) {
    *error = "holds no serial number";
    return false;
  }
  // A first line that names a serial column is a heading; without one,
  // every line is a serial number (a comma then is an error: no heading).
  const std::vector<std::string> heading = CsvCells(lines[first]);
  int serial_column = -1, group_column = -1;
  for (size_t i = 0; i < heading.size(); ++i) {
    if (serial_column < 0 && IsSerialHeading(heading[i])) serial_column = static_cast<int>(i);
  }
  if (serial_column >= 0) {
    // The group is the column after the serial, or the first column when the serial is last:
    // "group,serial" gives serial 1, group 0. A heading of one cell has no group.
    if (heading.size() > 1) group_column = serial_column + 1 < static_cast<int>(heading.size()) ? serial_column + 1 : 0;
    if (group_column >= 0) inventory->group_title = heading[group_column];
    ++first;
  } else if (heading.size() > 1) {
    *error = "line " + std::to_string(first + 1) +
             ": no column is named serial (a CSV inventory's first line names "
             "its columns; one serial number a line needs no heading)";
    return false;
  } else {
    serial_column = 0;
  }
  std::unordered_set<std::string> seen;
  for (size_t n = first; n < lines.size(); ++n) {
    const std::vector<std::string> cells = CsvCells(lines[n]);
    // Blank lines inside the list are skipped rather than reported.
    if (cells.size() == 1 && cells.front().empty()) continue;
    const std::string serial = serial_column < static_cast<int>(cells.size()) ? cells[serial_column] : "";
    if (serial.empty()) {
      *error = "line " + std::to_string(n + 1) + ": no serial number";
      return false;
    }
    // A serial seen before ends the reading with an error at its line.
    if (!seen.insert(serial).second) {
      *error = "line " + std::to_string(n + 1) + ": serial number " + serial + " is listed twice";
      return false;
    }
    const std::string group =
        group_column >= 0 && group_column < static_cast<int>(cells.size()) ? cells[group_column] : "";
    inventory->terminals.emplace_back(serial, group);
  }
  if (inventory->terminals.empty()) {
    *error = "holds no serial number";
    return false;
  }
  return true;
}

bool ParseDay(const std::string& text, int64_t* time) {
  // Only the shape "YYYY-MM-DD" passes to the parser.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  *time = ParseIsoTime(text + "T00:00:00Z");
  // A day the month does not have ("2026-02-31") is no date.
  return (*time != 0 || text == "1970-01-01") && FormatIsoTime(*time).substr(0, 10) == text;
}

bool ParseRate(const std::string& text, double* rate) {
  if (text.empty()) return false;
  const bool percent = text.back() == '%';
  const std::string number = percent ? text.substr(0, text.size() - 1) : text;
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // strtod must consume the whole number: "5%" gives 0.05, "0.05" stays, and "50" fails the range
  // below.
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(value)) return false;
  *rate = percent ? value / 100 : value;
  return *rate >= 0 && *rate <= 1;
}

}  // namespace fwreport
