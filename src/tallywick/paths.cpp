/*
 * Works out where the program's state lives and makes sure the directory is there. The environment
 * switches and a marker file under the home directory choose between a place beside the executable
 * and one under the home directory. Nothing is cached, so each request for a file path runs that
 * choice again and creates the directory if it is missing. Failures in these steps pass through
 * one helper that throws DataDirError with a full sentence for the page.
 */
#include "tallywick/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace tallywick::paths {

// The base class is initialised first and copies the text, so moving it into the member afterwards
// is sound.
DataDirError::DataDirError(std::string explanation, const fs::path& p, std::error_code ec)
    : fs::filesystem_error(explanation, p, ec), explanation_(std::move(explanation)) {}

namespace {

bool switching_value(const char* name) {
  const char* raw = std::getenv(name);
  // An unset variable reads as empty and so as off, like any word not in the list below.
  std::string v = raw ? raw : "";
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool env_override() { return switching_value("SEMBREL_PORTABLE") || switching_value("TALLYWICK_PORTABLE"); }

[[noreturn]] void fail(std::string explanation, const fs::path& p, std::error_code ec) {
  throw DataDirError(std::move(explanation), p, ec);
}

std::string os_text(std::error_code ec) { return ec.message(); }

fs::path home_dir() {
  // An empty HOME counts as unset and falls through to the account's own entry.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  fail("The home directory cannot be determined: HOME is not set and the account has none.", {},
       std::make_error_code(std::errc::no_such_file_or_directory));
}

fs::path marker_path() { return home_dir() / ".sembrel" / ".portable-mode"; }

bool marker_exists() {
  fs::path m = marker_path();
  std::error_code ec;
  fs::file_status st = fs::status(m, ec);  // follows links: a link whose target is missing counts as absent
  // These errors mean there is no marker. Any other, such as permission denied, throws, because
  // guessing "absent" could silently switch to the other data directory.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
      ec != std::errc::too_many_symbolic_link_levels)  // a link loop has no target either
    fail("The portable-mode marker " + m.string() + " cannot be tested: " + os_text(ec) + ".", m, ec);
  return fs::exists(st);
}

// What is wrong with `p`, which should be a directory; `name` says what it is for.
std::string not_a_directory(const std::string& name, const fs::path& p) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    fs::path target = fs::read_symlink(p, ec);
    (void)fs::status(p, ec);
    // This error comes from following the link, as the status call replaces what read_symlink left
    // in it.
    if (ec)
      return name + " " + p.string() + " is a symbolic link to " + target.string() + ", which cannot be reached (" +
             os_text(ec) + ").";
    return name + " " + p.string() + " is a symbolic link to " + target.string() + ", which is not a directory.";
  }
  return name + " " + p.string() + " exists but is not a directory.";
}

// Why the parents of `dir` cannot be created: the nearest one in the way, or the system's reason.
std::string parents_problem(const fs::path& dir, std::error_code ec) {
  // Missing levels are skipped and the nearest existing one decides. If ~/.sembrel is a plain
  // file, it is the one named; if it is a directory, the system's reason is given.
  for (fs::path p = dir.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code e;
    if (fs::symlink_status(p, e).type() == fs::file_type::not_found) continue;
    if (!fs::is_directory(p, e)) return not_a_directory("The data directory " + dir.string() + " cannot be created:", p);
    break;
  }
  return "The data directory " + dir.string() + " cannot be created: " + os_text(ec) + ".";
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) fail("The program's own location cannot be read for portable mode: " + os_text(ec) + ".", "/proc/self/exe", ec);
  return exe.parent_path();
}

}  // namespace

// With an environment switch on, the marker is not tested, so no home directory is needed.
bool _is_portable() { return env_override() || marker_exists(); }

fs::path base_dir() {
  fs::path dir = _is_portable() ? executable_dir() / "sembrel-data" / "tallywick"
                                : home_dir() / ".sembrel" / "tallywick";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  // Only the parents are made here, with default permissions; the last level is left to mkdir,
  // which sets its mode at creation.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) fail(parents_problem(dir, ec), dir.parent_path(), ec);
  // The directory holds a secret: owner-only from the start.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved before the message is built, since building it may change errno.
    ec = std::error_code(errno, std::generic_category());
    fail("The data directory " + dir.string() + " cannot be created: " + os_text(ec) + ".", dir, ec);
  }
  // EEXIST was let through above: another process may have just made the directory, or something
  // else may hold the name. This tells them apart.
  if (!fs::is_directory(dir, ec))
    fail(not_a_directory("The data directory", dir), dir, std::make_error_code(std::errc::not_a_directory));
  return dir;
}

fs::path sc_creds_path() { return base_dir() / "sc.json"; }
fs::path window_place_path() { return base_dir() / "window.json"; }
fs::path audit_log_path() { return base_dir() / "audit.jsonl"; }

LocationSummary location_summary() {
  LocationSummary s;
  s.env_override = env_override();
  s.portable = _is_portable();
  s.marker_set = marker_exists();
  // Creates the directory if needed, so even asking for a summary can throw.
  s.data_dir = base_dir().string();
  s.marker_path = marker_path().string();
  return s;
}

}  // namespace tallywick::paths
