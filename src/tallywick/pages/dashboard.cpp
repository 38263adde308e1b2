#include "tallywick/sc/creds.h"
#include "tallywick/web/creds_view.h"
#include "tallywick/web/page.h"

namespace tallywick::ui {

namespace {

PageReply index(const PageRequest&) {
  auto stored = creds::load();
  bool connected = stored && stored->is_configured();
  return PageReply::page("index.html", {{"connected", connected}, {"creds", creds_to_json(stored)}});
}

}  // namespace

void register_dashboard(Router& r) { r.add("GET", "/", "index", index); }

}  // namespace tallywick::ui
