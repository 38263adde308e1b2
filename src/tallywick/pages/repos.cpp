#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "tallywick/json_text.h"
#include "tallywick/pages/license_figures.h"
#include "tallywick/pages/examined.h"
#include "tallywick/pages/list_csv.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/pages/readable_os.h"
#include "tallywick/progress.h"
#include "tallywick/sc/collect_rows.h"
#include "tallywick/sc/fanout.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/page.h"
#include "tallywick/web/page_client.h"
#include "tallywick/web/render.h"
#include "tallywick/web/stream.h"
#include "tallywick/web/table_data.h"

namespace tallywick::pages {

using web::csv_href;

using sc::IpRow;
using sc::kTotalRowLimit;
using sc::throw_if_cancelled;
using sc::count_ips_in_repos;

namespace {

// The IP list's quick look (all=0) reads at most this many rows (one
// enumeration of five pages).
constexpr long long kIpListCap = 5000;

// One row of the IP table as the page's first rows and tables.js both get it:
// display text, sort keys, and a badge class per severity (zeros greyed out).
const web::TableFields kIpFields = {
    {"ip", "repository_id", "ip_path", "dns", "netbios", "macAddress", "os", "os_name", "last_seen",
     "last_seen_date", "last_seen_ago", "score", "score_num", "total_findings", "total_findings_num",
     "cls_critical", "n_critical_num", "cls_high", "n_high_num", "cls_medium", "n_medium_num", "cls_low",
     "n_low_num", "cls_info", "n_info_num"},
    {"ip", "dns", "netbios", "macAddress", "os", "os_name"}};

json ip_row(const IpRow& r, long long now) {
  json row = json::array({r.ip, r.repository_id, percent_encode(r.ip), r.dns, r.netbios, r.macAddress, r.os,
                          readable_os(r.os), r.last_seen, web::format_date(r.last_seen),
                          web::format_age(r.last_seen, now), r.score, web::format_count(r.score),
                          r.total_findings(), web::format_count(r.total_findings())});
  const std::pair<const char*, long long> cells[] = {{"critical", r.severity_critical},
                                                     {"high", r.severity_high},
                                                     {"medium", r.severity_medium},
                                                     {"low", r.severity_low},
                                                     {"info", r.severity_info}};
  for (const auto& [name, n] : cells) {
    row.push_back(n ? name : "zero");
    row.push_back(web::format_count(n));
  }
  return row;
}

PageReply repos_view(Page& page) {
  const PageRequest& req = page.req;
  TenableScClient& client = page.client();
  json& ctx = page.ctx;
  ctx = {{"error", nullptr}, {"total_ips", 0}, {"total_actual", 0}};
  std::vector<RepoSummary> repos = client.list_repositories();
  // A count that fails is 0: one repository's failure never fails the overview.
  std::vector<std::string> count_errors;
  std::vector<sc::ServerWords> count_words;
  std::vector<std::optional<long long>> counts =
      count_ips_in_repos(client, repos, req.concurrency, &count_errors, &count_words);
  std::vector<sc::CountFailure> failed;
  for (std::size_t i = 0; i < repos.size(); ++i)
    if (!counts[i]) failed.push_back({repos[i].id, repos[i].name, count_errors[i], count_words[i]});
  // Keyed by id: a repeated id keeps the last count, as a map does.
  std::map<long long, long long> counted;
  std::map<long long, std::optional<long long>> read;  // for the CSV, which names a count that failed
  for (std::size_t i = 0; i < repos.size(); ++i) {
    counted[repos[i].id] = counts[i].value_or(0);
    read[repos[i].id] = counts[i];
  }
  long long total_ips = 0;
  long long not_reporting = 0;  // repositories whose listing row states no IP count
  for (const RepoSummary& r : repos) {
    total_ips += r.ip_count_reported ? r.ip_count : 0;
    not_reporting += r.ip_count_reported ? 0 : 1;
  }
  long long total_actual = 0;
  for (const auto& [id, n] : counted) total_actual += n;
  std::stable_sort(repos.begin(), repos.end(), [&](const RepoSummary& a, const RepoSummary& b) {
    return counted[a.id] > counted[b.id];
  });

  json record = {{keys::count, repos.size()},
                 {keys::total_ips_sc, total_ips},
                 {keys::total_ips_actual, total_actual}};
  if (not_reporting > 0) record["repos_not_reporting"] = not_reporting;
  // The trend reads this total too: a failed count makes it a lower bound.
  add_count_failure_keys(record, failed);
  page.audit(std::move(record));
  if (page.wants_csv()) {
    std::vector<std::optional<long long>> ranked;
    for (const RepoSummary& r : repos) ranked.push_back(read[r.id]);
    return page.csv(repos_csv(repos, ranked));
  }

  long long max_count = 0;
  for (const RepoSummary& r : repos) max_count = std::max({max_count, counted[r.id], r.ip_count});

  json rows = json::array();
  for (const RepoSummary& r : repos) {
    long long actual = counted[r.id];
    json row = to_json(r);
    row["rank"] = rows.size() + 1;
    row["has_sync"] = !r.last_sync.empty();
    row["ip_count_reported"] = r.ip_count_reported;
    row["actual"] = actual;
    row["difference"] = actual - r.ip_count;
    row["differs"] = r.ip_count_reported && actual != r.ip_count;
    row["under_reported"] = r.ip_count_reported && actual > r.ip_count;
    rows.push_back(row);
  }
  ctx["total_ips"] = total_ips;
  ctx["total_actual"] = total_actual;
  ctx["count_incomplete"] = !failed.empty();
  ctx["repo_rows"] = rows;
  ctx["has_repos"] = !repos.empty();
  ctx["repo_count"] = repos.size();
  ctx["max_count"] = max_count > 0 ? max_count : 1;
  ctx["total_difference"] = total_actual - total_ips;
  ctx["total_under_reported"] = total_actual > total_ips;
  ctx["reported_incomplete"] = not_reporting > 0;
  ctx["repos_not_reporting"] = not_reporting;
  ctx["csv_href"] = csv_href(req);
  return page.render();
}

// The IP list's CSV, written as the server's pages arrive, so a repository of
// any size downloads at a steady memory cost. The first page is read before
// the answer starts, so a refusal still shows as the page with its error.
PageReply repo_ips_csv(std::shared_ptr<TenableScClient> client, const RepoSummary& repo,
                       long long max_rows) {
  auto seq = std::make_shared<sc::IpRowSequence>(client->list_ips_in_repo(repo.id, 1000, max_rows));
  auto first = std::make_shared<std::optional<IpRow>>(seq->next());
  struct ClientGone {};
  return web::csv_streamed_download(
      "repo-" + std::to_string(repo.id) + "-ips", [client, repo, seq, first](const PageReply::PieceWriter& write) {
        constexpr std::size_t kPieceBytes = 64 * 1024;
        IpsCsv csv;
        const std::string name = IpsCsv::repository_name(repo);
        long long rows = 0;
        auto send = [&] {
          if (!write(csv.take())) throw ClientGone{};
        };
        try {
          for (std::optional<IpRow> row = std::move(*first); row; row = seq->next()) {
            csv.add(*row, name);
            ++rows;
            if (csv.pending() >= kPieceBytes) send();
          }
          send();
        } catch (const ClientGone&) {
          return;  // nobody is there to read the rest
        }
        // A read that failed part-way throws on: the download ends short, never looking whole.
        json record = {{keys::action, actions::list_ips},
                       {keys::repo_id, repo.id},
                       {keys::repo_name, repo.name},
                       {keys::rows_fetched, rows}};
        _audit(record);
      });
}

PageReply repo_ips_view(Page& page) {
  const PageRequest& req = page.req;
  TenableScClient& client = page.client();
  long long repo_id = req.path_int.at("repo_id");
  const bool all = examine_all(req);

  json& ctx = page.ctx;
  ctx = {{"repo", nullptr}, {"error", nullptr}, {"now_epoch", now_epoch()}};
  ctx["examine_all"] = all;
  std::vector<RepoSummary> repos = client.list_repositories();
  auto found = std::find_if(repos.begin(), repos.end(), [&](const RepoSummary& r) { return r.id == repo_id; });
  if (found == repos.end()) return PageReply::not_found();
  // The download outlives the handler, and the client with it.
  if (web::wants_csv(req)) return repo_ips_csv(page.shared_client(), *found, all ? kTotalRowLimit : kIpListCap);
  page.stream();

  // Nothing is shown before the last row is read: a failing page drops them
  // all. No row is held: each goes to the first rows as HTML and the list
  // for the script as it arrives.
  ViewProgress* view = ViewProgress::current();
  if (view) view->begin_phase("Reading the addresses of this repository", "repository", "repositories", 0);
  long long examined = 0;
  long long no_time = 0;
  json views = json::array();
  web::TableData data(kIpFields);
  const long long now = now_epoch();
  auto seq = client.list_ips_in_repo(repo_id, 1000, all ? kTotalRowLimit : kIpListCap);
  while (true) {
    if (examined % 1000 == 0) throw_if_cancelled();
    auto row = seq.next();
    if (!row) break;
    ++examined;
    if (view) view->add_rows(1);
    if (row->last_seen == 0) ++no_time;
    if (views.size() >= web::kFirstRows && data.rows() >= web::kScriptRows) continue;
    json shown = ip_row(*row, now);
    if (views.size() < web::kFirstRows) views.push_back(web::row_object(kIpFields, shown));
    if (data.rows() < web::kScriptRows) data.add(shown);
  }

  page.audit({{keys::repo_id, repo_id}, {keys::repo_name, found->name}, {keys::rows_fetched, examined}});

  ctx["repo"] = to_json(*found);
  ctx["has_description"] = !found->description.empty();
  ctx["ip_rows"] = std::move(views);
  ctx["row_count"] = examined;
  ctx["has_rows"] = examined > 0;
  ctx["capped"] = !all && examined >= kIpListCap;
  ctx["row_cap"] = kIpListCap;
  ctx["no_timestamp"] = no_time;
  ctx["examined_rows"] = examined;
  ctx["shown_rows"] = views.size();
  ctx["shown_cut"] = static_cast<long long>(views.size()) < examined;
  ctx["total_limit"] = kTotalRowLimit;
  ctx["script_rows"] = data.rows();
  ctx["script_cut"] = static_cast<long long>(data.rows()) < examined;
  ctx["ips_data"] = data.finish();
  ctx["all_link"] = page_link(req, true);
  ctx["quick_link"] = page_link(req, false);
  ctx["csv_href"] = csv_href(req);
  return page.render();
}

}  // namespace

const PageRegistration kPages{
    [](Router& r) {
      r.add("GET", "/repos",
            framed({.template_name = "repos.html",
                    .needs_settings = true,
                    .streams = true,
                    .csv_name = "repos",
                    .audit_action = actions::list_repos,
                    .error_lead = "The repositories could not be read."},
                   repos_view));
      // Streamed once the repository is found; its CSV is written as it is read.
      r.add("GET", "/repos/<int:repo_id>",
            framed({.template_name = "ips.html",
                    .needs_settings = true,
                    .audit_action = actions::list_ips,
                    .error_lead = "The addresses of this repository could not be read."},
                   repo_ips_view));
    },
    {{"repos.html", "Repositories", "repos"}, {"ips.html", "Repository IPs", "repos"}},
    {{20, "repos", "Repositories", "/repos"}}};

}  // namespace tallywick::pages
