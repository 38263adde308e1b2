// The frame's reading of a request head: the request line and header lines as
// a client may send them, then the query, the route match and every request
// policy decision. No input breaks them, and the decisions hold together.
#include <cstddef>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "fuzz_check.h"
#include "tallywick/web/form_parse.h"
#include "tallywick/web/page.h"
#include "tallywick/web/request_policy.h"
#include "tallywick/web/routing.h"

namespace web = tallywick::web;

namespace {

// The Host check below spells this port out as :8123, so the two must change together.
constexpr int kPort = 8123;

const web::Router& router() {
  // Built on the first call and then reused, so later inputs do not pay for the setup again.
  static const web::Router r = [] {
    web::Router r;
    auto page = [](const web::PageRequest&) { return web::PageReply::text(200, ""); };
    for (const char* p : {"/", "/repos", "/repos/<int:repo_id>", "/repos/<int:repo_id>/ip/<ip>", "/find",
                          "/scan-results", "/settings"})
      r.add("GET", p, page);
    for (const char* p : {"/scan-results/bulk-delete", "/scan-results/delete/<int:id>", "/settings/sc"})
      r.add("POST", p, page);
    return r;
  }();
  return r;
}

// The head as the library would hand it on: "METHOD TARGET VERSION", then "Name: value" lines.
httplib::Request read_head(const std::string& text) {
  httplib::Request req;
  std::size_t at = 0;
  bool first = true;
  // The <= lets an empty text through once, as an empty request line. After the last line, at is
  // set to size + 1, which ends the loop.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
      // Without a space the whole line becomes the method and the target stays empty.
      req.method = line.substr(0, sp1);
      // For GET /a HTTP/1.1 the spaces are at 3 and 6, so two characters are taken from 4. Without
      // a second space the rest of the line is the target.
      req.target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
      continue;
    }
    // A blank line ends the head; whatever follows is not read. Later lines without a colon are
    // passed over.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = line.find_first_not_of(" \t", colon + 1);
    // Repeated names are all kept, as the header container of httplib is a multimap. Blanks before
    // the value are dropped, those after it stay.
    req.headers.emplace(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
  }
  // The query is cut off before decoding, so an encoded question mark (%3F) stays part of the
  // path. The false argument leaves a plus sign as it is.
  std::string path = req.target.substr(0, req.target.find('?'));
  req.path = httplib::detail::decode_url(path, false);
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  httplib::Request req = read_head(text);

  web::Params query = web::parse_query(req.target);
  FUZZ_CHECK(query.size() <= req.target.size(), "no more fields than bytes");

  if (!req.path.empty() && req.path.front() == '/') {
    web::PageRequest preq;
    web::RouteMatch m = web::find_route(router(), req.path, req.method, preq);
    if (m.route) {
      // A HEAD request may be answered by a GET route, the one case in which the methods differ.
      FUZZ_CHECK(m.route->method == req.method || (m.route->method == "GET" && req.method == "HEAD"),
                 "a route answers only its method");
      for (const auto& [name, id] : preq.path_int) FUZZ_CHECK(id >= 0, "path ids are never negative: " + name);
      for (const auto& [name, v] : preq.path_text) FUZZ_CHECK(!v.empty() && v.find('/') == std::string::npos,
                                                               "a text segment is one non-empty segment");
    }
    // The methods are looked at apart from the route, so the Allow header is checked whenever the
    // match lists some.
    if (!m.methods.empty()) {
      std::string allow = web::allow_header(m.methods);
      FUZZ_CHECK(allow.size() >= 7 && allow.compare(allow.size() - 7, 7, "OPTIONS") == 0, "Allow ends in OPTIONS");
    }
  }

  // The policy decisions are taken for every request, even when the path was not fit for routing.
  bool host = web::host_allowed(req, kPort);
  bool origin = web::origin_allowed(req, kPort);
  // No rule is checked on this result; the call only has to return for any input.
  bool cross = web::cross_site_allowed(req);
  bool same = web::same_origin(req, kPort);
  bool upgrade = web::asks_upgrade(req);
  int framing = web::form_framing_refusal(req);
  FUZZ_CHECK(framing == 0 || framing == 411 || framing == 415, "framing refusals are 411 or 415");
  // This holds in one direction only: a Host that names the port may still be refused.
  if (host) {
    std::string h = req.get_header_value("Host");
    FUZZ_CHECK(h.size() >= 5 && h.compare(h.size() - 5, 5, ":8123") == 0, "an allowed Host names our port");
  }
  if (!req.has_header("Origin")) FUZZ_CHECK(origin, "no Origin is never refused as a foreign one");
  if (req.has_header("Upgrade")) FUZZ_CHECK(upgrade, "an Upgrade header is always an upgrade");
  // same_origin must not be looser than origin_allowed when an origin is given. The literal null
  // is left out, so the two may differ on it.
  if (same && req.has_header("Origin") && req.get_header_value("Origin") != "null")
    FUZZ_CHECK(origin, "an origin good enough for a form is good enough for a read");
  (void)cross;
  return 0;
}
