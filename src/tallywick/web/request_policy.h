#pragma once
// Which requests the frame answers at all (Host, Origin, fetch metadata, form
// framing), and what every answer carries (safety headers, error pages).
#include <cstddef>
#include <string>

#include <httplib.h>

namespace tallywick::web {

// The largest form body accepted.
inline constexpr std::size_t kMaxBody = 1048576;

// Host names are case-insensitive; the port must be ours exactly.
bool host_allowed(const httplib::Request& req, int port);

// Another site may send the operator here, but may not make the browser fetch
// from us in the background.
bool cross_site_allowed(const httplib::Request& req);

// A request that carries another origin's Origin is refused unless it is a
// top-level navigation: a WebSocket handshake or a script's request from
// another local port carries no fetch metadata, only its Origin.
bool origin_allowed(const httplib::Request& req, int port);

// A prefetch or prerender (Sec-Purpose, Purpose) would run a page, read the
// server and write audit records while the operator is on another site; our
// own pages never ask for one. It is refused unless its Referer is our own
// origin, and so is any request that brings another site's Referer without an
// Origin while its fetch metadata claims it came from no other site.
bool speculation_allowed(const httplib::Request& req, int port);

// The program has no WebSocket or other upgraded protocol.
bool asks_upgrade(const httplib::Request& req);

// A POST must come from our own pages (or from a client that sends no browser headers).
bool same_origin(const httplib::Request& req, int port);

// 411 or 415 when a POST's body is framed or typed as no form of ours is; 0 otherwise.
int form_framing_refusal(const httplib::Request& req);

void add_safety_headers(httplib::Response& res);

// The HTML page for an error status.
std::string error_page(int status);

}  // namespace tallywick::web
