// Find an address: which repositories hold an IP, asked of the server through
// the IP filter of the findings query, never by enumerating repositories.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/text.h"

namespace tallywick::pages {

using sc::Finding;

namespace {

// Findings asked for in the one query over every repository. When the server
// has fewer, every repository holding the address is among them; when the
// window fills up, the repositories not seen yet are asked one by one.
constexpr long long kFindWindow = 1000;

// The address in the form the server stores it: IPv4 as dotted decimal
// (inet_pton takes only the strict form), IPv6 compressed in lower case.
std::optional<std::string> normalised_ip(const std::string& text) {
  // inet_pton stops at a NUL: "10.1.0.1%00x" would pass and go to the server whole.
  if (web::holds_control_characters(text)) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

// The listed repositories that hold `ip`, in the listing's order.
std::vector<RepoSummary> repositories_holding(TenableScClient& client, const std::string& ip) {
  std::vector<RepoSummary> repos = client.list_repositories();
  std::vector<Finding> findings = client.vuln_details_for_ip(ip, std::nullopt, kFindWindow);
  std::vector<long long> seen;
  for (const Finding& f : findings)
    if (std::find(seen.begin(), seen.end(), f.repo_id) == seen.end()) seen.push_back(f.repo_id);
  bool complete = static_cast<long long>(findings.size()) < kFindWindow;

  std::vector<RepoSummary> out;
  for (const RepoSummary& r : repos) {
    bool holds = std::find(seen.begin(), seen.end(), r.id) != seen.end();
    if (!holds && !complete) holds = !client.vuln_details_for_ip(ip, r.id, 1).empty();
    if (holds) out.push_back(r);
  }
  return out;
}

std::string detail_path(long long repo_id, const std::string& ip) {
  return "/repos/" + std::to_string(repo_id) + "/ip/" + percent_encode(ip);
}

PageReply find_view(Page& page) {
  const PageRequest& req = page.req;
  std::string entered = req.query_value("ip").value_or("");
  std::string text(text::trim(entered));
  json& ctx = page.ctx;
  ctx = {{"find_query", entered}, {"ip", text},           {"invalid", false}, {"empty", text.empty()},
              {"error", nullptr},      {"repos", json::array()}, {"none", false},   {"several", false}};
  if (text.empty()) return page.render();
  std::optional<std::string> ip = normalised_ip(text);
  if (!ip) {
    ctx["invalid"] = true;
    return page.render();
  }
  ctx["ip"] = *ip;
  page.error_lead("The server could not be asked about", *ip);

  // Only an address needs the settings: the empty form and a refusal do not.
  auto client = _get_client();
  if (!client) return PageReply::redirect("/settings");
  std::vector<RepoSummary> holding = repositories_holding(*client, *ip);
  if (holding.size() == 1) return PageReply::redirect(detail_path(holding.front().id, *ip));
  json list = json::array();
  for (const RepoSummary& r : holding)
    list.push_back({{"id", r.id}, {"name", r.name}, {"href", detail_path(r.id, *ip)}});
  ctx["repos"] = std::move(list);
  ctx["none"] = holding.empty();
  ctx["several"] = holding.size() > 1;
  ctx["repo_count"] = holding.size();
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/find", framed({.template_name = "find.html"}, find_view));
    },
    {{"find.html", "Find an address", "find"}},
    {}};

}  // namespace tallywick::pages
