// The shared command-line reader and number parser of the tools.
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace cli {

namespace {

const OptionSpec* FindSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const OptionSpec& spec : specs) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char letter) {
  for (const OptionSpec& spec : specs) {
    if (spec.short_name != '\0' && spec.short_name == letter) return &spec;
  }
  return nullptr;
}

}  // namespace

bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>* options, std::string* error) {
  return ParseOptions(argc, argv, first, specs, options, nullptr, error);
}

bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::vector<ParsedOption>* options, std::vector<std::string>* positionals, std::string* error) {
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    const OptionSpec* spec = nullptr;
    std::string value;
    bool joined = false;
    // Only an empty argument or one not starting with '-' is positional, so a lone "-" falls
    // through to the "unexpected argument" error below.
    if (positionals != nullptr && (arg.empty() || arg[0] != '-')) {
      positionals->push_back(arg);
      continue;
    }
    // "--" ends option parsing, and every later argument is kept as positional even if it starts
    // with '-'. Without a positionals vector, "--" is rejected as an unexpected argument.
    if (positionals != nullptr && arg == "--") {
      positionals->insert(positionals->end(), argv + i + 1, argv + argc);
      return true;
    }
    // A short option is exactly two characters, so "-v" is looked up but bundled "-vx" or "-n5"
    // are rejected as unexpected arguments.
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
      spec = FindShort(specs, arg[1]);
      if (spec == nullptr) {
        *error = "unknown option '" + arg + "'";
        return false;
      }
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2);
      // "--image=fw.bin" splits into the name "image" and the value "fw.bin". joined records that
      // a value came with the name, even an empty one as in "--image=".
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        joined = true;
      }
      spec = FindSpec(specs, name);
      if (spec == nullptr) {
        std::vector<std::string> known;
        // The suggestion compares the whole "--name" text with each spec's long form, so the same
        // edit threshold applies to what the user typed.
        for (const OptionSpec& s : specs) known.push_back(std::string("--") + s.name);
        *error = "unknown option '--" + name + "'" + DidYouMean("--" + name, known);
        return false;
      }
    } else {
      *error = "unexpected argument '" + arg + "'";
      return false;
    }
    const std::string shown = std::string("--") + spec->name;
    // A flag is recorded with an empty value, and "--flag=x" is an error rather than being
    // silently ignored.
    if (!spec->takes_value) {
      if (joined) {
        *error = "option " + shown + " takes no value";
        return false;
      }
      options->push_back({spec->name, ""});
      continue;
    }
    if (!joined) {
      if (i + 1 >= argc) {
        *error = "option " + shown + " needs a value";
        return false;
      }
      // The next argument is taken as the value even if it starts with '-': "--logs --units" gives
      // logs the value "--units".
      value = argv[++i];
    }
    // This rejects both "--opt=" and an empty next argument.
    if (value.empty()) {
      *error = "option " + shown + " needs a value";
      return false;
    }
    options->push_back({spec->name, value});
  }
  return true;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // No sign or spaces are accepted, and "0x" alone has size 2, so it is read as decimal and fails
  // the digit check.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // The 20-character cap bounds the text before strtoull. Larger values within it, such as 0x
  // followed by 17 hex digits, are caught by ERANGE.
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(hex ? std::isxdigit(u) : std::isdigit(u))) return false;
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  // max is inclusive: with a max of 255, "0xFF" passes and "256" fails. *value is left untouched
  // on any failure.
  if (errno == ERANGE || parsed > max) return false;
  *value = parsed;
  return true;
}

// The message gives the accepted range from 0 to max and both number forms.
bool ParseNumberOption(const ParsedOption& option, uint64_t max, uint64_t* value, std::string* error) {
  if (ParseNumber(option.value, max, value)) return true;
  *error = "--" + option.name + ": '" + option.value + "' is not a number from 0 to " + std::to_string(max) +
           " (decimal or 0x hexadecimal)";
  return false;
}

namespace {

// Edits that turn a into b (insert, delete, replace, swap two neighbours),
// letters compared without case.
size_t SlipDistance(const std::string& a, const std::string& b) {
  // Case is ignored, so "--Units" against "--units" is at distance 0.
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      // Swapping two neighbours counts as one edit, so "--untis" is at distance 1 from "--units",
      // not 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string NearestName(const std::string& text, const std::vector<std::string>& names) {
  // At least 2 edits are allowed, or a third of the typed length: "--image" (7 chars) allows 2,
  // and a 15-character text allows 5.
  const size_t allowed = std::max<size_t>(2, text.size() / 3);
  std::string nearest;
  // Starting above the threshold admits only names within it. The strict < keeps the first of
  // several equally close names.
  size_t best = allowed + 1;
  for (const std::string& name : names) {
    const size_t distance = SlipDistance(text, name);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
  }
  return nearest;
}

std::string DidYouMean(const std::string& text, const std::vector<std::string>& names) {
  const std::string nearest = NearestName(text, names);
  // An empty nearest means no name came close enough, so no suggestion is appended.
  return nearest.empty() ? std::string() : " (did you mean " + nearest + "?)";
}

}  // namespace cli
