/*
 * Tells an analysis page how much of the server its figures rest on, and handles the choice
 * between every address and the quick look. The query first gives the CollectOptions for the read;
 * afterwards Examined::of sorts the readings into cut, failed and unread, and add_to hands them to
 * the template.
 */
#include "tallywick/pages/examined.h"

#include "tallywick/json_text.h"
#include "tallywick/web/render.h"

namespace tallywick::pages {

using web::PageRequest;
using web::render_fragment;

using nlohmann::json;

using sc::RepoSummary;
using sc::CollectOptions;
using sc::RepoReading;
using sc::RowsRead;
using sc::kRowsPerRepository;
using sc::kTotalRowLimit;

bool examine_all(const PageRequest& req) {
  auto v = req.query_value("all");
  // Only the exact value 0 selects the quick look; all=1, an empty all or none at all examine
  // everything.
  return !(v && *v == "0");
}

CollectOptions collect_options(const PageRequest& req) {
  CollectOptions o;
  o.all = examine_all(req);
  o.concurrency = req.concurrency;
  return o;
}

std::string page_link(const PageRequest& req, bool all) {
  std::string q;
  // From /x?days=30&all=0&format=csv this gives /x?days=30 when all is true and /x?days=30&all=0
  // when it is false.
  for (const auto& [name, value] : req.query) {
    if (name == "all" || name == "format") continue;
    q += (q.empty() ? "?" : "&") + percent_encode(name) + "=" + percent_encode(value);
  }
  if (!all) q += std::string(q.empty() ? "?" : "&") + "all=0";
  return req.path + q;
}

Examined Examined::of(const PageRequest& req, const RowsRead& c) {
  Examined e;
  e.all = examine_all(req);
  e.repo_count = c.repos.size();
  e.total_reached = c.total_reached;
  e.all_link = page_link(req, true);
  e.quick_link = page_link(req, false);
  for (std::size_t i = 0; i < c.repos.size(); ++i) {
    // repos and readings are matched by position, so both must keep the same order and length.
    const RepoReading& r = c.readings[i];
    const RepoSummary& repo = c.repos[i];
    json named = {{"id", repo.id}, {"name", repo.name}, {"rows", r.rows}};
    if (r.unread) {
      e.unread.push_back(named);
      continue;
    }
    e.rows += r.rows;
    // Cut and failed do not exclude each other; a repository may be listed under both.
    if (r.cut) e.cut.push_back(named);
    if (r.error) {
      named["error"] = *r.error;
      e.failed.push_back(named);
    }
    // Names the repository whose rows bring the running sum to the limit. Were the limit 100 and
    // the rows 60, 40 and 5, it would be the second; the null test keeps the third from replacing
    // it.
    if (c.total_reached && e.limit_repo.is_null() && e.rows >= kTotalRowLimit) e.limit_repo = named;
  }
  return e;
}

void Examined::add_to(json& ctx) const {
  json facts = {{"all", all},
                {"rows", rows},
                {"repo_count", repo_count},
                {"per_repository_limit", kRowsPerRepository},
                {"total_limit", kTotalRowLimit},
                {"cut", cut},
                {"failed", failed},
                {"total_reached", total_reached},
                {"limit_repo", limit_repo},
                {"unread", unread}};
  // Copied before facts is moved away below; the has_ flags and links stay out of ctx["examined"].
  json view = facts;
  view["has_cut"] = !cut.empty();
  view["cut_count"] = cut.size();
  view["has_failed"] = !failed.empty();
  view["has_unread"] = !unread.empty();
  view["complete"] = cut.empty() && failed.empty() && !total_reached;
  view["all_link"] = all_link;
  view["quick_link"] = quick_link;
  ctx["examined"] = std::move(facts);
  ctx["examined_html"] = render_fragment("_examined.html", view);
  ctx["examine_all"] = all;
}

}  // namespace tallywick::pages
