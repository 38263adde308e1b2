#include "tallywick/web/request_policy.h"

#include "tallywick/web/app.h"

namespace tallywick::web {
namespace {

const char* kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; form-action 'self'; object-src 'none'; base-uri 'none'";

std::string status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Error";
  }
}

std::string status_explanation(int status) {
  switch (status) {
    case 403: return "This request was refused.";
    case 404: return "There is nothing at this address.";
    case 405: return "This address does not accept that kind of request.";
    case 408: return "The request did not arrive in time.";
    case 411: return "Requests with a body must state its length.";
    case 413: return "The request is larger than the 1 MiB this application accepts.";
    case 414: return "The address is too long.";
    case 415: return "Forms are accepted URL-encoded only (application/x-www-form-urlencoded).";
    case 431: return "The request carries too many or too large header lines.";
    case 503: return "Too many connections are open to this application; try again in a moment.";
    default: return status >= 500 ? "Something went wrong while answering this request." : "The request could not be handled.";
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The media type of a Content-Type value: lower case, without parameters.
std::string media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  auto b = type.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return lower_ascii(type.substr(b, type.find_last_not_of(" \t") - b + 1));
}

bool our_origin(const std::string& origin, int port) {
  std::string p = std::to_string(port);
  std::string o = lower_ascii(origin);
  return o == "http://" + std::string(HOST) + ":" + p || o == "http://localhost:" + p;
}

bool top_level_navigation(const httplib::Request& req) {
  std::string mode = lower_ascii(req.get_header_value("Sec-Fetch-Mode"));
  std::string dest = lower_ascii(req.get_header_value("Sec-Fetch-Dest"));
  bool read = req.method == "GET" || req.method == "HEAD";
  return read && mode == "navigate" && (dest.empty() || dest == "document");
}

// The origin part of a Referer ("http://127.0.0.1:8765" of ".../repos?x").
std::string referer_origin(const std::string& ref) {
  auto scheme = ref.find("://");
  auto slash = ref.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? ref : ref.substr(0, slash);
}

bool speculative(const httplib::Request& req) {
  std::string purpose =
      lower_ascii(req.get_header_value("Sec-Purpose")) + " " + lower_ascii(req.get_header_value("Purpose"));
  return purpose.find("prefetch") != std::string::npos || purpose.find("prerender") != std::string::npos;
}

}  // namespace

bool host_allowed(const httplib::Request& req, int port) {
  std::string host = lower_ascii(req.get_header_value("Host"));
  std::string p = std::to_string(port);
  return host == std::string(HOST) + ":" + p || host == "localhost:" + p;
}

// A link or a typed address from another site is fine; an <img> or a
// script's request would still run the page, read the server and write an
// audit record. Clients that send no fetch metadata (command line) pass.
bool cross_site_allowed(const httplib::Request& req) {
  std::string site = lower_ascii(req.get_header_value("Sec-Fetch-Site"));
  if (site != "cross-site" && site != "same-site") return true;
  return top_level_navigation(req);
}

bool origin_allowed(const httplib::Request& req, int port) {
  if (!req.has_header("Origin")) return true;
  std::string origin = req.get_header_value("Origin");
  if (our_origin(origin, port)) return true;
  // With Referrer-Policy no-referrer, browsers send "null" for our own forms.
  if (origin == "null" && lower_ascii(req.get_header_value("Sec-Fetch-Site")) == "same-origin") return true;
  return top_level_navigation(req);
}

bool speculation_allowed(const httplib::Request& req, int port) {
  bool has_referer = req.has_header("Referer");
  bool our_referer = has_referer && our_origin(referer_origin(req.get_header_value("Referer")), port);
  if (speculative(req)) return our_referer;
  if (has_referer && !our_referer && !req.has_header("Origin")) {
    // An honest link from another site says so in its fetch metadata and may pass as a navigation.
    std::string site = lower_ascii(req.get_header_value("Sec-Fetch-Site"));
    return site == "cross-site" || site == "same-site";
  }
  return true;
}

bool asks_upgrade(const httplib::Request& req) {
  if (req.has_header("Upgrade") || req.has_header("Sec-WebSocket-Key")) return true;
  return lower_ascii(req.get_header_value("Connection")).find("upgrade") != std::string::npos;
}

bool same_origin(const httplib::Request& req, int port) {
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (site == "cross-site" || site == "same-site") return false;
  auto ours = [port](const std::string& origin) { return our_origin(origin, port); };
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    // With Referrer-Policy no-referrer, browsers send "null" for our own forms.
    if (origin == "null") return site == "same-origin";
    return ours(origin);
  }
  if (req.has_header("Referer")) return ours(referer_origin(req.get_header_value("Referer")));
  return true;
}

int form_framing_refusal(const httplib::Request& req) {
  // Chunked bodies would slip past the size limit; browsers never send them for forms.
  if (req.has_header("Transfer-Encoding")) return 411;
  // Forms come URL-encoded. Anything else (multipart, text/plain, JSON) is
  // refused before its body is read, so it can never pass as an empty form.
  if (req.has_header("Content-Type") &&
      media_type(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded")
    return 415;
  return 0;
}

void add_safety_headers(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
}

std::string error_page(int status) {
  std::string title = std::to_string(status) + " " + status_text(status);
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><link rel=\"stylesheet\" href=\"/static/tallywick.css\"></head>\n<body class=\"error-page\">"
         "<main class=\"error-box\"><h1>" + title + "</h1><p>" + status_explanation(status) +
         "</p><p><a href=\"/\">Back to the dashboard</a></p></main></body></html>\n";
}

}  // namespace tallywick::web
