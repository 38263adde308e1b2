#include "tallywick/web/app.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "tallywick/console.h"
#include "tallywick/paths.h"
#include "tallywick/web/bounded_server.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/form_parse.h"
#include "tallywick/web/stream.h"
#include "tallywick/web/page.h"
#include "tallywick/web/render.h"

namespace tallywick::resources {
const std::map<std::string, std::string>& static_files();
}

namespace tallywick::web {
namespace {

constexpr std::size_t kMaxBody = 1048576;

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

std::string error_page(int status) {
  std::string title = std::to_string(status) + " " + status_text(status);
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><link rel=\"stylesheet\" href=\"/static/tallywick.css\"></head>\n<body class=\"error-page\">"
         "<main class=\"error-box\"><h1>" + title + "</h1><p>" + status_explanation(status) +
         "</p><p><a href=\"/\">Back to the dashboard</a></p></main></body></html>\n";
}

void add_safety_headers(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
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

std::string content_type_for(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 1;  // paths begin with '/'
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Matches a path against a route pattern; fills the request's path values.
bool match_pattern(const std::string& pattern, const std::string& path, PageRequest& out) {
  if (pattern == "/" || path == "/") return pattern == path;
  auto want = split_path(pattern);
  auto have = split_path(path);
  if (want.size() != have.size()) return false;
  PageRequest values;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    const std::string& h = have[i];
    if (w.size() > 2 && w.front() == '<' && w.back() == '>') {
      std::string spec = w.substr(1, w.size() - 2);
      if (spec.rfind("int:", 0) == 0) {
        if (!all_digits(h)) return false;
        std::size_t first = h.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : h.substr(first);
        if (digits.size() > 18) return false;  // beyond any id the server hands out
        values.path_int[spec.substr(4)] = std::stoll(digits);
      } else {
        if (h.empty()) return false;
        values.path_text[spec] = h;
      }
    } else if (w != h) {
      return false;
    }
  }
  out.path_int = std::move(values.path_int);
  out.path_text = std::move(values.path_text);
  return true;
}

class AppImpl : public App {
 public:
  explicit AppImpl(AppOptions options)
      : options_(std::move(options)), server_(options_.bounds, [](httplib::Response& res) {
          res.set_content(error_page(res.status), "text/html; charset=utf-8");
          add_safety_headers(res);
        }) {
    add_registered_routes(router_);
    if (options_.extra_routes) options_.extra_routes(router_);
    configure();
  }

  bool listen(int port) override {
    if (port == 0) {
      int chosen = server_.bind_any(HOST);
      if (chosen <= 0) return false;
      port_ = chosen;
    } else {
      if (!server_.bind(HOST, port)) return false;
      port_ = port;
    }
    return server_.listen_after_bind();
  }
  void stop() override { server_.stop(); }
  bool is_running() const override { return server_.is_running(); }

 private:
  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> methods;  // allowed on this path
  };

  void configure() {
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second process share our port.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.set_payload_max_length(kMaxBody);
    // Only announced in the Keep-Alive header; the server closes idle connections itself.
    server_.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                                            options_.bounds.idle_wait).count()));

    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The library answers a browser that offers "br" with brotli at its slowest setting:
      // a 5000-row page took 15 s instead of 2 s. Offer it gzip at most (cheap; this is loopback).
      // The request object is the server's own non-const one, so rewriting it here is sound.
      offer_gzip_at_most(const_cast<httplib::Request&>(req));
      auto handled = pre_route(req, res);
      // A body left unread here would be taken for the next request on the connection.
      bool has_body = req.has_header("Transfer-Encoding") ||
                      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
      if (handled == httplib::Server::HandlerResponse::Handled && has_body) BoundedServer::close_after_response();
      return handled;
    });
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& content_reader) {
      handle_post(req, res, content_reader);
    });
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
          if (res.body.empty()) res.set_content(error_page(res.status), "text/html; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }));
    server_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      report_failure(req, ep);
      res.status = 500;
      res.set_content(error_page(500), "text/html; charset=utf-8");
    });
    server_.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      add_safety_headers(res);
      if (req.path.rfind("/static/", 0) != 0) res.set_header("Cache-Control", "no-store");
    });
  }

  static void offer_gzip_at_most(httplib::Request& req) {
    if (!req.has_header("Accept-Encoding")) return;
    bool gzip = false;
    for (auto range = req.headers.equal_range("Accept-Encoding"); range.first != range.second; ++range.first)
      gzip = gzip || range.first->second.find("gzip") != std::string::npos;
    req.headers.erase("Accept-Encoding");
    if (gzip) req.headers.emplace("Accept-Encoding", "gzip");
  }

  static void report_failure(const httplib::Request& req, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::string line = "tallywick: internal error on " + req.method + " " + req.path + ": " + what;
    // A decoded path may hold %0A: one failure is always one line.
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    error_line(std::move(line));
  }

  // Every page needs the data directory: say what is wrong with which path
  // rather than answering with the blank error page.
  static std::optional<std::string> data_dir_problem(std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const paths::DataDirError& e) {
      return "Tallywick cannot use its data directory.\n\n" + e.explanation() +
             "\n\nFix or remove that path, then reload this page.\n";
    } catch (...) {
      return std::nullopt;
    }
  }

  // Host names are case-insensitive; the port must be ours exactly.
  bool host_allowed(const httplib::Request& req) const {
    std::string host = lower_ascii(req.get_header_value("Host"));
    std::string port = std::to_string(port_);
    return host == std::string(HOST) + ":" + port || host == "localhost:" + port;
  }

  // Another site may send the operator here (a link, a typed address), but may
  // not make the browser fetch from us in the background: an <img> or a
  // script's request would still run the page, read the server and write an
  // audit record. Clients that send no fetch metadata (command line) pass.
  static bool cross_site_allowed(const httplib::Request& req) {
    std::string site = lower_ascii(req.get_header_value("Sec-Fetch-Site"));
    if (site != "cross-site" && site != "same-site") return true;
    std::string mode = lower_ascii(req.get_header_value("Sec-Fetch-Mode"));
    std::string dest = lower_ascii(req.get_header_value("Sec-Fetch-Dest"));
    bool read = req.method == "GET" || req.method == "HEAD";
    return read && mode == "navigate" && (dest.empty() || dest == "document");
  }

  // A POST must come from our own pages (or from a client that sends no browser headers).
  bool same_origin(const httplib::Request& req) const {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site == "cross-site" || site == "same-site") return false;
    std::string port = std::to_string(port_);
    auto ours = [&](const std::string& origin) {
      return origin == "http://" + std::string(HOST) + ":" + port || origin == "http://localhost:" + port;
    };
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      // With Referrer-Policy no-referrer, browsers send "null" for our own forms.
      if (origin == "null") return site == "same-origin";
      return ours(origin);
    }
    if (req.has_header("Referer")) {
      std::string ref = req.get_header_value("Referer");
      auto slash = ref.find('/', ref.find("://") == std::string::npos ? 0 : ref.find("://") + 3);
      return ours(slash == std::string::npos ? ref : ref.substr(0, slash));
    }
    return true;
  }

  Match find(const std::string& path, const std::string& method, PageRequest& preq) const {
    Match m;
    if (path.rfind("/static/", 0) == 0) {
      m.methods = {"GET"};
      return m;
    }
    for (const auto& route : router_.routes()) {
      PageRequest values;
      if (!match_pattern(route.pattern, path, values)) continue;
      m.methods.push_back(route.method);
      bool wanted = route.method == method || (route.method == "GET" && method == "HEAD");
      if (wanted && !m.route) {
        m.route = &route;
        preq.path_int = std::move(values.path_int);
        preq.path_text = std::move(values.path_text);
      }
    }
    return m;
  }

  static std::string allow_header(const std::vector<std::string>& methods) {
    bool get = false, post = false;
    for (const auto& m : methods) {
      get = get || m == "GET";
      post = post || m == "POST";
    }
    std::string allow;
    if (get) allow += "GET, HEAD, ";
    if (post) allow += "POST, ";
    return allow + "OPTIONS";
  }

  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!host_allowed(req)) {
      res.status = 403;
      res.set_content("Forbidden: unexpected Host header.\n", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    if (!cross_site_allowed(req)) {
      res.status = 403;
      res.set_content("Forbidden: cross-site request refused.\n", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    PageRequest preq;
    Match m = find(req.path, req.method, preq);
    if (m.methods.empty()) {
      res.status = 404;
      return HR::Handled;
    }
    if (req.method == "OPTIONS") {
      res.status = 200;
      res.set_header("Allow", allow_header(m.methods));
      return HR::Handled;
    }
    if (req.path.rfind("/static/", 0) == 0 && (req.method == "GET" || req.method == "HEAD")) {
      serve_static(req.path.substr(8), res);
      return HR::Handled;
    }
    if (!m.route) {
      res.status = 405;
      res.set_header("Allow", allow_header(m.methods));
      return HR::Handled;
    }
    if (req.method == "POST") {
      if (!same_origin(req)) {
        res.status = 403;
        res.set_content("Forbidden: cross-site request refused.\n", "text/plain; charset=utf-8");
        return HR::Handled;
      }
      if (req.has_header("Transfer-Encoding")) {
        // Chunked bodies would slip past the size limit; browsers never send them for forms.
        res.status = 411;
        res.set_header("Connection", "close");
        BoundedServer::close_after_response();
        return HR::Handled;
      }
      // Forms come URL-encoded. Anything else (multipart, text/plain, JSON) is
      // refused before its body is read, so it can never pass as an empty form.
      if (req.has_header("Content-Type") &&
          media_type(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded") {
        res.status = 415;
        res.set_header("Connection", "close");
        BoundedServer::close_after_response();
        return HR::Handled;
      }
      return HR::Unhandled;  // the body is read by handle_post
    }
    fill_request(req, preq);
    run(*m.route, preq, req, res);
    return HR::Handled;
  }

  void handle_post(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    PageRequest preq;
    Match m = find(req.path, req.method, preq);
    if (!m.route) {
      res.status = 404;
      return;
    }
    // Without a length (and chunked bodies are refused before this) the body
    // is empty; reading it would wait for the client to close.
    std::string body;
    if (req.has_header("Content-Length")) {
      bool ok = reader([&](const char* data, std::size_t len) {
        body.append(data, len);
        return body.size() <= kMaxBody;
      });
      if (!ok || body.size() > kMaxBody) {
        // Too large, or the client stopped sending before the length it stated.
        res.status = (body.size() > kMaxBody || res.status == 413) ? 413 : 400;
        res.set_header("Connection", "close");
        BoundedServer::close_after_response();
        return;
      }
    }
    fill_request(req, preq);
    preq.form = parse_form(body);  // the media type was checked before the body was read
    run(*m.route, preq, req, res);
  }

  void fill_request(const httplib::Request& req, PageRequest& preq) const {
    preq.method = req.method;
    preq.path = req.path;
    preq.query = parse_query(req.target);
    preq.concurrency = options_.concurrency;
  }

  void run(const Route& route, const PageRequest& preq, const httplib::Request& req, httplib::Response& res) {
    auto render = [this](PageReply& reply) {
      if (reply.template_name.empty()) return;
      if (options_.on_render) options_.on_render(reply.template_name, reply.context);
      reply.body = render_page(reply.template_name, reply.context);
      reply.content_type = "text/html; charset=utf-8";
    };
    auto finish = [&res](PageReply& reply) {
      res.status = reply.status;
      if (!reply.location.empty()) {
        res.set_header("Location", reply.location);
        return;
      }
      if (!reply.attachment_name.empty())
        res.set_header("Content-Disposition", "attachment; filename=\"" + reply.attachment_name + "\"");
      if (!reply.body.empty() || reply.status < 400) res.set_content(reply.body, reply.content_type);
    };
    try {
      if (req.method == "GET" && !wants_csv(preq)) {  // a download is always sent whole
        // A streamed page goes out uncompressed: the compressor would hold back the progress lines.
        auto uncompressed = [&req] { const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding"); };
        run_streamable(route.handler, preq, res, render,
                       [&req](std::exception_ptr ep) { report_failure(req, ep); }, finish, uncompressed);
        return;
      }
      PageReply reply = route.handler(preq);
      render(reply);
      finish(reply);
    } catch (...) {
      report_failure(req, std::current_exception());
      res = httplib::Response();
      res.status = 500;
      if (auto problem = data_dir_problem(std::current_exception()))
        res.set_content(*problem, "text/plain; charset=utf-8");
      return;
    }
  }

  void serve_static(const std::string& name, httplib::Response& res) const {
    const auto& files = resources::static_files();
    auto it = files.find(name);
    if (it == files.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(it->second, content_type_for(name));
  }

  AppOptions options_;
  Router router_;
  BoundedServer server_;
  std::atomic<int> port_{0};
};

}  // namespace

std::unique_ptr<App> create_app(AppOptions options) { return std::make_unique<AppImpl>(std::move(options)); }

}  // namespace tallywick::web
