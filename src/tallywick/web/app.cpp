#include "tallywick/web/app.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>

#include "tallywick/console.h"
#include "tallywick/paths.h"
#include "tallywick/secret_scrub.h"
#include "tallywick/web/bounded_server.h"
#include "tallywick/web/csv.h"
#include "tallywick/web/form_parse.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/page.h"
#include "tallywick/web/render.h"
#include "tallywick/web/request_policy.h"
#include "tallywick/web/routing.h"
#include "tallywick/web/static_files.h"
#include "tallywick/web/stream.h"

namespace tallywick::web {
namespace {

class AppImpl : public App {
 public:
  explicit AppImpl(AppOptions options)
      : options_(std::move(options)), server_(options_.bounds, [](httplib::Response& res) {
          res.set_content(error_page(res.status), "text/html; charset=utf-8");
          add_safety_headers(res);
        }) {
    set_heavy_view_limit(options_.heavy_views);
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
      if (!is_static_path(req.path)) res.set_header("Cache-Control", "no-store");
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

  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
    using HR = httplib::Server::HandlerResponse;
    if (!host_allowed(req, port_)) {
      res.status = 403;
      res.set_content("Forbidden: unexpected Host header.\n", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    if (asks_upgrade(req)) {
      res.status = 403;
      res.set_header("Connection", "close");
      res.set_content("Forbidden: this application has no WebSocket.\n", "text/plain; charset=utf-8");
      BoundedServer::close_after_response();
      return HR::Handled;
    }
    if (!cross_site_allowed(req) || !origin_allowed(req, port_) || !speculation_allowed(req, port_)) {
      res.status = 403;
      res.set_content("Forbidden: cross-site request refused.\n", "text/plain; charset=utf-8");
      return HR::Handled;
    }
    PageRequest preq;
    RouteMatch m = find_route(router_, req.path, req.method, preq);
    if (m.methods.empty()) {
      res.status = 404;
      return HR::Handled;
    }
    if (req.method == "OPTIONS") {
      res.status = 200;
      res.set_header("Allow", allow_header(m.methods));
      return HR::Handled;
    }
    if (is_static_path(req.path) && (req.method == "GET" || req.method == "HEAD")) {
      serve_static(req.path.substr(8), res);
      return HR::Handled;
    }
    if (!m.route) {
      res.status = 405;
      res.set_header("Allow", allow_header(m.methods));
      return HR::Handled;
    }
    if (req.method == "POST") {
      if (!same_origin(req, port_)) {
        res.status = 403;
        res.set_content("Forbidden: cross-site request refused.\n", "text/plain; charset=utf-8");
        return HR::Handled;
      }
      if (int refusal = form_framing_refusal(req)) {
        res.status = refusal;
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
    RouteMatch m = find_route(router_, req.path, req.method, preq);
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
        // Too large, or the client stopped sending before the length it stated:
        // its deadline passed (or it went away) before the body was whole.
        res.status = (body.size() > kMaxBody || res.status == 413) ? 413 : 408;
        res.set_header("Connection", "close");
        BoundedServer::close_after_response();
        return;
      }
    }
    fill_request(req, preq);
    preq.form = parse_form(body);  // the media type was checked before the body was read
    run(*m.route, preq, req, res);
  }

  // A download reads the server as a heavy view does, and may hold as much:
  // it waits its turn (leaving the queue when its client goes) and keeps it
  // until its last piece is written; the page's own turn is the same one.
  static PageHandler download_in_turn(const PageHandler& handler) {
    return [handler](const PageRequest& preq) {
      auto turn = std::make_shared<HeavyViewTurn>();
      HeavyViewTurn::Shared within;
      PageReply reply = handler(preq);
      if (reply.writer)
        reply.writer = [turn, writer = std::move(reply.writer)](const PageReply::PieceWriter& write) { writer(write); };
      return reply;
    };
  }

  // Nothing a page shows holds a key of the connection, in any spelling; only
  // the settings form's own access-key field shows the key it is about.
  static void scrub_context(json& ctx) {
    std::optional<json> own_access_key;
    if (ctx.is_object() && ctx.contains("creds") && ctx["creds"].is_object() && ctx["creds"].contains("access_key"))
      own_access_key = ctx["creds"]["access_key"];
    scrub_held_json(ctx);
    if (own_access_key && ctx.contains("creds") && ctx["creds"].is_object())
      ctx["creds"]["access_key"] = std::move(*own_access_key);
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
      scrub_context(reply.context);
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
      if (reply.writer) {
        res.set_chunked_content_provider(
            reply.content_type, [writer = std::move(reply.writer)](std::size_t, httplib::DataSink& sink) {
              try {
                writer([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
              } catch (...) {
                return false;  // the connection ends without its closing chunk
              }
              sink.done();
              return true;
            });
        return;
      }
      // A rendered page was cleaned through its context; a body of its own is cleaned here.
      if (reply.template_name.empty()) reply.body = scrub_held(std::move(reply.body));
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
      // A download is read whole before it is sent; a client that went away
      // stops its reading of the server, as a closed tab does.
      PageReply reply = req.method == "GET" ? run_watched(download_in_turn(route.handler), preq,
                                                          &BoundedServer::client_gone)
                                            : route.handler(preq);
      render(reply);
      finish(reply);
    } catch (const ViewCancelled&) {
      res = httplib::Response();
      res.status = 503;  // nobody is there to read it
      return;
    } catch (...) {
      report_failure(req, std::current_exception());
      res = httplib::Response();
      res.status = 500;
      if (auto problem = data_dir_problem(std::current_exception()))
        res.set_content(*problem, "text/plain; charset=utf-8");
      else if (auto cause = failure_cause(std::current_exception())) {
        std::string page = error_page(500);
        page.insert(page.find("</p>") + 4, "<p><bdi>" + escape_html(*cause) + "</bdi></p>");
        res.set_content(scrub_held(std::move(page)), "text/html; charset=utf-8");
      }
      return;
    }
  }

  AppOptions options_;
  Router router_;
  BoundedServer server_;
  std::atomic<int> port_{0};
};

}  // namespace

std::unique_ptr<App> create_app(AppOptions options) { return std::make_unique<AppImpl>(std::move(options)); }

}  // namespace tallywick::web
