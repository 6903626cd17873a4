// The results record reader on any bytes: it never reads past them, every
// element it returns stands in the input in order, a record written back in
// the handheld's own form reads the same again, and the shown text of every
// value is valid UTF-8 without control characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report_readers.h"

namespace {

// A plain UTF-8 check: well-formed sequences only, no control characters.
bool ShowableUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > text.size() || c < 0x20 || c == 0x7F) return false;
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < min[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0x80 && code < 0xA0)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fwreport::ResultsRecord record = fwreport::ReadResultsRecord(bytes);
  if (record.complete && (!record.has_root || !record.problem.empty() || record.cut_value)) abort();
  if (!record.has_root && !record.elements.empty()) abort();

  // Every element's tag and value stand in the input, in order, after the root start tag.
  size_t at = record.has_root ? bytes.find("<KPX_Results>") + 13 : 0;
  for (const auto& [tag, value] : record.elements) {
    if (tag.empty() || tag.size() > 64) abort();
    const size_t tag_at = bytes.find("<" + tag + ">", at);
    if (tag_at == std::string_view::npos) abort();
    at = tag_at + tag.size() + 2;
    if (bytes.substr(at, value.size()) != value) abort();
    at += value.size();
    if (!ShowableUtf8(fwreport::CleanText(value))) abort();
  }

  // Written back as the handheld writes it, the record reads the same, as
  // long as no value holds its own end tag.
  if (record.complete) {
    std::string written = "<KPX_Results>\r\n";
    bool plain = true;
    for (const auto& [tag, value] : record.elements) {
      plain = plain && value.find("</" + tag + ">") == std::string::npos;
      written += "\t<" + tag + ">" + value + "</" + tag + ">\r\n";
    }
    written += "</KPX_Results>\r\n";
    if (plain) {
      const fwreport::ResultsRecord again = fwreport::ReadResultsRecord(written);
      if (!again.complete || again.elements != record.elements) abort();
    }
  }

  // A terminal whose record these bytes are gets a row, whatever they hold.
  fwreport::TerminalFiles files;
  files.has_record = true;
  files.record = std::string(bytes);
  const fwreport::TerminalRow row = fwreport::MakeRow(files);
  if (!ShowableUtf8(row.serial) || !ShowableUtf8(row.hw_cfg) || !ShowableUtf8(row.detail)) abort();
  return 0;
}
