// The trace log as the report reads it. The input is read as a script that
// writes a trace log of the lines a run traces (the adapter instantiated,
// the dialog's caption, the engine's version before and after the write, the
// write opening its image, the front's success, failures) between lines of
// other text, each ended by LF or CR LF, the last one maybe without its end.
// The report must find what was written: the last adapter and caption, the
// first version before the write and the last after it, the success, whether
// the flash was begun on, and every failure line in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "report_readers.h"

namespace {

// A word of letters and digits, 1 to 9 of them: it holds no marker of a line the report reads.
std::string Word(fuzz::Script& script) {
  static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDFGHJKLMNPQSTUVWXYZ0123456789";
  std::string word(1, kLetters[script.Byte() % (sizeof(kLetters) - 1)]);
  for (int n = script.Byte() % 8; n > 0; --n) word += kLetters[script.Byte() % (sizeof(kLetters) - 1)];
  return word;
}

constexpr const char* kAdapters[][2] = {{"TM7", "TM7"}, {"TM40WM", "TM40"}, {"Tavo", "Tavo"}, {"Ferrix", "Ferrix"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Script script(data, size);
  std::string log;
  std::string family, engine, before, after;
  bool succeeded = false, erased = false, writing = false;
  std::vector<std::string> failures;
  while (script.more()) {
    const uint8_t what = script.Byte();
    const std::string word = Word(script);
    std::string line;
    switch (what % 9) {
      case 0: {
        const auto& adapter = kAdapters[script.Byte() % 4];
        line = std::string("SetupTerminalInterface - Instantiating C") + adapter[0] + "Interface";
        family = adapter[1];
        break;
      }
      case 1:
        line = "OnInitDialog - Caption: Flashwright - " + word;
        engine = word;
        break;
      case 2:
        line = "\t<- firmware ver: SIM " + word;
        if (!writing && before.empty()) before = "SIM " + word;
        break;
      case 3:
        line = "write_flash_ex - Opening \\My Documents\\" + word + ".bin";
        writing = erased = true;
        break;
      case 4:
        line = "firmware version after load. reserved: 1,0,2560,1024, ver: FW " + word;
        after = "FW " + word;
        break;
      case 5:
        line = "FlashwrightFirmware - Upgrade(\\My Documents\\d.bin, \\My Documents\\i.bin) successful. firmware_ver: ";
        succeeded = true;
        break;
      case 6:
        line = "Upgrade - SCANNER ERROR: " + word;
        failures.push_back(line);
        break;
      case 7:
        line = "\\My Documents\\" + word + ".bin not found";
        failures.push_back(line);
        break;
      case 8:  // other text
        line = word + " - " + word;
        break;
    }
    log += line;
    if (script.more()) log += script.Byte() % 2 == 0 ? "\n" : "\r\n";
  }

  const fwreport::TraceFacts facts = fwreport::ReadTraceLog(log);
  if (facts.family != family || facts.engine != engine || facts.firmware_before != before ||
      facts.firmware_after != after || facts.succeeded != succeeded || facts.erased != erased ||
      facts.errors != failures) {
    abort();
  }

  // Whatever the log says, the reason table gives a known reason or "other".
  const fwreport::Reason reason = fwreport::ClassifyTexts(facts.errors);
  bool known = false;
  for (const std::string& name : fwreport::ReasonNames()) known = known || name == reason.name;
  if (!known) abort();
  return 0;
}
