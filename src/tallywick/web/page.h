#pragma once
// What a page handler receives and answers. Handlers build a plain JSON
// context; the frame renders it, so tests can see exactly what a page gets.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallywick::web {

using nlohmann::json;

using json = nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;

// A whole number entered on a page Tallywick adds. Missing or blank is the
// page's default; anything else that is not a whole number within the page's
// range is refused: the page shows its default and says what it refused.
struct EnteredNumber {
  long long value = 0;
  bool refused = false;
  std::string entered;  // what was refused, cleaned and shortened, for the page to quote
};

// The day-count field (?days=N) of a page Tallywick adds, as `_day_field.html`
// shows it, with `_days_refused.html` saying what it refused.
struct DayCount {
  long long days = 0;
  bool refused = false;
  std::string entered;
  long long fallback = 0;
  long long min = 1;
  long long max = 0;

  // days, days_refused, days_entered, days_default, days_min, days_max.
  void add_to(json& ctx) const;
};

struct PageRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> path_text;      // <name> segments, percent-decoded
  std::map<std::string, long long> path_int;         // <int:name> segments
  Params query;                                      // in the order sent
  Params form;                                       // url-encoded body, in the order sent
  int concurrency = 1;                               // requests to the server side by side

  std::optional<std::string> query_value(const std::string& name) const;
  std::optional<std::string> form_value(const std::string& name) const;
  std::vector<std::string> form_values(const std::string& name) const;

  // The query parameter `name` by the rule of EnteredNumber.
  EnteredNumber whole_number(const std::string& name, long long fallback, long long min, long long max) const;
  // ?days=N by the same rule.
  DayCount day_count(long long fallback, long long min, long long max) const;
};

struct PageReply {
  int status = 200;
  std::string template_name;  // rendered with context when set
  json context = json::object();
  std::string location;       // redirect target when set
  std::string body;           // raw body otherwise
  std::string content_type = "text/plain; charset=utf-8";
  std::string attachment_name;  // sent as a download under this name when set

  // A download written while it is read, for lists too large to hold whole.
  // `write` sends one piece and answers false once the client has gone; the
  // writer throws when its reading fails, and the download then ends short
  // (no closing chunk), so the browser reports it as failed, not complete.
  using PieceWriter = std::function<bool(std::string_view)>;
  std::function<void(const PieceWriter& write)> writer;

  static PageReply page(std::string template_name, json context);
  static PageReply redirect(std::string location);
  static PageReply not_found();
  static PageReply text(int status, std::string body);
  static PageReply download(std::string body, std::string content_type, std::string name);
  static PageReply streamed_download(std::string content_type, std::string name,
                                     std::function<void(const PieceWriter& write)> writer);
};

using PageHandler = std::function<PageReply(const PageRequest&)>;

struct Route {
  std::string method;    // "GET" (also answers HEAD) or "POST"
  std::string pattern;   // "/repos/<int:repo_id>/ip/<ip>"
  PageHandler handler;
};

class Router {
 public:
  void add(std::string method, std::string pattern, PageHandler handler);
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// A page's title, and the navigation entry marked current while it is shown.
struct PageTitle {
  std::string template_name;
  std::string title;
  std::string nav;  // key of a NavLink
};

// An entry of the main navigation, placed by `order`.
struct NavLink {
  int order = 0;
  std::string key;
  std::string label;
  std::string href;
  bool separated = false;  // a separator stands before it
};

// Each page file declares its routes, titles and navigation entries with one
// static PageRegistration; the frame collects them, so adding a page touches
// only its own file and template.
struct PageRegistration {
  PageRegistration(std::function<void(Router&)> routes, std::vector<PageTitle> titles = {},
                   std::vector<NavLink> nav = {});
};

// What the registrations declared.
void add_registered_routes(Router& r);
const PageTitle* find_page_title(const std::string& template_name);
std::vector<NavLink> nav_links();  // in their order

// Destructive requests act only when the form field `confirm` is exactly "DELETE".
bool confirmed(const PageRequest& req);

// True when `text` holds a NUL or another control character (C0 or DEL):
// never part of an address, a name in a path, or anything sent on to the server.
bool holds_control_characters(const std::string& text);

}  // namespace tallywick::web
