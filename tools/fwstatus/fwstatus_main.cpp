// fwstatus: sets the status text of a running Flashwright dialog from
// another process, as the handheld's copy-data message does.
//
//   fwstatus [--] TEXT
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform.h"
#include "status_message.h"

namespace {

// kExitSent is also returned after --help or --version is answered.
constexpr int kExitSent = 0;
constexpr int kExitNotSent = 1;

// Built at run time because it embeds kStatusMessageMaxBytes through %zu; "%%" prints a single
// "%". snprintf cuts the text short if it outgrows the 2048-byte buffer.
std::string UsageText() {
  char text[2048];
  std::snprintf(
      text, sizeof(text),
      "Usage: fwstatus [--] TEXT\n"
      "  or:  fwstatus --help | --version\n"
      "\n"
      "Sends TEXT to the Flashwright dialog running on the device root\n"
      "(FLASHWRIGHT_ROOT, default ~/.flashwright). A text beginning with \"$\" sets\n"
      "the dialog's status text to the rest of the text; one beginning with \"%%\"\n"
      "is accepted and ignored, as is any other text. A text that begins with \"-\"\n"
      "follows \"--\".\n"
      "\n"
      "Options:\n"
      "  -h, --help  show this text\n"
      "  --version   print the version and exit\n"
      "  --          what follows is TEXT, even when it begins with \"-\"\n"
      "\n"
      "Exit status:\n"
      "  0   the text was sent\n"
      "  1   no dialog is running, or the text could not be sent (longer than\n"
      "      %zu bytes)\n"
      "  64  bad command line; nothing was sent\n",
      kStatusMessageMaxBytes);
  return text;
}

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "fwstatus: %s\nTry 'fwstatus --help'.\n", problem.c_str());
  return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  plat::InitProcess();
  std::vector<cli::ParsedOption> parsed;
  std::vector<std::string> texts;
  std::string error;
  // texts collects the arguments that are not options, including anything after "--".
  if (!cli::ParseOptions(argc, argv, 1, {{"help", false, 'h'}, {"version", false, '\0'}}, &parsed, &texts, &error)) {
    return UsageError(error);
  }
  for (const cli::ParsedOption& option : parsed) {
    // The usage text is built only for --help; --version gets an empty string.
    if (cli::AnswerHelpOrVersion(option.name, "fwstatus", option.name == "help" ? UsageText() : "")) return kExitSent;
  }
  // Exactly one TEXT is needed. An unquoted text with blanks arrives as several arguments and is
  // refused here.
  if (texts.size() != 1) {
    return UsageError("expected one TEXT argument, got " + std::to_string(texts.size()) +
                      " (a text with blanks goes in quotes)");
  }
  // The text is widened before posting. On failure, error holds the reason, which is printed with
  // exit status 1.
  if (!PostStatusMessage(plat::Widen(texts[0]), &error)) {
    std::fprintf(stderr, "fwstatus: %s\n", error.c_str());
    return kExitNotSent;
  }
  return kExitSent;
}
