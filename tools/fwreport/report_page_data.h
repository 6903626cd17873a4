// The page's rows as data for its script, when the table as written holds
// only the first of them: every row, in a compact form that keeps a large
// fleet's page small enough to open quickly. A column whose values repeat
// (hardware, family, outcome, reason, ...) gives each value once and a
// number for it in each row; a time is its minute since 1970; a source is
// its folder, given once, and its name. The script turns the rows back into
// the texts the table shows.
//
//   {"rows":[["SN-1",0,1,...,29400000,...,[0,"terminal-1.tar.gz"]], ...],
//    "values":[[],["TM7",...],...,["/collection/site-000/",...]]}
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
  void Value(size_t column, std::string_view text);

  std::FILE* m_spool = nullptr;
  Column m_columns[kColumns];
  std::string m_line;
  int64_t m_rows = 0;
};

// Text as a JSON string that may sit inside a <script> element ("<" escaped).
void AppendScriptString(std::string* out, std::string_view text);

}  // namespace fwreport
