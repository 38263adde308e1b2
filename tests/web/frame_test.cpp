// The web frame: route matching, methods, body limits, request safety, headers,
// failures and the dashboard, all through real HTTP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "support/app_harness.h"
#include "tallywick/sc/creds.h"
#include "tallywick/web/render.h"

using namespace tallywick;
using namespace tallywick::web;
using namespace tallywick::sc;
using twtest::AppHarness;
using json = nlohmann::json;

namespace {

// Routes that echo what the frame handed over.
struct Probe {
  // Handlers run on server threads while the test thread reads this, so it is atomic. Only the
  // form handler raises it, which makes it the proof of whether a POST got through.
  std::atomic<int> posts{0};
  // The form route captures this probe by pointer, so the probe has to outlive the server that
  // holds the routes.
  void add(web::Router& r) {
    // The id comes back as a number, so a path such as /t/007 is echoed as id=7. The at() lookup
    // throws if the router did not fill the parameter in.
    r.add("GET", "/t/<int:id>", [](const web::PageRequest& q) {
      return web::PageReply::text(200, "id=" + std::to_string(q.path_int.at("id")));
    });
    r.add("GET", "/t/<int:id>/ip/<ip>", [](const web::PageRequest& q) {
      return web::PageReply::text(200, "ip=" + q.path_text.at("ip"));
    });
    // Fields are echoed as a list of pairs instead of an object. An object would merge repeated
    // names and lose the order they were sent in.
    r.add("POST", "/t/form", [this](const web::PageRequest& q) {
      ++posts;
      json j = json::array();
      for (auto& [k, v] : q.form) j.push_back({k, v});
      return web::PageReply::text(200, j.dump());
    });
    r.add("GET", "/t/query", [](const web::PageRequest& q) {
      json j = json::array();
      for (auto& [k, v] : q.query) j.push_back({k, v});
      return web::PageReply::text(200, j.dump());
    });
    // The return type is written out because a body that only throws would be deduced as returning
    // void. The message is the marker that the failure test searches for in the answer.
    r.add("GET", "/t/boom", [](const web::PageRequest&) -> web::PageReply {
      throw std::runtime_error("secret internal detail");
    });
    r.add("GET", "/t/redirect", [](const web::PageRequest&) {
      return web::PageReply::redirect("/settings");
    });
  }
};

// Sends the bytes exactly as given, for requests that the HTTP client would not build itself, and
// returns everything received as one string, status line first. A failed connection gives an empty
// string, which then fails the caller's comparison.
std::string raw_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Each recv waits at most five seconds. The loop ends when the server closes the connection or
  // when this timeout makes recv return -1, so a connection left open delays the test but does not
  // hang it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Checks one answer against the headers that pages, files, redirects and errors share; the label
// says which answer failed. The ASSERT leaves only this helper, so a caller that reads the result
// afterwards still needs a check of its own.
void expect_safety_headers(const httplib::Result& r, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << what;
  std::string csp = r->get_header_value("Content-Security-Policy");
  // Each directive is looked for on its own, so the policy may hold others and list them in any
  // order.
  for (const char* part : {"default-src 'self'", "frame-ancestors 'none'", "form-action 'self'", "object-src 'none'"})
    EXPECT_NE(csp.find(part), std::string::npos) << what << ": " << part;
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << what;
  // The HTTP library can put an uncaught exception's text into this header, which would show
  // internal detail to the client.
  EXPECT_FALSE(r->has_header("EXCEPTION_WHAT")) << what;
  // Searching backwards from position 0 is a starts-with test: it can only match at the very
  // beginning of the name.
  for (const auto& [k, v] : r->headers) EXPECT_EQ(k.rfind("Access-Control-", 0), std::string::npos) << what;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so the POST count starts at zero. The member
// order matters: the home directory and the probe exist before the server starts and, as members
// are destroyed in reverse, are still there when it is torn down.
class Frame : public ::testing::Test {
 protected:
  twtest::TempHome home;
  Probe probe;
  AppHarness app{[this](web::Router& r) { probe.add(r); }};
};

// Integer parameters take digits only: a sign, letters or a trailing slash make the route not
// match, which is a 404 and not a 400. Text parameters arrive percent-decoded, so fe80%3A%3A1
// reaches the handler as fe80::1.
TEST_F(Frame, PathParametersMatchExactly) {
  struct Case {
    std::string path;
    int status;
    // Left empty for the 404 cases, where the body is not compared.
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/t/7", 200, "id=7"},
      {"/t/007", 200, "id=7"},
      {"/t/abc", 404, ""},
      {"/t/-1", 404, ""},
      {"/t/+1", 404, ""},
      {"/t/7/", 404, ""},
      {"/t/3/ip/10.0.0.1", 200, "ip=10.0.0.1"},
      {"/t/3/ip/fe80%3A%3A1", 200, "ip=fe80::1"},
      {"/t/3/ip/a%20b%26c", 200, "ip=a b&c"},
      {"/t/3/ip/10.0.0.1/", 404, ""},
      {"/t/3/ip/10%2F8", 404, ""},  // an encoded slash is decoded before matching
      {"/settings/", 404, ""},
      {"/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = app.get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
}

// A path that exists under another method is answered 405 with the list of allowed methods, unlike
// an unknown path, which is a 404. Registering GET brings HEAD and OPTIONS with it; registering
// POST brings only OPTIONS.
TEST_F(Frame, MethodsHeadOptionsAnd405) {
  auto cli = app.client();
  // HEAD has no route of its own in the probe or here: it has to give the status of the GET page
  // with an empty body.
  auto head = cli.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  auto options = cli.Options("/");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->get_header_value("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(cli.Options("/t/form")->get_header_value("Allow"), "POST, OPTIONS");

  auto post = cli.Post("/", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(cli.Put("/", "x", "text/plain")->status, 405);
  // This path is registered for POST alone, so even a plain GET is a wrong method and not an
  // unknown page.
  EXPECT_EQ(cli.Get("/t/form")->status, 405);
  EXPECT_EQ(cli.Delete("/t/7")->status, 405);
}

TEST_F(Frame, FormsUpToTheLimitKeepRepeatedFieldsInOrder) {
  httplib::Params form;
  form.emplace("confirm", "DELETE");
  std::string body = "confirm=DELETE";
  // The numbers take 288,890 digits and the "&ids=" parts 300,000 bytes; with the first field the
  // body is 588,904 bytes.
  for (int i = 0; i < 60000; ++i) body += "&ids=" + std::to_string(i);  // ~ 600 KB, far above the library's 8 KiB
  auto r = app.client().Post("/t/form", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json got = json::parse(r->body);
  // One confirm field plus 60,000 ids. The confirm field takes index 0, so id 59999 sits at index
  // 60000.
  ASSERT_EQ(got.size(), 60001u);
  EXPECT_EQ(got[0], json::array({"confirm", "DELETE"}));
  EXPECT_EQ(got[1], json::array({"ids", "0"}));
  EXPECT_EQ(got[60000], json::array({"ids", "59999"}));

  // The two b values must stay apart with a between them. In the last one %20 becomes a space and
  // %2B a literal plus.
  auto q = app.get("/t/query?b=2&a=1&b=x%20y%2Bz");
  EXPECT_EQ(json::parse(q->body), json::parse(R"([["b","2"],["a","1"],["b","x y+z"]])"));

  // In a form body a bare plus means a space and %21 is an exclamation mark. A field with nothing
  // after the equals sign and one without any equals sign both arrive with an empty value.
  auto plus = app.client().Post("/t/form", "note=a+b%21&empty=&bare", "application/x-www-form-urlencoded");
  EXPECT_EQ(json::parse(plus->body), json::parse(R"([["note","a b!"],["empty",""],["bare",""]])"));
}

// Two refusals that must come before the handler: a body above the limit (413) and one that does
// not state its length (411).
TEST_F(Frame, OversizedAndChunkedBodiesNeverReachTheHandler) {
  // With the "x=" in front the body is 2,097,154 bytes. The form test above gets 588,904 bytes
  // through, so the limit has to lie between the two.
  std::string big(2 * 1024 * 1024, 'a');
  auto r = app.client().Post("/t/form", "x=" + big, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  expect_safety_headers(r, "413");

  // The raw request must name the server's own address and port, since a foreign Host is answered
  // with 403 instead.
  std::string host = "127.0.0.1:" + std::to_string(app.port());
  // The chunk is well formed: size 5, the five bytes x=abc, then the closing zero chunk. The
  // refusal is therefore about the missing Content-Length and not about broken syntax. Connection:
  // close lets raw_request finish at once instead of waiting for its timeout.
  std::string chunked = "POST /t/form HTTP/1.1\r\nHost: " + host +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n5\r\nx=abc\r\n0\r\n\r\n";
  std::string answer = raw_request(app.port(), chunked);
  EXPECT_EQ(answer.rfind("HTTP/1.1 411", 0), 0u) << answer.substr(0, 80);
  // Covers both requests above: neither may have raised the count.
  EXPECT_EQ(probe.posts.load(), 0);
}

// The Host header has to match in both name and port. The cases are a foreign name, a foreign name
// with the right port, and the right address with the wrong port.
TEST_F(Frame, ForeignHostIsRefusedBeforeRouting) {
  for (const std::string& host :
       std::vector<std::string>{"evil.example", "evil.example:" + std::to_string(app.port()), "127.0.0.1:1"}) {
    // A Host header given here is sent in place of the one the client would fill in, although the
    // connection still goes to the loopback server.
    auto r = app.client().Get("/", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << host;
    expect_safety_headers(r, "403 host");
  }
  auto ok = app.client().Get("/", {{"Host", "localhost:" + std::to_string(app.port())}});
  EXPECT_EQ(ok->status, 200);
}

// The decision rests on Origin, Referer and Sec-Fetch-Site together. A null Origin passes only
// when the fetch metadata says same-origin, while our own Origin does not rescue a request marked
// same-site.
TEST_F(Frame, CrossSitePostsAreRefused) {
  std::string own = app.origin();
  struct Case {
    httplib::Headers headers;
    int status;
  };
  // The case with our origin followed by .evil.example begins with the right text, so it would get
  // through a comparison that looks only at the start.
  const std::vector<Case> cases = {
      {{}, 200},  // command-line clients send none of these
      {{{"Origin", own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(app.port())}}, 200},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 200},  // our own form under no-referrer
      {{{"Referer", own + "/scan-results"}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", own + ".evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", own}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Referer", "http://evil.example/page"}}, 403},
  };
  // Counts the accepted cases, five in the table. Comparing it with the probe afterwards shows
  // that each accepted post ran the handler once and no refused one did.
  int expected_posts = 0;
  for (const auto& c : cases) {
    auto r = app.client().Post("/t/form", c.headers, "confirm=DELETE", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    // The first header labels a failure. The empty case needs its own text because begin() of an
    // empty container must not be dereferenced.
    EXPECT_EQ(r->status, c.status) << (c.headers.empty() ? "no headers" : c.headers.begin()->second);
    if (c.status == 200) ++expected_posts;
  }
  EXPECT_EQ(probe.posts.load(), expected_posts);
}

// A WebSocket handshake or a script's request from another local port carries
// its Origin and no fetch metadata: only a top-level navigation may pass.
TEST_F(Frame, ForeignOriginsAndUpgradesAreRefusedForEveryMethod) {
  std::string own = app.origin();
  // Same host but the next port, which makes it a different origin. Nothing has to listen there,
  // as the value is only sent as text in a header.
  std::string other = "http://127.0.0.1:" + std::to_string(app.port() + 1);
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
  };
  // A foreign Origin passes only as a GET navigation to a whole document; the same headers with an
  // iframe as destination, or on a POST, are refused. The h2c case has no Origin at all, so there
  // the Upgrade alone has to be enough for the 403.
  const std::vector<Case> cases = {
      {"GET", {{"Origin", own}}, 200},
      {"GET", {{"Origin", other}}, 403},
      {"HEAD", {{"Origin", other}}, 403},
      {"GET", {{"Origin", "null"}}, 403},
      {"GET", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Mode", "cors"}}, 403},
      {"GET", {{"Origin", other}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 200},
      {"GET", {{"Origin", other}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"OPTIONS", {{"Origin", other}}, 403},
      {"POST", {{"Origin", other}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 403},
      // Chromium's handshake: no fetch metadata, another port's Origin.
      {"GET", {{"Origin", other}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 403},
      // Refused even from our own origin: the program has no WebSocket.
      {"GET", {{"Origin", own}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
               {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, 403},
      {"GET", {{"Upgrade", "h2c"}, {"Connection", "Upgrade, HTTP2-Settings"}}, 403},
  };
  int posts = probe.posts.load();
  for (const auto& c : cases) {
    // Several cases share a method and an origin, so the number of headers is added to tell them
    // apart in a failure message.
    std::string what = c.method + " " + c.headers.begin()->second + " (" + std::to_string(c.headers.size()) + ")";
    // Whatever is not GET, HEAD or OPTIONS is sent as a POST to the form route. A case with a
    // further method needs a branch of its own here.
    httplib::Result r = c.method == "GET"    ? app.client().Get("/t/7", c.headers)
                        : c.method == "HEAD" ? app.client().Head("/t/7", c.headers)
                        : c.method == "OPTIONS"
                            ? app.client().Options("/t/7", c.headers)
                            : app.client().Post("/t/form", c.headers, "confirm=DELETE",
                                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(r->body, "id=7") << what;
    }
  }
  // The one POST case is refused, so the count must be what it was before the loop.
  EXPECT_EQ(probe.posts.load(), posts);
}

// One answer of each kind is checked, because pages, static files, missing files, unknown paths,
// wrong methods and redirects could each be produced in a different place and miss the headers
// there.
TEST_F(Frame, EveryAnswerCarriesSafetyHeaders) {
  expect_safety_headers(app.get("/"), "page");
  EXPECT_EQ(app.get("/")->get_header_value("Cache-Control"), "no-store");
  auto css = app.get("/static/tallywick.css");
  ASSERT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(css->body.find(":root"), std::string::npos);
  expect_safety_headers(css, "static");
  expect_safety_headers(app.get("/static/nothing.css"), "static 404");
  EXPECT_EQ(app.get("/static/nothing.css")->status, 404);
  expect_safety_headers(app.get("/nowhere"), "404");
  expect_safety_headers(app.client().Post("/", "", "text/plain"), "405");
  // The redirect is looked at itself and not followed, so its own status, target and headers are
  // what is compared.
  auto redirect = app.get("/t/redirect");
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->get_header_value("Location"), "/settings");
  expect_safety_headers(redirect, "302");
}

// The exception text must reach the client neither in the body nor in any header value, whatever
// the header's name. The last request shows that the same server still answers afterwards.
TEST_F(Frame, UncaughtFailureGives500WithoutDetailAndServerGoesOn) {
  auto r = app.get("/t/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("secret internal detail"), std::string::npos);
  for (const auto& [k, v] : r->headers) EXPECT_EQ(v.find("secret internal detail"), std::string::npos) << k;
  expect_safety_headers(r, "500");
  EXPECT_EQ(app.get("/t/7")->status, 200);
}

// The fixture's server already holds the port. On Linux, SO_REUSEPORT set on both sockets would
// let a second listener bind too and share out the connections, so listen has to report failure
// here.
TEST_F(Frame, SecondServerCannotShareThePort) {
  auto other = web::create_app();
  EXPECT_FALSE(other->listen(app.port()));
}

TEST_F(Frame, EachRequestGetsItsOwnThread) {
  // Requests that wait for a later request: a fixed pool smaller than the
  // number of waiting keep-alive connections would never serve the release.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // The handlers use the mutex, the condition variable and the flag by reference. All three are
  // declared before the server so that they outlive it.
  AppHarness gated([&](web::Router& r) {
    r.add("GET", "/wait", [&](const web::PageRequest&) {
      std::unique_lock<std::mutex> lk(m);
      // The predicate covers spurious wake-ups and a request that arrives after the release. The
      // time limit turns a server that cannot serve the release into a "timed out" body instead of
      // a test that hangs. The lock is held again when the flag is read for the answer.
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return released; });
      return web::PageReply::text(200, released ? "released" : "timed out");
    });
    r.add("GET", "/release", [&](const web::PageRequest&) {
      std::lock_guard<std::mutex> lk(m);
      released = true;
      cv.notify_all();
      return web::PageReply::text(200, "ok");
    });
  });
  std::vector<std::future<std::string>> waiting;
  // Twelve requests wait at once. The async policy starts each one straight away; a deferred one
  // would run only at get(), after the release, and prove nothing.
  for (int i = 0; i < 12; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return gated.get("/wait")->body; }));
  // Gives the waiting requests time to reach their handler. One that comes later still passes,
  // since the flag stays true.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gated.get("/release")->body, "ok");
  for (auto& w : waiting) EXPECT_EQ(w.get(), "released");
}

// Renders each template with an empty object, so a syntax error, or a value that must be present,
// shows up here as an exception. base.html is left out.
TEST_F(Frame, EveryTemplateIsValid) {
  auto names = web::template_names();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    if (name == "base.html") continue;
    EXPECT_NO_THROW(web::render_page(name, json::object())) << name;
  }
}

// Walks through three states: nothing stored, settings without the secret key, and complete
// settings. The context has to be fetched again after each request, as it belongs to the latest
// rendering of the template.
TEST_F(Frame, DashboardTellsWhetherSettingsAreComplete) {
  auto r = app.get("/");
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  json ctx = app.last_context("index.html");
  EXPECT_EQ(ctx["connected"], false);
  EXPECT_TRUE(ctx["creds"].is_null());
  EXPECT_NE(r->body.find("/settings"), std::string::npos);
  EXPECT_NE(r->body.find("Quorvant Tallywick"), std::string::npos);

  // The empty third value is the secret key: with it missing the settings are shown but do not
  // count as connected. The markup in the last value is there for the escaping checks below.
  creds::save(ScCreds{"https://sc.example", "AK-visible", "", true, "<script>alert(1)</script>"});
  r = app.get("/");
  ctx = app.last_context("index.html");
  EXPECT_EQ(ctx["connected"], false);
  EXPECT_EQ(ctx["creds"]["url"], "https://sc.example");
  EXPECT_EQ(ctx["creds"]["secret_key_set"], false);

  creds::save(ScCreds{"https://sc.example", "AK-visible", "SK-never-shown", true, "<script>alert(1)</script>"});
  r = app.get("/");
  ctx = app.last_context("index.html");
  EXPECT_EQ(ctx["connected"], true);
  // The template is given only the flag that a key is set, not the key itself, so the page has
  // nothing to leak.
  EXPECT_FALSE(ctx["creds"].contains("secret_key"));
  EXPECT_EQ(r->body.find("SK-never-shown"), std::string::npos);
  // The raw tag must be absent and its escaped form present. Either check alone would miss a page
  // that dropped the value or printed it twice.
  EXPECT_EQ(r->body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(r->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}
