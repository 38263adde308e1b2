/*
 * Builds the JSON objects that describe the connection settings and the data location; each call
 * works from its argument alone and keeps nothing.
 */
#include "tallywick/web/creds_view.h"

namespace tallywick::web {

nlohmann::json creds_to_json(const ScCreds& c) {
  return {{"url", c.url},
          {"access_key", c.access_key},
          {"secret_key_set", !c.secret_key.empty()},
          {"verify_tls", c.verify_tls},
          {"note", c.note},
          {"has_note", !c.note.empty()},
          {"base_url", c.base_url()},
          {"is_configured", c.is_configured()}};
}

// The explicit null gives both branches of the conditional the same type and lets a template test
// for missing settings.
nlohmann::json creds_to_json(const std::optional<ScCreds>& c) {
  return c ? creds_to_json(*c) : nlohmann::json(nullptr);
}

nlohmann::json location_to_json(const paths::LocationSummary& s) {
  return {{"portable", s.portable},
          {"env_override", s.env_override},
          {"marker_set", s.marker_set},
          {"data_dir", s.data_dir},
          {"marker_path", s.marker_path}};
}

}  // namespace tallywick::web
