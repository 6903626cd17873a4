// The tables of the fleet view that are this project's own knowledge: what
// to do per reason of failure, and the family of each terminal model.
#include <cstring>

#include "report_fleet.h"

namespace fwreport {
namespace {

// One row per reason: Remedy matches the reason text against the row's reason exactly, case
// included, and returns its remedy.
struct RemedyRow {
  const char* reason;
  const char* remedy;
};
// One row per reason of the reason table (report_readers.cpp).
constexpr RemedyRow kRemedies[] = {
    {"interrupted", "the run was stopped before its end: run the upgrade again on a charged terminal in its cradle"},
    {"port went away",
     "the scanner's port vanished during the run (unplugged, or the terminal suspended): keep the terminal awake in "
     "its cradle and run again"},
    {"not approved",
     "the package's files do not match its manifest, or its signature is not trusted (nothing was erased): rebuild "
     "or re-sign the package, or give the terminal the key it trusts"},
    {"link detection",
     "the engine did not answer on its link: reseat or replace the scanner, then run again; a second failure "
     "marks the scanner for repair"},
    {"board mismatch",
     "the image is not made for this engine's board: give this configuration the image its board takes"},
    {"missing file", "the package did not put the image or driver where the registry says: check the package's paths"},
    {"port held", "another program holds the scanner's port: close it (or restart the terminal) and run again"},
    {"driver download", "the flash driver did not load: check the driver file matches the engine, then run again"},
    {"erase failure",
     "the engine's flash could not be erased: run again once; a second failure marks the scanner for repair"},
    {"write failure",
     "the image write failed midway and the engine may hold no firmware: run again at once, in the cradle"},
    {"terminal not supported", "this terminal or its scanner cannot be upgraded by this program: take it off the wave"},
    {"record cut short", "the run ended without saying how (power lost or reset): check the battery and run again"},
    {"power lost",
     "the terminal lost power during the flash: put it on its charger and run again at once (the next run flashes "
     "the image whole)"},
    {"low battery", "the battery could not hold the upgrade and nothing was flashed: charge the terminal, then run again"},
    {"other", "a failure no row of the reason table knows: read the detail and the trace log"},
};

// Maps the start of a hardware configuration to a model family.
struct ModelRow {
  const char* prefix;  // the hardware configuration starts with it (any case)
  const char* family;
};
// ModelFamily tries these rows in order, and the first prefix that matches wins. A prefix that
// begins another prefix must therefore come after that longer one. "NT4100" and "FERRIX" both give
// "Ferrix".
constexpr ModelRow kModels[] = {
    {"TAVO", "Tavo"},       {"TM40", "TM40"},     {"TM7", "TM7"},
    {"TOLVANE", "Tolvane"}, {"NT4100", "Ferrix"}, {"FERRIX", "Ferrix"},
};

}  // namespace

// Remedy gives this for any reason no row of kRemedies names, the empty reason included. The
// "other" row is a different text.
const char* const kGeneralRemedy = "read the detail and the trace log of the terminal";
const char* const kUnusableRemedy =
    "the engine's flash was erased and not written whole: flash it again at once in the cradle; if that fails, "
    "send the terminal to a depot";

std::string Remedy(const std::string& reason) {
  for (const RemedyRow& row : kRemedies) {
    if (reason == row.reason) return row.remedy;
  }
  return kGeneralRemedy;
}

// Compares only the prefix's length, ignoring case, so "tm40-xr" gives "TM40". A configuration
// shorter than a prefix, such as "TM4", ends before the prefix does and fails that row. Returns ""
// when no row matches.
std::string ModelFamily(const std::string& hw_cfg) {
  for (const ModelRow& row : kModels) {
    if (strncasecmp(hw_cfg.c_str(), row.prefix, std::strlen(row.prefix)) == 0) return row.family;
  }
  return "";
}

}  // namespace fwreport
