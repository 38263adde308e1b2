#pragma once
// Replacing a small file of the data directory whole: readers see the old or
// the new text, never a mix, whatever else runs at the same time.
#include <filesystem>
#include <string_view>

namespace tallywick {

// Writes `text` to an exclusive, owner-only temporary file of its own beside
// `target` (never through a symbolic link), syncs it and renames it over
// `target`. Failures throw std::filesystem::filesystem_error naming `what`
// ("settings", "window position").
void replace_file(const std::filesystem::path& target, std::string_view text, const char* what);

// Removes the temporary files of replacements of `target` that never finished
// (a process killed half-way), leaving those of the last seconds, which may be
// another process's save in progress. Returns how many were removed; never throws.
int remove_leftover_replacements(const std::filesystem::path& target);

}  // namespace tallywick
