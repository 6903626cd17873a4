// fwreport: what the collected records of many terminals say, at a glance.
// Its options, its run and its output are each in a file of their own.
#include <utility>

#include "fwreport_program.h"

int main(int argc, char** argv) {
  fwreport::ReportCommand command;
  if (const int status = fwreport::ParseCommand(argc, argv, &command); status >= 0) return status;
  fwreport::Inventory inventory;
  if (const int status = fwreport::PrepareCommand(&command, &inventory); status >= 0) return status;
  return fwreport::RunReport(command, std::move(inventory));
}
