/*
 * Gathers the licence facts, the status record and a count of IPs per repository into one result.
 * Numbers may arrive as JSON integers, floats or text, so each is tested by one strict reader that
 * gives nothing rather than a guess. A failed status read is kept as text, while failures of
 * license_info and list_repositories are left to the caller.
 */
#include "tallywick/sc/licence_counts.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/convert.h"

namespace tallywick::sc {

namespace {

template <class J>
std::optional<long long> whole(const J& v) {
  if (v.is_number_integer()) {
    // Checked as unsigned first, because a value above the long long range would turn negative in
    // the conversion below.
    if (v.is_number_unsigned() && v.template get<unsigned long long>() > 9'000'000'000'000'000'000ULL) return std::nullopt;
    long long n = v.template get<long long>();
    return n >= 0 ? std::optional<long long>(n) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.template get<double>();
    // The limit lies just under 2^53, up to which a double holds each whole number exactly: 12.0
    // gives 12, 12.5 gives nothing.
    if (std::isfinite(d) && d >= 0 && d < 9e15 && std::floor(d) == d) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string t = conv::trim(v.template get_ref<const std::string&>());
  // One leading plus is dropped because from_chars does not accept it: " +42 " gives 42. A second
  // sign, as in "+-4", is refused below.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || t[0] == '-' || t[0] == '+') return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Text left over, as in "12a", and a number too large for long long both give nothing.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<long long> whole_count(const ordered_json& v) { return whole(v); }
std::optional<long long> whole_count(const json& v) { return whole(v); }

ServerStatus read_server_status(TenableScClient& client) {
  ServerStatus s;
  ordered_json rec;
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

LicenceCounts read_licence_counts(TenableScClient& client, int concurrency) {
  LicenceCounts out;
  out.facts = client.license_info();
  out.status = read_server_status(client);
  const ordered_json& from_system = out.facts.licensed_ips;
  const ordered_json& from_status = out.status.licensed_ips;
  // With "n/a" from the system and 500 from the status, the status wins; if the status has no
  // whole number either, the system's "n/a" is kept.
  if (whole_count(from_system) || (!from_system.is_null() && !whole_count(from_status))) {
    out.licensed_ips = from_system;
    out.licensed_source = "system";
  } else if (!from_status.is_null()) {
    out.licensed_ips = from_status;
    out.licensed_source = "status";
  }

  std::vector<RepoSummary> repos = client.list_repositories();
  std::vector<std::string> errors;
  auto counts = count_ips_in_repos(client, repos, concurrency, &errors);
  // Counts and errors are matched to repositories by index.
  for (std::size_t i = 0; i < repos.size(); ++i) {
    if (counts[i]) out.counted += *counts[i];
    else out.failed.push_back({repos[i].id, repos[i].name, errors[i]});
  }
  out.repo_n = repos.size();
  return out;
}

}  // namespace tallywick::sc
