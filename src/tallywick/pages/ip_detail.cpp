/*
 * Serves one address of one repository: a host summary, its findings, and the scans those findings
 * came from. The view settles both not-found answers before it starts to stream, then reads the
 * host and its findings, groups them by scan and hands over the audit record. Only then does it
 * fetch the stored scan results, which add names and links and may fail without harm. Small
 * helpers flatten severities and host facts into labels, classes and flags, so the template only
 * has to print them.
 */
#include <algorithm>
#include <map>
#include <cctype>
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/readable_os.h"
#include "tallywick/scans/scan_group.h"

namespace tallywick::pages {

using sc::Finding;
using sc::IpInfo;

using namespace tallywick::scans;

namespace {

// Given to the server request as its limit and later compared with what came back. A list of
// exactly 2000 counts as capped, because a full list looks the same as a cut one.
constexpr long long kFindingCap = 2000;

// The badge class of a severity text; "other" for texts the page does not count.
std::string severity_class(const std::string& text) {
  // Matching is done on a lower-cased copy, so "High" gives "high". The lambda takes unsigned char
  // because a negative char passed to tolower is undefined.
  std::string t = text;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "critical" || t == "high" || t == "medium" || t == "low" || t == "info") return t;
  if (t == "informational") return "info";
  return "other";
}

// One cell per severity in a fixed order, zero counts included, so host totals and scan rows line
// up. With 3 high and 0 low, the high cell has class "high" and the low cell "zero".
json severity_cells(const SeverityCounts& s) {
  const std::pair<const char*, long long> cells[] = {
      {"critical", s.critical}, {"high", s.high}, {"medium", s.medium}, {"low", s.low}, {"info", s.info}};
  json out = json::array();
  for (const auto& [name, n] : cells) out.push_back({{"name", name}, {"n", n}, {"cls", n ? name : "zero"}});
  return out;
}

// The host summary as label/value pairs; empty values show as a dash.
json host_facts(const std::optional<IpInfo>& info) {
  json rows = json::array();
  if (!info) return rows;
  // Pointers into info rather than copies: the loop below recognises the operating system row by
  // its address, so rewording a label cannot break that test.
  const std::pair<const char*, const std::string*> texts[] = {{"DNS name", &info->dns},
                                                              {"NetBIOS name", &info->netbios},
                                                              {"MAC address", &info->macAddress},
                                                              {"Operating system", &info->os}};
  for (const auto& [label, value] : texts) {
    json row = {{"label", label}, {"text", *value}, {"missing", value->empty()}, {"is_time", false}, {"raw", nullptr}};
    // A CPE name reads as the product's name, the raw value kept as a tooltip.
    if (value == &info->os) {
      std::string name = readable_os(*value);
      // An unchanged name leaves raw null, so no tooltip repeats the visible text.
      if (name != *value) {
        row["text"] = name;
        row["raw"] = *value;
      }
    }
    rows.push_back(std::move(row));
  }
  // A last sighting read from a scan time is labelled as the scan time it is.
  const std::string& from = info->last_seen_from;
  // An empty or unknown origin falls through to the neutral "Last seen".
  const char* last_label = from == "lastScan"        ? "Last scan"
                           : from == "lastAuthRun"   ? "Last credentialed scan"
                           : from == "lastUnauthRun" ? "Last uncredentialed scan"
                                                     : "Last seen";
  const std::pair<const char*, long long> times[] = {{"First seen", info->first_seen}, {last_label, info->last_seen}};
  // The label test compares pointers, not text. It holds because the second entry contains
  // last_label itself, so only that row can name its source, and only when it has a time; epoch 0
  // means no time.
  for (const auto& [label, epoch] : times)
    rows.push_back({{"label", label}, {"epoch", epoch}, {"missing", epoch == 0}, {"is_time", true},
                    {"source", epoch != 0 && label == last_label ? from : std::string()}});
  return rows;
}

PageReply ip_detail_view(Page& page) {
  const PageRequest& req = page.req;
  // A decoded %00 or %0A is no address: refused before any request.
  if (web::holds_control_characters(req.path_text.at("ip"))) return PageReply::not_found();
  TenableScClient& client = page.client();
  long long repo_id = req.path_int.at("repo_id");
  const std::string& ip = req.path_text.at("ip");

  json& ctx = page.ctx;
  // Set before the first request, so these keys already have empty values if a server call throws.
  ctx = {{"repo", nullptr},         {"ip", ip},           {"info", json::object()},
         {"findings", json::array()}, {"scan_groups", json::array()}, {"error", nullptr},
         {"now_epoch", now_epoch()}};
  std::vector<RepoSummary> repos = client.list_repositories();
  auto found = std::find_if(repos.begin(), repos.end(), [&](const RepoSummary& r) { return r.id == repo_id; });
  if (found == repos.end()) return PageReply::not_found();
  // Must stay below both not-found returns: once output has begun, the status of the reply can no
  // longer change.
  page.stream();

  std::optional<IpInfo> info = client.ip_info(ip, repo_id);
  std::vector<Finding> findings = client.vuln_details_for_ip(ip, repo_id, kFindingCap);
  std::vector<ScanGroup> groups = group_by_scan(findings);

  // Recorded before the scan results are listed, so a failure there cannot affect it. The findings
  // count is what was read, not what the host may have beyond the cap.
  page.audit({{keys::ip, ip},
              {keys::repo_id, repo_id},
              {keys::findings, findings.size()},
              {keys::scan_groups, groups.size()}});

  SeverityCounts totals;
  json finding_rows = json::array();
  for (const Finding& f : findings) {
    json row = to_json(f);
    row["sev_class"] = severity_class(f.severity);
    row["severity_label"] = f.severity.empty() ? std::string("none") : f.severity;
    std::string port = f.port;
    // Port 443 with tcp gives "443/tcp"; either one alone stands without the slash, and neither
    // gives an empty label.
    if (!f.protocol.empty()) port += (port.empty() ? "" : "/") + f.protocol;
    row["port_label"] = port;
    row["scan_named"] = f.scan_id != 0;
    finding_rows.push_back(std::move(row));
  }
  // Each group's scan by name, with a link to the stored results: a scan id
  // alone tells the operator nothing. A listing that fails only costs the names.
  std::map<long long, const sc::ScanResultRow*> by_result, by_scan;
  std::vector<sc::ScanResultRow> results;
  // Without groups there is nothing to name, so the request is spared.
  if (!groups.empty()) {
    try {
      results = client.list_scan_results();
    } catch (const ScError&) {
      results.clear();
    }
  }
  // Both maps point into results, which must not change from here on. emplace keeps the first
  // entry for a key, so when several results share a scan, the one listed first supplies the name.
  for (const sc::ScanResultRow& r : results) {
    by_result.emplace(r.id, &r);
    if (r.scan_id) by_scan.emplace(r.scan_id, &r);
  }
  json group_rows = json::array();
  long long oldest = 0, newest = 0;
  for (const ScanGroup& g : groups) {
    totals.critical += g.severities.critical;
    totals.high += g.severities.high;
    totals.medium += g.severities.medium;
    totals.low += g.severities.low;
    totals.info += g.severities.info;
    // Zero means no time, so it must not win as the smallest: first sightings 0, 500 and 300 give
    // 300. The newest needs no such guard, as a zero cannot raise a maximum.
    if (g.first_seen && (!oldest || g.first_seen < oldest)) oldest = g.first_seen;
    newest = std::max(newest, g.last_seen);
    json row = to_json(g);
    row["sev"] = severity_cells(g.severities);
    row["has_scan_id"] = g.scan_id != 0;
    // A group's id is tried as a result id first, which allows a link to that very row. Failing
    // that it is tried as a scan id, which only justifies a link to the list. Id 0 matches
    // neither, and without a match both keys stay unset.
    if (auto it = by_result.find(g.scan_id); g.scan_id && it != by_result.end()) {
      row["scan_label"] = it->second->name.empty() ? it->second->scan_name : it->second->name;
      row["scan_href"] = "/scan-results#result-" + std::to_string(g.scan_id);
    } else if (auto sit = by_scan.find(g.scan_id); g.scan_id && sit != by_scan.end()) {
      row["scan_label"] = sit->second->scan_name.empty() ? sit->second->name : sit->second->scan_name;
      row["scan_href"] = "/scan-results";
    }
    group_rows.push_back(std::move(row));
  }

  ctx["repo"] = to_json(*found);
  ctx["info"] = to_json(info);
  ctx["findings"] = sc::to_json_list(findings);
  ctx["scan_groups"] = json::array();
  for (const ScanGroup& g : groups) ctx["scan_groups"].push_back(to_json(g));
  ctx["has_info"] = info.has_value();
  ctx["host_facts"] = host_facts(info);
  ctx["finding_rows"] = std::move(finding_rows);
  ctx["group_rows"] = std::move(group_rows);
  ctx["finding_count"] = findings.size();
  ctx["scan_groups_count"] = groups.size();
  ctx["has_findings"] = !findings.empty();
  ctx["capped"] = static_cast<long long>(findings.size()) >= kFindingCap;
  ctx["finding_cap"] = kFindingCap;
  ctx["severity_totals"] = severity_cells(totals);
  ctx["oldest_first_seen"] = oldest;
  ctx["newest_last_seen"] = newest;
  return page.render();
}

}  // namespace

// The placeholder names in the route are the keys the view looks up with at(), so the two must be
// changed together.
const PageRegistration kPages{
    [](Router& r) {
      // Streamed once the repository is found.
      r.add("GET", "/repos/<int:repo_id>/ip/<ip>",
            framed({.template_name = "ip_detail.html",
                    .needs_settings = true,
                    .audit_action = actions::ip_detail,
                    .error_lead = "The findings for this address could not be read."},
                   ip_detail_view));
    },
    {{"ip_detail.html", "IP detail", "repos"}},
    {}};

}  // namespace tallywick::pages
