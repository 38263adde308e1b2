#pragma once
// Where the program keeps its state: ~/.sembrel/tallywick, or in portable mode
// sembrel-data/tallywick beside the (symlink-resolved) executable.
#include <filesystem>
#include <string>

namespace tallywick::paths {

struct LocationSummary {
  bool portable = false;
  bool env_override = false;
  bool marker_set = false;
  std::string data_dir;
  std::string marker_path;
};

bool _is_portable();
// Creates the directory (owner-only) when missing; OS errors escape.
std::filesystem::path base_dir();
std::filesystem::path sc_creds_path();
std::filesystem::path audit_log_path();
LocationSummary location_summary();

}  // namespace tallywick::paths
