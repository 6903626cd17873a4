// fwflash --history: the history of the runs as a table, JSON lines or CSV.
#include <cstdio>
#include <filesystem>
#include <string>

#include "fwflash_run.h"
#include "history.h"
#include "history_print.h"
#include "platform.h"

namespace fwflash {

// --history: the history as a table, JSON lines or CSV.
int ShowHistory(const fwflash::Options& o) {
  const std::string path = o.logs.empty() ? plat::HostPath(kHistoryDevicePath)
                                          : std::filesystem::absolute(o.logs).string() + "/" + kHistoryFileName;
  HistoryFilter filter;
  filter.since = o.since;
  filter.failedOnly = o.failed_only;
  if (!o.ports.empty()) filter.port = o.ports[0];
  const HistoryFormat format = o.json ? HistoryFormat::kJson : o.csv ? HistoryFormat::kCsv : HistoryFormat::kTable;
  const HistoryPrintResult shown = PrintHistory(path, format, filter, stdout, [](const std::string& warning) {
    std::fprintf(stderr, "fwflash: warning: %s\n", warning.c_str());
  });
  std::fflush(stdout);
  if (!shown.readable) {
    std::fprintf(stderr, "fwflash: the history %s cannot be read\n", path.c_str());
    return fwflash::kExitFailure;
  }
  std::fprintf(stderr, "%zu run%s in %s\n", shown.shown, shown.shown == 1 ? "" : "s", path.c_str());
  return fwflash::kExitSuccess;
}

}  // namespace fwflash
