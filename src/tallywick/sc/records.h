#pragma once
// Normalised records read from Tenable.sc replies. Templates read them by
// member name through to_json.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/server_words.h"

namespace tallywick::sc {

using nlohmann::json;
using nlohmann::ordered_json;

// What one stored result holds, as the server answered: its IP addresses
// (repeats allowed), or the text of the error that stopped the reading and
// what the server said with it.
struct ResultAddresses {
  bool read = false;
  std::vector<std::string> ips;
  std::string error;
  ServerWords words;
};

struct RepoSummary {
  long long id = 0;
  std::string name;
  std::string description;
  std::string type;
  long long ip_count = 0;
  // The listing stated the count as a whole number; agent and universal
  // repositories state uuidCount instead, and a 5.8 listing nests it.
  bool ip_count_reported = false;
  std::string last_sync;

  bool is_local() const;
};

struct IpRow {
  std::string ip;
  long long repository_id = 0;
  std::string netbios;
  std::string dns;
  std::string macAddress;
  std::string os;
  long long last_seen = 0;
  long long score = 0;
  long long severity_critical = 0;
  long long severity_high = 0;
  long long severity_medium = 0;
  long long severity_low = 0;
  long long severity_info = 0;

  long long total_findings() const {
    return severity_critical + severity_high + severity_medium + severity_low + severity_info;
  }
};

struct Finding {
  long long plugin_id = 0;
  std::string plugin_name;
  std::string severity;
  std::string port;
  std::string protocol;
  long long first_seen = 0;
  long long last_seen = 0;
  long long repo_id = 0;
  std::string repo_name;
  long long scan_id = 0;
  std::string synopsis;
};

struct IpInfo {
  std::string ip;
  std::string macAddress;
  std::string netbios;
  std::string dns;
  std::string os;
  long long last_seen = 0;
  long long first_seen = 0;
  // The member last_seen came from: "lastSeen", or the latest of "lastScan",
  // "lastAuthRun" and "lastUnauthRun" when the record has none; "" for none.
  std::string last_seen_from;
};

struct ScanResultRow {
  long long id = 0;
  std::string name;
  std::string description;
  std::string status;
  long long start_time = 0;
  long long finish_time = 0;
  long long scanned_ips = 0;
  long long import_start = 0;
  long long import_finish = 0;
  long long repo_id = 0;
  std::string repo_name;
  std::string owner;
  long long scan_id = 0;
  std::string scan_name;
};

// A scan definition: what the server would run again. Results that name a
// scan id the server no longer defines come from a deleted scan.
struct ScanDefinition {
  long long id = 0;
  std::string name;
  std::string schedule;  // the schedule's type ("ical", "dependent", "never", "template", "now", ...), "" when none
};

struct ScanZone {
  long long id = 0;
  std::string name;
  std::string description;
  ordered_json scanners = ordered_json::array();  // names as the server gave them
  std::vector<std::string> ranges;
};

struct Entitlement {
  ordered_json name;
  ordered_json status;
  ordered_json detail;
};

struct LicenseFacts {
  ordered_json sc_version;
  ordered_json sc_build;
  ordered_json mode;
  ordered_json licensed_ips;
  ordered_json activation_code;
  ordered_json expires;
  std::vector<Entitlement> entitlements;
  ordered_json raw = ordered_json::object();
};

// Template/test views: every member, plus derived values (is_local, total_findings).
json to_json(const RepoSummary& r);
json to_json(const IpRow& r);
json to_json(const Finding& f);
json to_json(const std::optional<IpInfo>& i);  // {} when the lookup failed
json to_json(const ScanResultRow& r);
json to_json(const ScanDefinition& d);
json to_json(const ScanZone& z);
json to_json(const Entitlement& e);
json to_json(const LicenseFacts& l);

template <class T>
json to_json_list(const std::vector<T>& items, std::size_t cap = static_cast<std::size_t>(-1)) {
  json out = json::array();
  for (std::size_t i = 0; i < items.size() && i < cap; ++i) out.push_back(to_json(items[i]));
  return out;
}

}  // namespace tallywick::sc
