// One CSV of every counted address of every repository, written as the
// server's pages arrive: it holds no more than one page of rows at a time, so
// an estate of any size downloads at a steady memory cost.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "tallywick/pages/list_csv.h"
#include "tallywick/pages/page_kit.h"
#include "tallywick/web/csv.h"

namespace tallywick::pages {

namespace {

constexpr long long kPageRows = 1000;
// Sent once this much text has gathered: few chunks, little held.
constexpr std::size_t kPieceBytes = 64 * 1024;

struct ClientGone {};

PageReply address_export(const PageRequest& req) {
  if (!web::wants_csv(req)) return PageReply::redirect("/repos/addresses?format=csv");
  std::shared_ptr<TenableScClient> client = _get_client();
  if (!client) return PageReply::redirect("/settings");
  std::vector<RepoSummary> repos;
  try {
    repos = client->list_repositories();
  } catch (const ScError& e) {
    return PageReply::text(502, std::string("The repositories could not be listed. ") + e.what());
  }

  // Runs while the download is sent, on the connection's own thread, with the
  // client this request made.
  return web::csv_streamed_download("addresses", [client, repos](const PageReply::PieceWriter& write) {
    IpsCsv csv;
    long long rows = 0;
    json record = {{keys::action, actions::export_addresses}, {keys::count, repos.size()}};
    auto send = [&] {
      if (!write(csv.take())) throw ClientGone{};
    };
    try {
      for (const RepoSummary& repo : repos) {
        const std::string name = IpsCsv::repository_name(repo);
        auto seq = client->list_ips_in_repo(repo.id, kPageRows, LLONG_MAX);
        while (auto row = seq.next()) {
          csv.add(*row, name);
          ++rows;
          if (csv.pending() >= kPieceBytes) send();
        }
      }
      send();
    } catch (const ClientGone&) {
      record[keys::error] = "the download was closed before its end";
    } catch (const ScError& e) {
      record[keys::error] = e.what();
    }
    record[keys::rows_fetched] = rows;
    record[keys::complete] = !record.contains(keys::error);
    _audit(record);
    // A download cut short must not look whole: it ends without its closing chunk.
    if (!record[keys::complete].get<bool>()) throw std::runtime_error("the export stopped early");
  });
}

}  // namespace

const PageRegistration kAddressExport{[](Router& r) { r.add("GET", "/repos/addresses", address_export); }, {}, {}};

}  // namespace tallywick::pages
