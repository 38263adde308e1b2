#pragma once
// The one scrubber of the connection keys. Every text that leaves the program
// (pages, CSV downloads, audit records, the report, console lines) passes it,
// as does every text taken from the server. A key is found however it is
// spelled: JSON escapes (\u0053), percent-encoding (%53), any letter case, and
// with invisible characters (zero-width, soft hyphen, bidi marks) inside it.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallywick {

// What stands where a key was.
inline constexpr const char* kRedacted = "[redacted]";

// `text` with each of `keys` (empty ones ignored) replaced by kRedacted in any of
// the spellings above. Longer keys are tried first, so a header holding both
// keys reads as one mark.
std::string scrub_keys(std::string text, const std::vector<std::string>& keys);

// The same over a JSON value: member names and string values alike.
void scrub_keys_json(nlohmann::json& value, const std::vector<std::string>& keys);
void scrub_keys_json(nlohmann::ordered_json& value, const std::vector<std::string>& keys);

struct PreparedKeys;

// The scrubbing above with the keys prepared once, for one holder that cleans
// many texts with the same keys (a client, every reply and every value).
class KeyScrubber {
 public:
  explicit KeyScrubber(const std::vector<std::string>& keys);
  std::string scrub(std::string text) const;
  void scrub_json(nlohmann::ordered_json& value) const;

 private:
  std::shared_ptr<const PreparedKeys> keys_;
};

// Keys shorter than this are not held below: a one-letter test key would
// otherwise blank that letter on every page. Real API keys are 32 characters.
inline constexpr std::size_t kMinHeldKeyLength = 8;

// The keys of the stored settings, replaced at every load and save (none after clearing).
void hold_stored_keys(const std::vector<std::string>& keys);

// The keys of one live client, held while the object lives.
class HeldKeys {
 public:
  explicit HeldKeys(const std::vector<std::string>& keys);
  ~HeldKeys();
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;

 private:
  std::shared_ptr<const std::vector<std::string>> keys_;
};

// Every key held now (stored settings and live clients), long enough to hold.
std::vector<std::string> held_keys();

// `text` and JSON values cleaned of every held key.
std::string scrub_held(std::string text);
void scrub_held_json(nlohmann::json& value);

}  // namespace tallywick
