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

int TimeSlot(size_t column) {
  for (int i = 0; i < 3; ++i) {
    if (kTimeColumns[i] == column) return i;
  }
  return -1;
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

// A value of a column given once: its number in the row.
void PageData::Value(size_t column, std::string_view text) {
  Column& c = m_columns[column];
  const auto [it, added] = c.index.try_emplace(std::string(text), c.values.size());
  if (added) c.values.emplace_back(text);
  m_line += std::to_string(it->second);
}

void PageData::Row(const std::vector<std::string>& cells, const int64_t (&times)[3]) {
  m_line.assign(m_rows++ == 0 ? "[" : ",\n[");
  for (size_t i = 0; i < kColumns && i < cells.size(); ++i) {
    if (i > 0) m_line += ',';
    const int slot = TimeSlot(i);
    if (i == kSerialColumn) {
      AppendScriptString(&m_line, cells[i]);
    } else if (slot >= 0 && times[slot] > 0 && times[slot] <= kLastScriptTime) {
      m_line += std::to_string(times[slot] / 60);
    } else if (slot >= 0) {
      AppendScriptString(&m_line, cells[i]);
    } else if (i == kSourceColumn) {
      // Its folder (up to the last "/" before its end) once, its name in the row.
      const std::string& source = cells[i];
      const size_t slash = source.size() > 1 ? source.rfind('/', source.size() - 2) : std::string::npos;
      const size_t cut = slash == std::string::npos ? 0 : slash + 1;
      m_line += '[';
      Value(i, std::string_view(source).substr(0, cut));
      m_line += ',';
      AppendScriptString(&m_line, std::string_view(source).substr(cut));
      m_line += ']';
    } else {
      Value(i, cells[i]);
    }
  }
  m_line += ']';
  std::fwrite(m_line.data(), 1, m_line.size(), m_spool);
}

void PageData::Write(std::FILE* out) {
  std::fputs("{\"rows\":[", out);
  std::rewind(m_spool);
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), m_spool)) > 0;) std::fwrite(buffer, 1, n, out);
  std::string values = "],\n\"values\":[";
  for (size_t i = 0; i < kColumns; ++i) {
    values += i == 0 ? "[" : ",\n[";
    for (size_t v = 0; v < m_columns[i].values.size(); ++v) {
      if (v > 0) values += ',';
      AppendScriptString(&values, m_columns[i].values[v]);
    }
    values += ']';
  }
  values += "]}";
  std::fwrite(values.data(), 1, values.size(), out);
}

}  // namespace fwreport
