// fwreport's output: the report written from the database, the page, and
// the exit status that tells how the report came out.
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fwreport_program.h"

namespace fwreport {
namespace {

// The exit status for a closed gate, as the usage lists it.
constexpr int kExitGateClosed = 3;

}  // namespace

bool WriteReport(ReportStore& store, Counted* counted, int64_t report_time, Format format,
                 std::FILE* out, std::string* error) {
  std::error_code ec;
  // If the working folder cannot be read, here stays empty and names are shown whole; a root of
  // "/" gets no second slash.
  std::string here = std::filesystem::current_path(ec).string();
  if (here.size() > 1) here += "/";
  // A name holding a control byte or a line end is shown escaped in every output.
  const auto shown = [&](const std::string& source) {
    // This is a prefix test: with here "/home/u/", the source "/home/u/coll/a.zip" is shown as
    // "coll/a.zip".
    return ShownName(!here.empty() && source.rfind(here, 0) == 0 ? source.substr(here.size()) : source);
  };
  // WriteReport runs once for the standard output and once more for the page. Totals, fleet
  // counts, the not-reported rows and problems are counted only on the first pass, so the second
  // pass shows the same figures without doubling them.
  const bool count = !counted->done;
  const FleetFacts facts{counted->fleet, &counted->totals, report_time, counted->problems};
  const std::unique_ptr<ReportWriter> writer = MakeWriter(format, out, &facts);
  writer->Begin();
  bool done = store.ForEachRow(
      [&](ReportRow& row) {
        // A row that Enrich rejects is neither counted nor written.
        if (!counted->fleet->Enrich(&row)) return;
        if (count) {
          AddToTotals(row, &counted->totals);
          counted->fleet->Count(row);
        }
        // The source is shortened only after counting, just before the row is written.
        row.row.source = shown(row.row.source);
        writer->Row(row);
      },
      error);
  if (count) counted->not_reported = counted->fleet->CloseInventory();
  for (const ReportRow& row : counted->not_reported) writer->Row(row);
  writer->Totals(counted->totals);
  // Problems are read only when the rows were read; End is still called, so the writer can close
  // its output.
  done = done && store.ForEachProblem(
                     [&](const std::string& unit, const std::string& what) {
                       if (count) ++counted->problems;
                       writer->Problem(shown(unit), what);
                     },
                     error);
  writer->End();
  // Set even when reading failed.
  counted->done = true;
  return done;
}

int ExitStatus(const ReportCommand& command, const ReportTotals& totals, const Fleet& fleet, bool unreadable) {
  // Every outcome other than "upgraded" counts here: 10 terminals with 7 upgraded give 3.
  int64_t not_upgraded = totals.terminals;
  const auto upgraded = totals.by_outcome.find("upgraded");
  if (upgraded != totals.by_outcome.end()) not_upgraded -= upgraded->second;
  // The gate is judged first, so status 3 takes precedence over 2, and 2 over 1.
  const GateVerdict gate = fleet.Gate();
  if (!gate.line.empty()) std::fprintf(stderr, "fwreport: %s\n", gate.line.c_str());
  if (gate.closed) return kExitGateClosed;
  if (command.fail_on_failed && not_upgraded > 0) return 2;
  return unreadable ? 1 : 0;
}

int WriteOutputs(const ReportCommand& command, ReportStore& store, Counted* counted, std::FILE* page) {
  std::string error;
  // A single time is used for both outputs, so they agree.
  const int64_t report_time = static_cast<int64_t>(std::time(nullptr));
  // All runs are added to the fleet before any row is written.
  if (!store.ForEachRun([&](const std::string& terminal, const RunFact& run) { counted->fleet->AddRun(terminal, run); },
                        &error) ||
      !WriteReport(store, counted, report_time, command.format, stdout, &error)) {
    std::fprintf(stderr, "fwreport: the database %s cannot be read: %s\n", command.db.c_str(), error.c_str());
    return 1;
  }
  // The flush brings out a write error on the standard output before the page is written.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "fwreport: the report cannot be written to the standard output\n");
    return 1;
  }
  if (page != nullptr && !WriteReport(store, counted, report_time, Format::kHtml, page, &error)) {
    std::fprintf(stderr, "fwreport: the page %s cannot be written\n", command.html.c_str());
    return 1;
  }
  // -1 when both outputs were written; the caller decides the final status.
  return -1;
}

}  // namespace fwreport
