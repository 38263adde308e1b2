/*
 * Turns the client's records into the JSON objects that carry them further. Each overload names
 * its keys by hand, so renaming a struct field leaves the JSON unchanged, and a new field stays
 * out until it is added here. Some values are worked out during the conversion rather than stored.
 */
#include "tallywick/sc/records.h"

#include <algorithm>
#include <cctype>

namespace tallywick::sc {

// Compares a lowered copy, so "Local" matches and `type` keeps its spelling. The unsigned char
// parameter matters: tolower is undefined for a negative char.
bool RepoSummary::is_local() const {
  std::string t = type;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t == "local";
}

// The JSON library makes a braced list an object only if each entry is a pair that starts with a
// string; one entry of another shape would make the whole list an array.
json to_json(const RepoSummary& r) {
  return {{"id", r.id},           {"name", r.name},         {"description", r.description},
          {"type", r.type},       {"ip_count", r.ip_count}, {"last_sync", r.last_sync},
          {"is_local", r.is_local()}};
}

// Keys are not uniform: `macAddress` keeps its capitals among names with underscores. The total is
// computed by the row at this moment.
json to_json(const IpRow& r) {
  return {{"ip", r.ip},
          {"repository_id", r.repository_id},
          {"netbios", r.netbios},
          {"dns", r.dns},
          {"macAddress", r.macAddress},
          {"os", r.os},
          {"last_seen", r.last_seen},
          {"score", r.score},
          {"severity_critical", r.severity_critical},
          {"severity_high", r.severity_high},
          {"severity_medium", r.severity_medium},
          {"severity_low", r.severity_low},
          {"severity_info", r.severity_info},
          {"total_findings", r.total_findings()}};
}

json to_json(const Finding& f) {
  return {{"plugin_id", f.plugin_id},   {"plugin_name", f.plugin_name}, {"severity", f.severity},
          {"port", f.port},             {"protocol", f.protocol},       {"first_seen", f.first_seen},
          {"last_seen", f.last_seen},   {"repo_id", f.repo_id},         {"repo_name", f.repo_name},
          {"scan_id", f.scan_id},       {"synopsis", f.synopsis}};
}

// No info gives an empty object, not null, so a reader can look up keys either way but must expect
// them to be absent.
json to_json(const std::optional<IpInfo>& i) {
  if (!i) return json::object();
  return {{"ip", i->ip},   {"macAddress", i->macAddress}, {"netbios", i->netbios},
          {"dns", i->dns}, {"os", i->os},                 {"last_seen", i->last_seen},
          {"first_seen", i->first_seen}, {"last_seen_from", i->last_seen_from}};
}

json to_json(const ScanResultRow& r) {
  return {{"id", r.id},
          {"name", r.name},
          {"description", r.description},
          {"status", r.status},
          {"start_time", r.start_time},
          {"finish_time", r.finish_time},
          {"scanned_ips", r.scanned_ips},
          {"import_start", r.import_start},
          {"import_finish", r.import_finish},
          {"repo_id", r.repo_id},
          {"repo_name", r.repo_name},
          {"owner", r.owner},
          {"scan_id", r.scan_id},
          {"scan_name", r.scan_name}};
}

json to_json(const ScanDefinition& d) { return {{"id", d.id}, {"name", d.name}, {"schedule", d.schedule}}; }

json to_json(const ScanZone& z) {
  return {{"id", z.id},
          {"name", z.name},
          {"description", z.description},
          {"scanners", json(z.scanners)},
          {"ranges", z.ranges}};
}

json to_json(const Entitlement& e) {
  return {{"name", json(e.name)}, {"status", json(e.status)}, {"detail", json(e.detail)}};
}

// The facts are held as ordered_json and converted to plain json, which sorts object keys by name;
// the server's key order is therefore lost, in `raw` too. A null stays null, so its key is still
// present.
json to_json(const LicenseFacts& l) {
  auto plain = [](const ordered_json& v) { return json(v); };
  return {{"sc_version", plain(l.sc_version)},
          {"sc_build", plain(l.sc_build)},
          {"mode", plain(l.mode)},
          {"licensed_ips", plain(l.licensed_ips)},
          {"activation_code", plain(l.activation_code)},
          {"expires", plain(l.expires)},
          {"entitlements", to_json_list(l.entitlements)},
          {"raw", plain(l.raw)}};
}

}  // namespace tallywick::sc
