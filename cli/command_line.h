// The command-line convention every Flashwright program follows: "--opt value"
// and "--opt=value", numbers in decimal or 0x hexadecimal, every error naming
// its option, exit status 64 on a usage error, and the same --version line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Exit status of every tool on a bad command line (nothing was done).
constexpr int kExitUsage = 64;
// Exit status of a tool that found what it needs held by another live
// process (try again once that one has ended): nothing was done.
constexpr int kExitBusy = 75;

struct OptionSpec {
  const char* name;  // without the leading "--"
  bool takes_value;  // false: a flag
  char short_name;   // '\0' for none ("-h")
};

struct ParsedOption {
  std::string name;   // as in its OptionSpec
  std::string value;  // empty for a flag
};

// Reads argv[first] to argv[argc - 1] as options of `specs`, in order. A
// value follows its option as the next argument or is joined to it with '='
// ("--port COM2:", "--port=COM2:"); a value may not be empty, a flag takes
// none. Returns false with a one-line message naming the option in *error on
// an unknown option (with the nearest known option's name when it is near),
// a missing or empty value, a value given to a flag, or an argument that is
// not an option.
bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>* options, std::string* error);

// The same for a command that also takes arguments of its own (a folder, a
// file): an argument that does not begin with '-' (the empty one included) is
// appended to *positionals, in order, wherever it stands among the options,
// and so is every argument after "--". How many there may be is the caller's
// to check.
bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>* options, std::vector<std::string>* positionals, std::string* error);

// Reads a number: decimal, or hexadecimal after "0x" or "0X" (a leading 0
// does not make it octal); no sign, no blanks, at most `max`. False if the
// text is not such a number.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value);

// ParseNumber for option --name, with the message "--name: 'TEXT' is not a
// number from 0 to MAX (decimal or 0x hexadecimal)" in *error on failure.
bool ParseNumberOption(const ParsedOption& option, uint64_t max, uint64_t* value, std::string* error);

// The name of `names` nearest to `text` (case ignored; a swapped pair of
// neighbouring letters counts as one slip), for "did you mean NAME?", or ""
// when none is near enough to be a slip of it (more than a third of its
// letters, at least two, differ).
std::string NearestName(const std::string& text, const std::vector<std::string>& names);

// " (did you mean NAME?)" for NearestName's answer, or "" when there is none.
std::string DidYouMean(const std::string& text, const std::vector<std::string>& names);

// What every program prints for --version: "<program> <version>\n", with
// " (git <revision>)" before the newline when it was built from a git
// checkout.
std::string VersionLine(const char* program);
// The version alone: "0.1.0 (git 34e7778)", as a run's history records it.
std::string VersionText();

// --help and --version as every program answers them, on the standard
// output: the usage text, or the program's version line. `option` is an
// option's name as ParseOptions gives it ("help", "version"). True when it
// was one of them (the program then ends with status 0); false, with nothing
// written, for any other.
bool AnswerHelpOrVersion(const std::string& option, const char* program, const std::string& usage);
// The same for a command-line argument as it was typed: "--help" or "-h",
// "--version".
bool AnswerHelpOrVersionArgument(const char* argument, const char* program, const std::string& usage);

}  // namespace cli
