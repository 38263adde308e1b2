#pragma once
// The one stored connection to the Tenable.sc server (sc.json).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallywick::sc {

struct ScCreds {
  std::string url;
  std::string access_key;
  std::string secret_key;
  bool verify_tls = true;
  std::string note;

  // url without trailing slashes
  std::string base_url() const;
  bool is_configured() const { return !url.empty() && !access_key.empty() && !secret_key.empty(); }
};

namespace creds {

// The stored settings, or nothing when no usable file exists (missing,
// unreadable, not JSON, not an object, not UTF-8). Data-directory errors escape.
std::optional<ScCreds> load();
// Atomically replaces sc.json (owner-only permissions) through a temporary
// file of its own, so parallel saves never mix. Makes the data directory
// owner-only. Errors escape; a failed save leaves the old file and no temporary.
void save(const ScCreds& c);
// Deletes sc.json when present. Errors escape.
void clear();
// Removes the temporary files of saves that never finished (a killed
// process): each holds the keys. Files younger than a few seconds may
// belong to a save running now and stay. Never throws; returns how many went.
int remove_leftover_saves();

// The exact file text that save writes.
std::string serialise(const ScCreds& c);
// The settings in a file's text, or nothing when it is not a usable record.
std::optional<ScCreds> parse(std::string_view text);
// Builds a record from parsed JSON leniently; nothing when not an object.
std::optional<ScCreds> from_json(const nlohmann::json& j);

}  // namespace creds
}  // namespace tallywick::sc
