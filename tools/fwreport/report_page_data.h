// The page's rows as data for its script, when the table as written holds
// only the first of them: every row, in a compact form that keeps a large
// fleet's page small enough to open quickly. The values of the columns that
// repeat (hardware, family, outcome, reason, ...) are given once each, and
// the numbers of a row's values once for every row of the same kind; a row
// holds its serial number, its kind, its times (a time as its minute since
// 1970, -1 for the same text as the time before it) and its source (its
// folder's number and its name). The script turns the rows back into the
// texts the table shows.
//
//   {"rows":[["SN-1",0,29400000,-1,-1,0,"terminal-1.tar.gz"], ...],
//    "kinds":[[0,0,1,...],...],
//    "values":[[],["TM7-QA71",...],...,["/collection/site-000/",...]]}
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fwreport {

class PageData {
 public:
  // The number of cells a row has (the page's columns).
  static constexpr size_t kColumns = 20;

  PageData() = default;
  ~PageData();
  PageData(const PageData&) = delete;
  PageData& operator=(const PageData&) = delete;

  // Opens the spool the rows wait in; false when no temporary file can be made.
  bool Open();
  // One row: its cells in the page's column order, the times of its time
  // columns as seconds since 1970 (0: none).
  void Row(const std::vector<std::string>& cells, const int64_t (&times)[3]);
  // Writes `{"rows":[...],"values":[...]}` onto out, safe inside a <script>
  // element.
  void Write(std::FILE* out);

 private:
  struct Column {
    std::unordered_map<std::string, size_t> index;
    std::vector<std::string> values;
  };
  size_t Value(size_t column, std::string_view text);

  std::FILE* m_spool = nullptr;
  Column m_columns[kColumns];
  std::unordered_map<std::string, size_t> m_kind_index;
  std::vector<std::string> m_kinds;  // each kind's value numbers, "3,0,1,..."
  std::string m_kind, m_line;
  int64_t m_rows = 0;
};

// Text as a JSON string that may sit inside a <script> element ("<" escaped).
void AppendScriptString(std::string* out, std::string_view text);

}  // namespace fwreport
