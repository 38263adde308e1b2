/*
 * Wraps a page body in the steps pages share. The handler from framed first gets a client if
 * settings are needed, then builds a Page, allows streaming, waits for a turn if the view is
 * heavy, and runs the body. The body works through that Page, whose values and error lead are also
 * what the error answer is made from.
 */
#include "tallywick/web/page_frame.h"

#include <optional>

#include "tallywick/audit/record.h"
#include "tallywick/audit/writer.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/page_client.h"
#include "tallywick/web/server_error.h"
#include "tallywick/web/stream.h"

namespace tallywick::web {

Page::Page(const PageRequest& r, const PageFrame& frame, std::unique_ptr<sc::TenableScClient> client)
    : req(r), frame_(frame), client_(std::move(client)), lead_(frame.error_lead) {}

Page::~Page() = default;

void Page::audit(json fields) const {
  json record = {{audit::keys::action, frame_.audit_action}};
  record.update(fields);
  audit::_audit(record);
}

bool Page::wants_csv() const { return !frame_.csv_name.empty() && web::wants_csv(req); }

PageReply Page::csv(std::string body) const { return csv_download(std::move(body), frame_.csv_name); }

void Page::stream() const { may_stream(frame_.template_name); }

void Page::error_lead(std::string lead, std::string subject) {
  lead_ = std::move(lead);
  subject_ = std::move(subject);
}

PageReply Page::render() { return PageReply::page(frame_.template_name, std::move(ctx)); }

PageHandler framed(PageFrame frame, PageBody body) {
  return [frame = std::move(frame), body = std::move(body)](const PageRequest& req) {
    std::unique_ptr<sc::TenableScClient> client;
    if (frame.needs_settings) {
      client = _get_client();
      if (!client) return PageReply::redirect("/settings");
    }
    Page page(req, frame, std::move(client));
    if (frame.heavy || frame.streams) may_stream(frame.template_name);
    // Declared after `page`, so the turn is given back before the page is destroyed. The wait
    // stands outside the try block: a ViewCancelled thrown by it leaves the handler instead of
    // becoming an error page.
    std::optional<HeavyViewTurn> turn;
    if (frame.heavy) turn.emplace();  // a few such views at a time
    try {
      return body(page);
    } catch (const sc::ScError& e) {
      // Uses the lead and subject last set by error_lead, so the message fits the step that
      // failed.
      ServerError::of(e, page.lead_, page.subject_).add_to(page.ctx);
      return page.render();
    }
  };
}

}  // namespace tallywick::web
