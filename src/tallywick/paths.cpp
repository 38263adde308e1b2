#include "tallywick/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace tallywick::paths {
namespace {

bool switching_value(const char* name) {
  const char* raw = std::getenv(name);
  std::string v = raw ? raw : "";
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool env_override() { return switching_value("SEMBREL_PORTABLE") || switching_value("TALLYWICK_PORTABLE"); }

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::system_error(ENOENT, std::generic_category(), "cannot determine the home directory");
}

fs::path marker_path() { return home_dir() / ".sembrel" / ".portable-mode"; }

bool marker_exists() {
  std::error_code ec;
  fs::file_status st = fs::status(marker_path(), ec);  // follows symlinks: a dangling link is absent
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("cannot test the portable-mode marker", marker_path(), ec);
  return fs::exists(st);
}

fs::path executable_dir() {
  return fs::canonical("/proc/self/exe").parent_path();
}

}  // namespace

bool _is_portable() { return env_override() || marker_exists(); }

fs::path base_dir() {
  fs::path dir = _is_portable() ? executable_dir() / "sembrel-data" / "tallywick"
                                : home_dir() / ".sembrel" / "tallywick";
  if (!fs::is_directory(dir)) {
    fs::create_directories(dir.parent_path());
    // The directory holds a secret: owner-only from the start.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create the data directory", dir,
                                 std::error_code(errno, std::generic_category()));
    if (!fs::is_directory(dir))
      throw fs::filesystem_error("data directory path is not a directory", dir,
                                 std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

fs::path sc_creds_path() { return base_dir() / "sc.json"; }
fs::path audit_log_path() { return base_dir() / "audit.jsonl"; }

LocationSummary location_summary() {
  LocationSummary s;
  s.env_override = env_override();
  s.portable = _is_portable();
  s.marker_set = marker_exists();
  s.data_dir = base_dir().string();
  s.marker_path = marker_path().string();
  return s;
}

}  // namespace tallywick::paths
