#pragma once
// Where the program keeps its state: ~/.sembrel/tallywick, or in portable mode
// sembrel-data/tallywick beside the (symlink-resolved) executable.
#include <filesystem>
#include <string>
#include <system_error>

namespace tallywick::paths {

// The data directory (or the portable-mode marker) cannot be used. Every page
// needs the directory, so the frame shows `explanation()` instead of a blank error.
class DataDirError : public std::filesystem::filesystem_error {
 public:
  DataDirError(std::string explanation, const std::filesystem::path& p, std::error_code ec);
  // One sentence naming the path and what is wrong with it.
  const std::string& explanation() const noexcept { return explanation_; }
  const char* what() const noexcept override { return explanation_.c_str(); }

 private:
  std::string explanation_;
};

struct LocationSummary {
  bool portable = false;
  bool env_override = false;
  bool marker_set = false;
  std::string data_dir;
  std::string marker_path;
};

bool _is_portable();
// Creates the directory (owner-only) when missing; failures escape as DataDirError.
std::filesystem::path base_dir();
std::filesystem::path sc_creds_path();
std::filesystem::path audit_log_path();
// Where the window was when it was last closed.
std::filesystem::path window_place_path();
LocationSummary location_summary();

}  // namespace tallywick::paths
