// The trace log reader on any bytes: it never reads past them, and the
// failure lines and the success it finds are those a plain line-by-line
// model finds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "report_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fwreport::TraceFacts facts = fwreport::ReadTraceLog(bytes);

  // The model: lines split at "\n", a "\r" before it dropped, empty ones skipped.
  std::vector<std::string> failures;
  bool succeeded = false;
  std::string line;
  const auto end_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      if (line.find("ERROR") != std::string::npos || line.find("interrupted") != std::string::npos ||
          line.find("not found") != std::string::npos) {
        failures.push_back(line);
      }
      if (line.find("FlashwrightFirmware - Upgrade(") != std::string::npos &&
          line.find(") successful") != std::string::npos) {
        succeeded = true;
      }
    }
    line.clear();
  };
  for (char c : bytes) {
    if (c == '\n') {
      end_line();
    } else {
      line += c;
    }
  }
  end_line();
  if (facts.errors != failures || facts.succeeded != succeeded) abort();

  // Whatever the log says, the reason table gives a known reason or "other".
  const fwreport::Reason reason = fwreport::ClassifyTexts(facts.errors);
  bool known = false;
  for (const std::string& name : fwreport::ReasonNames()) known = known || name == reason.name;
  if (!known) abort();
  return 0;
}
