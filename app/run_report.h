// What the program tells the person who runs it besides the dialog: the
// state of the trace log and the results record, and warnings, on standard
// error. The one line that ends a failed run is composed by the dialog
// (FailureReason) and the program.
#pragma once

#include <cstdint>
#include <string>

// Prints "flashwright: warning: ..." on standard error once for each of the
// trace log and the results record whose opening has failed so far, with
// the reason, saying the run goes on without it. Any thread.
void WarnUnwritableTraceFiles();

// The closing lines that point to the two files: "Trace log:      PATH" for
// a file this process wrote, "Trace log:      not written: PATH (reason)"
// for one it could not, nothing for one it never tried.
std::string TraceFilesLines();
