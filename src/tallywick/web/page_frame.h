#pragma once
// A page as its registration declares it. The frame does what every page
// would repeat: the redirect to Settings when none are stored, the turn of a
// heavy view and its streamed progress, the CSV download, the audit record's
// action, and a server error rendered through the one alert every template
// includes. The handler reads, computes and fills its view.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tallywick/sc/client.h"
#include "tallywick/web/page.h"

namespace tallywick::web {

struct PageFrame {
  std::string template_name{};   // the page's answer, a server error's included
  bool needs_settings = false;   // without complete stored settings: a redirect to /settings, nothing else
  bool heavy = false;            // reads the whole estate: waits for a HeavyViewTurn, and may be streamed
  bool streams = false;          // may be streamed from the start (a heavy page always may)
  std::string csv_name{};        // ?format=csv downloads this file (without ".csv")
  std::string audit_action{};    // the action of the record the page writes
  std::string error_lead{};      // what the page could not do when the server failed it
};

class Page {
 public:
  Page(const PageRequest& req, const PageFrame& frame, std::unique_ptr<sc::TenableScClient> client);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  const PageRequest& req;
  // The template's values. A server error is rendered with them as they stand.
  json ctx = json::object();

  // The client of the stored settings; only for a page that needs them.
  sc::TenableScClient& client() const { return *client_; }
  // The same client, to outlive the handler (a download written later).
  std::shared_ptr<sc::TenableScClient> shared_client() const { return client_; }

  // Appends the page's record: its declared action with `fields`.
  void audit(json fields) const;

  // Whether the request asks for the page's CSV.
  bool wants_csv() const;
  // The page's CSV download, `body` written by web::CsvWriter.
  PageReply csv(std::string body) const;

  // From now on the frame may stream the page: for a page that must first
  // find what it shows (a 404 is never streamed).
  void stream() const;

  // Server errors from here on are introduced by `lead`, `subject` isolated in it.
  void error_lead(std::string lead, std::string subject = {});

  // The page's template with its values.
  PageReply render();

 private:
  friend PageHandler framed(PageFrame frame, std::function<PageReply(Page&)> body);
  const PageFrame& frame_;
  std::shared_ptr<sc::TenableScClient> client_;
  std::string lead_;
  std::string subject_;
};

using PageBody = std::function<PageReply(Page&)>;

// The handler the router runs for a page declared by `frame`.
PageHandler framed(PageFrame frame, PageBody body);

}  // namespace tallywick::web
