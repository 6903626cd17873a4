// The page's rows as compact data for its script.
#include "report_page_data.h"

#include "json.h"

namespace fwreport {
namespace {

constexpr size_t kSerialColumn = 0, kSourceColumn = 19;
constexpr size_t kTimeColumns[] = {10, 13, 14};
// The times the script formats itself (1970 to the end of 9999); others
// are given as the table shows them.
constexpr int64_t kLastScriptTime = 253402300799;
// A time column that shows what the one before it shows.
constexpr const char* kSameTime = "-1";

bool IsTimeColumn(size_t column) {
  for (const size_t c : kTimeColumns) {
    if (c == column) return true;
  }
  return false;
}

}  // namespace

void AppendScriptString(std::string* out, std::string_view text) {
  const size_t start = out->size();
  AppendJsonString(out, text);
  for (size_t at = start; (at = out->find('<', at)) != std::string::npos;) out->replace(at, 1, "\\u003c");
}

PageData::~PageData() {
  if (m_spool != nullptr) std::fclose(m_spool);
}

bool PageData::Open() {
  m_spool = std::tmpfile();
  return m_spool != nullptr;
}

// The number of a column's value, given once.
size_t PageData::Value(size_t column, std::string_view text) {
  Column& c = m_columns[column];
  const auto [it, added] = c.index.try_emplace(std::string(text), c.values.size());
  if (added) c.values.emplace_back(text);
  return it->second;
}

void PageData::Row(const std::vector<std::string>& cells, const int64_t (&times)[3]) {
  if (cells.size() < kColumns) return;
  // The values of the columns that repeat, together: the row's kind.
  m_kind.clear();
  for (size_t i = 1; i < kColumns; ++i) {
    if (IsTimeColumn(i) || i == kSourceColumn) continue;
    m_kind += (m_kind.empty() ? "" : ",") + std::to_string(Value(i, cells[i]));
  }
  const auto [kind, added] = m_kind_index.try_emplace(m_kind, m_kinds.size());
  if (added) m_kinds.push_back(m_kind);

  m_line.assign(m_rows++ == 0 ? "[" : ",\n[");
  AppendScriptString(&m_line, cells[kSerialColumn]);
  m_line += "," + std::to_string(kind->second);
  for (int t = 0; t < 3; ++t) {
    m_line += ',';
    const std::string& shown = cells[kTimeColumns[t]];
    if (t > 0 && shown == cells[kTimeColumns[t - 1]]) {
      m_line += kSameTime;
    } else if (times[t] > 0 && times[t] <= kLastScriptTime) {
      m_line += std::to_string(times[t] / 60);
    } else {
      AppendScriptString(&m_line, shown);
    }
  }
  // A source's folder (up to the last "/" before its end) once, its name in the row.
  const std::string& source = cells[kSourceColumn];
  const size_t slash = source.size() > 1 ? source.rfind('/', source.size() - 2) : std::string::npos;
  const size_t cut = slash == std::string::npos ? 0 : slash + 1;
  m_line += "," + std::to_string(Value(kSourceColumn, std::string_view(source).substr(0, cut))) + ",";
  AppendScriptString(&m_line, std::string_view(source).substr(cut));
  m_line += ']';
  std::fwrite(m_line.data(), 1, m_line.size(), m_spool);
}

void PageData::Write(std::FILE* out) {
  std::fputs("{\"rows\":[", out);
  std::rewind(m_spool);
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), m_spool)) > 0;) std::fwrite(buffer, 1, n, out);
  std::string text = "],\n\"kinds\":[";
  for (size_t k = 0; k < m_kinds.size(); ++k) text += (k == 0 ? "[" : ",[") + m_kinds[k] + "]";
  text += "],\n\"values\":[";
  for (size_t i = 0; i < kColumns; ++i) {
    text += i == 0 ? "[" : ",\n[";
    for (size_t v = 0; v < m_columns[i].values.size(); ++v) {
      if (v > 0) text += ',';
      AppendScriptString(&text, m_columns[i].values[v]);
    }
    text += ']';
  }
  text += "]}";
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace fwreport
