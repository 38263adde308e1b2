/*
 * Reads the licence facts, then the server's status, then counts the IPs of each listed
 * repository, and puts them into one result. The licensed figure is chosen from the first two; the
 * counted sum comes from the last. A failed status read or repository count is recorded in the
 * result and the work goes on.
 */
#include "tallywick/sc/license_counts.h"

#include <vector>

#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/convert.h"
#include "tallywick/json_text.h"

namespace tallywick::sc {

namespace {

// A count is a whole number that is not negative.
template <class J>
std::optional<long long> whole(const J& v) {
  // Zero is a valid count; -3 is a whole number but gives nothing.
  auto n = json_whole_number(v);
  if (n && *n >= 0) return n;
  return std::nullopt;
}

}  // namespace

std::optional<long long> whole_count(const ordered_json& v) { return whole(v); }
std::optional<long long> whole_count(const json& v) { return whole(v); }

ServerStatus read_server_status(TenableScClient& client) {
  ServerStatus s;
  ordered_json rec;
  // On either kind of failure `read` stays false and the other fields keep their defaults, so test
  // `read` before taking a null as the server's answer.
  try {
    rec = client.status();
  } catch (const ScError& e) {
    s.error = e.what();
    return s;
  } catch (const ScReplyError& e) {
    s.error = e.what();
    return s;
  }
  if (!rec.is_object()) {
    s.error = "The status record is not an object.";
    return s;
  }
  s.read = true;
  s.licensed_ips = conv::value_or_null(conv::member(rec, "licensedIPs"));
  s.license_status = conv::value_or_null(conv::member(rec, "licenseStatus"));
  if (const ordered_json* active = conv::member(rec, "activeIPs")) s.active_ips = whole_count(*active);
  return s;
}

LicenseCounts read_license_counts(TenableScClient& client, int concurrency) {
  LicenseCounts out;
  out.facts = client.license_info();
  out.status = read_server_status(client);
  const ordered_json& from_system = out.facts.licensed_ips;
  const ordered_json& from_status = out.status.licensed_ips;
  // A system value of null never wins: if the status has none either, both the figure and its
  // source stay empty.
  if (whole_count(from_system) || (!from_system.is_null() && !whole_count(from_status))) {
    out.licensed_ips = json(from_system);
    out.licensed_source = "system";
  } else if (!from_status.is_null()) {
    out.licensed_ips = json(from_status);
    out.licensed_source = "status";
  }

  std::vector<RepoSummary> repos = client.list_repositories();
  std::vector<std::string> errors;
  std::vector<ServerWords> words;
  auto counts = count_ips_in_repos(client, repos, concurrency, &errors, &words);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    // All vectors share the listing's index, so a failure carries its own repository's error and
    // server words.
    if (counts[i]) out.counted += *counts[i];
    else out.failed.push_back({repos[i].id, repos[i].name, errors[i], words[i]});
  }
  out.repo_n = repos.size();
  return out;
}

}  // namespace tallywick::sc
