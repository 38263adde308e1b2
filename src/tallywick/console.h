#pragma once
// Lines for the console. Request threads report failures in parallel: each
// line goes out as one write so lines never interleave.
#include <string>

namespace tallywick {

// Writes `line` and a line feed to standard error with a single write.
void error_line(std::string line);

}  // namespace tallywick
