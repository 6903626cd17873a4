// Golden files: what a program wrote, compared byte for byte with a copy
// kept in the source tree, after masking only what differs from run to run
// (times, durations, process ids, the temporary folders, the build's git
// revision).
//
// FLASHWRIGHT_REGOLDEN=1 in the environment rewrites the kept copies from
// this run instead of comparing (then review them with git diff): do that
// only for a change that is meant to change what the programs write.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace golden {

// A text to put in place of another, e.g. {"/tmp/fwroot-Ab12Cd", "ROOT"}.
using Replacement = std::pair<std::string, std::string>;

// text with every replacement made (longest texts first, so a root inside
// another root is replaced whole), then the run-to-run fields masked; see
// golden_files.cpp for each field and what stands in its place.
std::string Masked(std::string text, std::vector<Replacement> replacements);

// Compares text with the golden file `folder`/`name` (folder relative to
// tests/ in the source tree), or writes it there with FLASHWRIGHT_REGOLDEN=1.
// A difference is a test failure naming the file and the first line that
// differs.
void ExpectGolden(const std::string& folder, const std::string& name, const std::string& text);

}  // namespace golden
