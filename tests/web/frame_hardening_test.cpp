// The frame against odd and hostile requests: forms by media type, bodies
// without a length, Host letter case, oversized heads, Range, cross-site
// fetches, slow and surplus connections, deep page values, bidirectional
// text and error lines. All through real HTTP on loopback; after each case the
// server must still answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <iostream>
#include <map>
#include <regex>

#include "resources/resources.h"
#include "support/app_harness.h"
#include "support/sc_standin.h"
#include "tallywick/progress.h"
#include "tallywick/sc/creds.h"
#include "tallywick/web/heavy_views.h"
#include "tallywick/web/render.h"
#include "tallywick/web/stream.h"

using namespace tallywick;
using namespace tallywick::web;
using namespace tallywick::sc;
using twtest::AppHarness;
using json = nlohmann::json;

namespace {

struct Probe {
  std::atomic<int> posts{0};
  std::atomic<int> reads{0};
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  void add(web::Router& r) {
    r.add("GET", "/t/hold", [this](const web::PageRequest&) {  // a page busy until released
      ++holding;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --holding;
      return web::PageReply::text(200, "held");
    });
    r.add("GET", "/t/read", [this](const web::PageRequest&) {
      ++reads;
      return web::PageReply::text(200, "read");
    });
    r.add("POST", "/t/form", [this](const web::PageRequest& q) {
      ++posts;
      json j = json::array();
      for (auto& [k, v] : q.form) j.push_back({k, v});
      return web::PageReply::text(200, j.dump());
    });
    r.add("GET", "/t/boom/<what>", [](const web::PageRequest& q) -> web::PageReply {
      throw std::runtime_error("failed on " + q.path_text.at("what"));
    });
    r.add("GET", "/t/deep/<int:levels>", [](const web::PageRequest& q) {
      auto n = static_cast<std::size_t>(q.path_int.at("levels"));
      json deep = json::parse(std::string(n, '[') + std::string(n, ']'));
      return web::PageReply::page("index.html", json{{"connected", true}, {"creds", {{"url", std::move(deep)}}}});
    });
  }
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Reads one answer: the head, then Content-Length bytes (or up to the close).
RawReply read_reply(int fd) {
  RawReply r;
  std::string in;
  char buf[16384];
  std::size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = in.substr(0, head_end);
  r.body = in.substr(head_end + 4);
  if (head.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(head.substr(9, 3));
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    at = next;
  }
  if (r.headers.count("content-length")) {
    std::size_t want = std::stoul(r.headers["content-length"]);
    while (r.body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

RawReply exchange(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, request);
  RawReply r = read_reply(fd);
  ::close(fd);
  return r;
}

// The application with chosen bounds and no render hook (the hook copies
// every context, which a test of deep values must not do).
class Served {
 public:
  explicit Served(web::AppOptions options) : port_(twtest::free_port()) {
    app_ = web::create_app(std::move(options));
    thread_ = std::thread([this] { app_->listen(port_); });
    twtest::wait_for_port(port_);
    twtest::wait_until_running(*app_);
  }
  ~Served() {
    app_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Result get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    return c.Get(path);
  }

 private:
  int port_;
  std::unique_ptr<web::App> app_;
  std::thread thread_;
};

const char* const kBlockElements[] = {"td", "th", "dd", "dt", "li", "div", "p", "h1", "h2", "h3", "summary", "pre"};

// Whether text[start, end) is isolated from its surroundings for the bidi
// algorithm: the whole content of a <bdi>, of an element with dir="auto", or
// of a block of its own.
bool isolated(const std::string& text, std::size_t start, std::size_t end) {
  static const std::regex open_tag(R"(<([a-z0-9]+)([^<>]*)>$)");
  std::smatch m;
  std::string before = text.substr(0, start);
  if (!std::regex_search(before, m, open_tag)) return false;
  std::string name = m[1];
  if (text.compare(end, name.size() + 3, "</" + name + ">") != 0) return false;
  if (name == "bdi" || m[2].str().find("dir=\"auto\"") != std::string::npos) return true;
  for (const char* block : kBlockElements)
    if (name == block) return true;
  return false;
}

// Twenty of the operator's page loads, a moment apart, while a flood stands:
// how many were served, each one's time and status.
struct OperatorLoads {
  int served_ok = 0;
  std::string times;
  std::string statuses;
};

OperatorLoads operator_loads(const Served& served) {
  OperatorLoads out;
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = served.get("/t/read");
    out.times += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0).count()) + " ";
    if (r && r->status == 200) ++out.served_ok;
    out.statuses += (r ? std::to_string(r->status) : httplib::to_string(r.error())) + " ";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

}  // namespace

class FrameHardening : public ::testing::Test {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(app.port()); }
  void expect_still_serving(const std::string& after) {
    auto r = app.get("/t/read");
    ASSERT_TRUE(r) << after;
    EXPECT_EQ(r->status, 200) << after;
  }

  twtest::TempHome home;
  Probe probe;
  AppHarness app{[this](web::Router& r) { probe.add(r); }};
};

TEST_F(FrameHardening, FormsAreKnownByTheirMediaTypeInAnyLetterCase) {
  struct Case {
    std::string type;
    int status;
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", 200},
      {"Application/X-WWW-Form-URLEncoded", 200},
      {"application/x-www-form-urlencoded; charset=UTF-8", 200},
      {" APPLICATION/X-WWW-FORM-URLENCODED ;Charset=utf-8", 200},
      {"multipart/form-data; boundary=XyZ", 415},
      {"Multipart/Form-Data; boundary=XyZ", 415},
      {"text/plain", 415},
      {"application/json", 415},
  };
  const std::string form = "confirm=DELETE&note=a+b";
  const std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"confirm\"\r\n\r\nDELETE\r\n--XyZ--\r\n";
  int expected_posts = 0;
  for (const auto& c : cases) {
    bool is_multipart = c.type.find("orm-data") != std::string::npos;
    auto r = app.client().Post("/t/form", is_multipart ? multipart : form, c.type.c_str());
    ASSERT_TRUE(r) << c.type;
    EXPECT_EQ(r->status, c.status) << c.type;
    if (c.status == 200) {
      ++expected_posts;
      EXPECT_EQ(json::parse(r->body), json::parse(R"([["confirm","DELETE"],["note","a b"]])")) << c.type;
    }
    expect_still_serving(c.type);
  }
  EXPECT_EQ(probe.posts.load(), expected_posts);

  // A settings post in mixed case is read as the form it is, not as empty settings.
  auto r = app.client().Post("/settings/sc", "url=https%3A%2F%2Fsc.invalid&access_key=AK-fake&note=rack",
                             "Application/X-WWW-Form-URLEncoded; Charset=UTF-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Incomplete settings are not stored: the page shows what it read.
  json shown = app.last_context("settings.html")["creds"];
  EXPECT_EQ(shown["url"], "https://sc.invalid");
  EXPECT_EQ(shown["access_key"], "AK-fake");
  EXPECT_EQ(shown["note"], "rack");
  EXPECT_EQ(app.last_context("settings.html")["missing"], json::array({"Secret key"}));
}

TEST_F(FrameHardening, PostWithoutLengthHasAnEmptyBody) {
  // Kept alive on purpose: the answer must come without the client closing.
  for (const std::string& type : {std::string("Content-Type: application/x-www-form-urlencoded\r\n"), std::string()}) {
    int fd = connect_to(app.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /t/form HTTP/1.1\r\nHost: " + host() + "\r\n" + type + "\r\n");
    RawReply r = read_reply(fd);
    EXPECT_EQ(r.status, 200) << type;
    EXPECT_EQ(r.body, "[]") << type;
    // The connection goes on serving.
    send_all(fd, "GET /t/read HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(read_reply(fd).body, "read");
    ::close(fd);
  }
}

TEST_F(FrameHardening, SettingsAreTrimmedOfUnicodeBlanks) {
  const std::string nbsp = "\u00a0", ideographic = "\u3000", em = "\u2003", narrow = "\u202f";
  twtest::ScStandin sc(twtest::ScFixture::probe({{"version", "6.2.1"}}, {{"username", "sc.operator"}}));
  auto r = app.post_form("/settings/sc", {{"url", nbsp + sc.url() + ideographic},
                                          {"access_key", em + twtest::kSimAccessKey + nbsp},
                                          {"secret_key", narrow + twtest::kSimSecretKey + "\t" + nbsp},
                                          {"verify_tls", "on"},
                                          {"note", nbsp + " rack " + nbsp + "2" + ideographic}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json ctx = app.last_context("settings.html");
  EXPECT_TRUE(ctx.contains("success")) << ctx.dump();
  auto stored = creds::load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->url, sc.url());
  EXPECT_EQ(stored->access_key, twtest::kSimAccessKey);
  EXPECT_EQ(stored->secret_key, twtest::kSimSecretKey);
  EXPECT_EQ(stored->note, "rack " + nbsp + "2");  // blanks inside stay
}

TEST_F(FrameHardening, HostNameIsComparedInAnyLetterCase) {
  std::string port = std::to_string(app.port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"LOCALHOST:" + port, 200}, {"LocalHost:" + port, 200}, {"127.0.0.1:" + port, 200},
      {"LOCALHOST:1", 403},       {"LOCALHOST", 403},         {"LOCALHOST.EVIL.EXAMPLE:" + port, 403},
      {"EVIL.EXAMPLE:" + port, 403},
  };
  for (const auto& c : cases) {
    auto r = app.client().Get("/t/read", {{"Host", c.host}});
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
  }
}

TEST_F(FrameHardening, RequestHeadsAreBounded) {
  auto request_with = [&](int lines, std::size_t line_size) {
    std::string req = "GET /t/read HTTP/1.1\r\nHost: " + host() + "\r\n";
    for (int i = 0; i < lines; ++i) req += "X-Filler-" + std::to_string(i) + ": " + std::string(line_size, 'a') + "\r\n";
    return req + "Connection: close\r\n\r\n";
  };
  struct Case {
    const char* what;
    int lines;
    std::size_t line_size;
    int status;
  };
  const std::vector<Case> cases = {
      {"98 short lines (100 with Host and Connection)", 98, 10, 200},
      {"101 short lines", 101, 10, 431},
      {"60 KiB in 10 lines", 10, 6000, 200},
      {"70 KiB in 10 lines", 10, 7000, 431},
      {"2 MB in 2000 lines", 2000, 1000, 431},
  };
  int reads = probe.reads.load();
  for (const auto& c : cases) {
    RawReply r = exchange(app.port(), request_with(c.lines, c.line_size));
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 200) ++reads;
    expect_still_serving(c.what);
    ++reads;
  }
  EXPECT_EQ(probe.reads.load(), reads);
}

TEST_F(FrameHardening, RangeIsIgnored) {
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 1000; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  std::string css = app.get("/static/tallywick.css")->body;
  ASSERT_GT(css.size(), 1000u);
  for (const std::string& range : {ranges, std::string("bytes=0-10"), std::string("bytes=nonsense")}) {
    auto r = app.get("/static/tallywick.css", {{"Range", range}});
    ASSERT_TRUE(r) << range.substr(0, 20);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(r->body, css);
    auto page = app.get("/", {{"Range", range}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("</html>"), std::string::npos);
  }
}

TEST_F(FrameHardening, CrossSiteFetchesAreRefusedButNavigationsPass) {
  struct Case {
    const char* what;
    std::string method;
    httplib::Headers headers;
    int status;
  };
  auto fetch = [](const char* site, const char* mode, const char* dest) {
    return httplib::Headers{{"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}};
  };
  const std::vector<Case> cases = {
      {"<img> on another site", "GET", fetch("cross-site", "no-cors", "image"), 403},
      {"script fetch from another site", "GET", fetch("cross-site", "cors", "empty"), 403},
      {"another local port (same site)", "GET", fetch("same-site", "no-cors", "script"), 403},
      {"<iframe> on another site", "GET", fetch("cross-site", "navigate", "iframe"), 403},
      {"letter case does not matter", "GET", fetch("Cross-Site", "No-Cors", "Image"), 403},
      {"link followed from another site", "GET", fetch("cross-site", "navigate", "document"), 200},
      {"HEAD navigation", "HEAD", fetch("cross-site", "navigate", "document"), 200},
      {"navigation without Dest", "GET", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {"typed address", "GET", fetch("none", "navigate", "document"), 200},
      {"our own page's fetch", "GET", fetch("same-origin", "no-cors", "style"), 200},
      {"command-line client", "GET", {}, 200},
  };
  int reads = probe.reads.load();
  for (const auto& c : cases) {
    auto cli = app.client();
    auto r = c.method == "HEAD" ? cli.Head("/t/read", c.headers) : cli.Get("/t/read", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 200) ++reads;
  }
  EXPECT_EQ(probe.reads.load(), reads) << "a refused request never reaches its handler";
  EXPECT_EQ(app.get("/static/tallywick.css", fetch("cross-site", "no-cors", "style"))->status, 403);
  EXPECT_EQ(app.get("/static/tallywick.css", fetch("same-origin", "no-cors", "style"))->status, 200);
}

// A page on another site may ask the browser to prefetch or prerender our
// pages (speculation rules): that would read the server and write records
// while the operator looks elsewhere. Our own pages never ask for one.
TEST_F(FrameHardening, PrefetchesAndForeignReferersAreRefused) {
  const std::string ours = "http://127.0.0.1:" + std::to_string(app.port());
  const std::string foreign = "http://127.0.0.1:" + std::to_string(app.port() + 1) + "/spec.html";
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"speculation-rules prefetch from another port",
       {{"Sec-Purpose", "prefetch"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}, {"Referer", foreign}},
       403},
      {"prerender without a Referer", {{"Sec-Purpose", "prefetch;prerender"}, {"Sec-Fetch-Site", "none"}}, 403},
      {"prefetch through a proxy, as a cross-site navigation",
       {{"Sec-Purpose", "prefetch;anonymous-client-ip"}, {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}, {"Referer", foreign}},
       403},
      {"older Purpose header, letter case aside", {{"Purpose", "Prefetch"}, {"Referer", foreign}}, 403},
      {"another site's Referer without Origin, claiming no site",
       {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Referer", foreign}},
       403},
      {"another site's Referer without any fetch metadata", {{"Referer", foreign}}, 403},
      {"a prefetch our own page asked for", {{"Sec-Purpose", "prefetch"}, {"Referer", ours + "/repos"}}, 200},
      {"a link followed from another site",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"},
        {"Referer", foreign}},
       200},
      {"our own Referer", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", ours + "/"}}, 200},
      {"a typed address", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
  };
  int reads = probe.reads.load();
  for (const auto& c : cases) {
    auto r = app.get("/t/read", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (c.status == 200) ++reads;
  }
  EXPECT_EQ(probe.reads.load(), reads) << "a refused request never reaches its handler";
}

TEST_F(FrameHardening, DeepPageValuesEndInThe500AndTheServerGoesOn) {
  Served served{web::AppOptions{{}, [this](web::Router& r) { probe.add(r); }}};
  for (int levels : {100, 10000, 200000}) {
    auto r = served.get("/t/deep/" + std::to_string(levels));
    ASSERT_TRUE(r) << levels;
    EXPECT_EQ(r->status, 500) << levels;
    EXPECT_EQ(served.get("/t/read")->status, 200) << levels;
  }
  // Shallow values render as before.
  EXPECT_EQ(served.get("/t/deep/3")->status, 200);
  EXPECT_THROW(web::render_page("index.html", json{{"creds", json::parse(std::string(500, '[') + std::string(500, ']'))}}),
               std::runtime_error);
}

TEST_F(FrameHardening, SurplusAndSlowConnectionsAreBounded) {
  web::AppOptions options{{}, [this](web::Router& r) { probe.add(r); }};
  options.bounds.max_connections = 3;
  options.bounds.head_deadline = std::chrono::milliseconds(1500);
  Served served{options};
  ASSERT_EQ(served.get("/t/read")->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the probe connections go

  // Three clients that started a request and stall hold every slot; a
  // newcomer is served all the same: the one that has stalled longest gives way.
  std::string start = "GET /t/read HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(connect_to(served.port()));
    ASSERT_GE(stalled.back(), 0);
    send_all(stalled.back(), start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RawReply newcomer = exchange(served.port(), start + "\r\n");
  EXPECT_EQ(newcomer.status, 200);
  EXPECT_EQ(read_reply(stalled[0]).status, 0) << "the longest stalled is closed without an answer";
  ::close(stalled[0]);

  // The others are cut off when their head is late.
  for (std::size_t i = 1; i < stalled.size(); ++i) {
    EXPECT_EQ(read_reply(stalled[i]).status, 408);
    ::close(stalled[i]);
  }

  // Only when every slot is busy answering is the newcomer refused at once.
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) busy.emplace_back([&] { served.get("/t/hold"); });
  for (int i = 0; i < 400 && probe.holding.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(probe.holding.load(), 3);
  RawReply surplus = exchange(served.port(), start + "\r\n");
  EXPECT_EQ(surplus.status, 503);
  EXPECT_EQ(surplus.headers["connection"], "close");
  probe.release = true;
  for (auto& t : busy) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the busy connections go

  // A client sending one byte at a time, each in time, is still cut off.
  int fd = connect_to(served.port());
  std::string request = start + "X-Slow: " + std::string(100, 's') + "\r\n\r\n";
  std::size_t sent = 0;
  for (; sent < request.size(); ++sent) {
    if (::send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered
  }
  EXPECT_LT(sent, request.size());
  EXPECT_EQ(read_reply(fd).status, 408);
  ::close(fd);

  EXPECT_EQ(served.get("/t/read")->status, 200);
}

// A local flood: 200 sockets that reconnect as soon as they are closed and
// 200 that trickle a head one byte at a time, against the default bounds. The
// operator's requests are all served; their times are reported, not judged.
TEST_F(FrameHardening, ALocalFloodCostsTheFlooderNotTheOperator) {
  Served served{web::AppOptions{{}, [this](web::Router& r) { probe.add(r); }}};
  const int port = served.port();
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  auto flood = [&](bool slow) {
    std::vector<int> fds(200, -1);
    std::string head = "GET /t/read HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    while (!stop) {
      for (int& fd : fds) {
        if (fd < 0) {
          fd = connect_to(port);
          ++reconnects;
          if (fd >= 0 && slow) send_all(fd, head);
          continue;
        }
        char c;
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          fd = -1;
        } else if (slow) {
          (void)::send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  std::thread idle(flood, false), loris(flood, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const OperatorLoads loads = operator_loads(served);
  stop = true;
  idle.join();
  loris.join();
  std::cout << "[ flood    ] operator's requests (ms): " << loads.times << "; flood connections: " << reconnects.load() << "\n";
  // The bar the operator needs: 19 of 20 served (the times are for reading).
  EXPECT_GE(loads.served_ok, 19) << loads.times << "\n" << loads.statuses;
}

// 1 000 sockets that each send a form's head and then one byte of its body
// every 5 s, each in time for the pause bound, and reconnect when closed. A
// body slower than the stated rate gives way to the operator like a trickling head.
TEST_F(FrameHardening, ASlowBodyFloodCostsTheFlooderNotTheOperator) {
  Served served{web::AppOptions{{}, [this](web::Router& r) { probe.add(r); }}};
  const int port = served.port();
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::atomic<int> open{0};
  std::thread flood([&] {
    struct Sock {
      int fd = -1;
      std::chrono::steady_clock::time_point last{};
    };
    std::vector<Sock> socks(1000);
    const std::string head = "POST /t/form HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n";
    while (!stop) {
      int now_open = 0;
      for (auto& s : socks) {
        if (stop) break;
        auto now = std::chrono::steady_clock::now();
        if (s.fd < 0) {
          s.fd = connect_to(port);
          ++reconnects;
          if (s.fd >= 0) {
            ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
            send_all(s.fd, head + "a");
            s.last = now;
          }
          continue;
        }
        ++now_open;
        char c;
        ssize_t n = ::recv(s.fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(s.fd);
          s.fd = -1;
        } else if (now - s.last >= std::chrono::seconds(5)) {
          (void)::send(s.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          s.last = now;
        }
      }
      open = now_open;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& s : socks)
      if (s.fd >= 0) ::close(s.fd);
  });
  // The flood stands before the operator comes: most of its sockets are open.
  for (int i = 0; i < 3000 && open.load() < 900; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const OperatorLoads loads = operator_loads(served);
  stop = true;
  flood.join();
  std::cout << "[ slow body] operator's requests (ms): " << loads.times << "; flood connections: " << reconnects.load()
            << "\n";
  EXPECT_GE(loads.served_ok, 19) << loads.times << "\n" << loads.statuses;
  EXPECT_EQ(probe.posts.load(), 0) << "no trickled form reached its handler";
}

// Heavy views take turns: with room for two, a third waits and says so in its
// progress line; when its tab is closed it leaves the line without running.
TEST_F(FrameHardening, HeavyViewsQueueAndAClosedTabLeavesTheQueue) {
  std::atomic<int> entered{0}, running{0};
  std::atomic<bool> release{false};
  web::AppOptions options{{}, [&](web::Router& r) {
    r.add("GET", "/t/heavy", [&](const web::PageRequest&) {
      web::may_stream("index.html");
      web::HeavyViewTurn turn;
      ++entered;
      ++running;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --running;
      return web::PageReply::text(200, "heavy done");
    });
  }};
  options.heavy_views = 2;
  Served served{options};
  std::string get = "GET /t/heavy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\n\r\n";
  std::vector<int> first;
  for (int i = 0; i < 2; ++i) {
    first.push_back(connect_to(served.port()));
    send_all(first.back(), get);
  }
  for (int i = 0; i < 400 && running.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(running.load(), 2);

  int third = connect_to(served.port());
  send_all(third, get);
  std::string seen;
  char buf[4096];
  while (seen.find("Queued") == std::string::npos) {
    ssize_t n = ::recv(third, buf, sizeof buf, 0);  // 30 s receive bound
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(entered.load(), 2) << "the third view waits";
  ::close(third);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // its stream notices the closed tab

  release = true;
  for (int fd : first) {
    std::string body;
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      body.append(buf, static_cast<std::size_t>(n));
      if (body.find("heavy done") != std::string::npos) break;
    }
    EXPECT_NE(body.find("heavy done"), std::string::npos);
    ::close(fd);
  }
  auto after = served.get("/t/heavy");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("heavy done"), std::string::npos);
  EXPECT_EQ(entered.load(), 3) << "the closed tab's view never ran";
  EXPECT_EQ(web::heavy_view_limit(), 2);
}

// A download that reads the server takes a heavy view's turn and keeps it
// until its last piece is written; a page's own turn within it is the same
// one (with room for one view, it does not wait for itself).
TEST_F(FrameHardening, DownloadsTakeATurnAndKeepItWhileTheyStream) {
  std::atomic<int> pieces{0}, heavy_entered{0};
  std::atomic<bool> release{false};
  web::AppOptions options{{}, [&](web::Router& r) {
    r.add("GET", "/t/export", [&](const web::PageRequest&) {
      web::HeavyViewTurn own;  // as the reclaim and breakdown pages take theirs
      return web::PageReply::streamed_download("text/csv", "x.csv", [&](const web::PageReply::PieceWriter& write) {
        while (!release) {
          if (!write("row\r\n")) return;
          ++pieces;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    });
    r.add("GET", "/t/heavy", [&](const web::PageRequest&) {
      web::may_stream("index.html");
      web::HeavyViewTurn turn;
      ++heavy_entered;
      return web::PageReply::text(200, "heavy done");
    });
  }};
  options.heavy_views = 1;
  Served served{options};
  int fd = connect_to(served.port());
  send_all(fd, "GET /t/export?format=csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\n\r\n");
  for (int i = 0; i < 1000 && pieces.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(pieces.load(), 3) << "the download waited for its own turn";

  // While the download streams, the heavy view says it is queued; it runs once the download ends.
  int heavy = connect_to(served.port());
  send_all(heavy, "GET /t/heavy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) + "\r\n\r\n");
  std::string seen;
  char buf[4096];
  while (seen.find("Queued") == std::string::npos) {
    ssize_t n = ::recv(heavy, buf, sizeof buf, 0);  // 30 s receive bound
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(heavy_entered.load(), 0);
  release = true;
  ::close(fd);
  while (seen.find("heavy done") == std::string::npos) {
    ssize_t n = ::recv(heavy, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(heavy);
  EXPECT_EQ(heavy_entered.load(), 1);
}

// The small cases of the frame: a body that stops short ends at its deadline
// with 408, and a download whose client went away stops its reading.
TEST_F(FrameHardening, SlowBodiesEndIn408AndAbandonedDownloadsStopReading) {
  std::atomic<int> downloads{0};
  std::atomic<bool> saw_cancel{false};
  web::AppOptions options{{}, [&](web::Router& r) {
    probe.add(r);
    r.add("GET", "/t/download", [&](const web::PageRequest&) {
      ++downloads;
      ViewProgress* p = ViewProgress::current();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (p && !p->cancelled() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      saw_cancel = p && p->cancelled();
      return web::PageReply::download("a,b\n", "text/csv; charset=utf-8", "x.csv");
    });
  }};
  options.bounds.request_deadline = std::chrono::milliseconds(1000);
  Served served{options};
  std::string host = "Host: 127.0.0.1:" + std::to_string(served.port()) + "\r\n";

  int fd = connect_to(served.port());
  send_all(fd, "POST /t/form HTTP/1.1\r\n" + host +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\nconfirm=DE");
  EXPECT_EQ(read_reply(fd).status, 408);
  ::close(fd);
  EXPECT_EQ(probe.posts.load(), 0);

  fd = connect_to(served.port());
  send_all(fd, "GET /t/download?format=csv HTTP/1.1\r\n" + host + "\r\n");
  for (int i = 0; i < 400 && downloads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(fd);
  for (int i = 0; i < 400 && !saw_cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(saw_cancel.load()) << "the download went on reading after its client left";
  // A download whose client stays gets its file.
  auto kept = served.get("/t/download?format=csv");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
}

TEST_F(FrameHardening, ServerTextIsIsolatedInEveryTemplate) {
  // Every value a template writes as text sits alone in a <bdi>, an element
  // with dir="auto" or a block: a U+202E in a name cannot reorder what follows.
  // The number helpers (num, date, ago) write no bidirectional controls, nor
  // does their output made in advance for a table row (a value named
  // "<field>_num", "<field>_date" or "<field>_ago").
  static const std::regex tag(R"(\{\{\{?\s*([#^/!&>=]?)\s*([^}\s]*)\s*\}?\}\})");
  for (const auto& [name, text] : resources::templates()) {
    bool in_tag = false, in_title = false;
    for (std::size_t i = 0; i < text.size();) {
      std::smatch m;
      if (text.compare(i, 2, "{{") == 0 &&
          std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(i), text.cend(), m, tag,
                            std::regex_constants::match_continuous)) {
        std::size_t end = i + static_cast<std::size_t>(m.length(0));
        std::string sigil = m[1], var = m[2];
        bool triple = text.compare(i, 3, "{{{") == 0;
        bool lambda = sigil == "#" && (var == "num" || var == "date" || var == "ago");
        static const std::regex formatted(R"([a-z_]+_(num|date|ago))");
        bool made_in_advance = sigil.empty() && !triple && std::regex_match(var, formatted);
        if (lambda) {
          end = text.find("{{/" + var + "}}", end) + var.size() + 5;
        } else if (!in_tag && !in_title && !triple && !made_in_advance && (sigil.empty() || sigil == "&")) {
          EXPECT_TRUE(isolated(text, i, end)) << name << ": " << text.substr(i, end - i) << " in \""
                                              << text.substr(i >= 60 ? i - 60 : 0, 120) << "\"";
        }
        i = end;
        continue;
      }
      if (!in_tag && text[i] == '<' && i + 1 < text.size() && (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/')) {
        in_tag = true;
        if (text.compare(i, 6, "<title") == 0) in_title = true;
        if (text.compare(i, 7, "</title") == 0) in_title = false;
      } else if (in_tag && text[i] == '>') {
        in_tag = false;
      }
      ++i;
    }
  }

  // And as rendered: a repository name, an error text and a crumb holding U+202E.
  const std::string evil = "\u202Eexe.txt";
  json row = {{"rank", 1}, {"id", 7}, {"name", evil}, {"description", evil}, {"type", evil},
              {"ip_count", 1}, {"actual", 1}, {"differs", false}, {"has_sync", false}};
  std::string repos = web::render_page("repos.html", {{"has_repos", true}, {"repo_rows", {row}}});
  std::string failed = web::render_page("repos.html", {{"error", evil}});
  std::string ips = web::render_page("ips.html", {{"repo", {{"id", 7}, {"name", evil}}}});
  // The number helpers pass odd text through without its controls.
  std::string dated = web::render_page("repos.html", {{"has_repos", true}, {"repo_rows", {{{"has_sync", true}, {"last_sync", evil}}}}});
  EXPECT_EQ(dated.find("\u202E"), std::string::npos);
  EXPECT_NE(dated.find("exe.txt"), std::string::npos);
  for (const std::string* html : {&repos, &failed, &ips}) {
    std::size_t found = 0;
    for (std::size_t at = html->find(evil); at != std::string::npos; at = html->find(evil, at + 1), ++found)
      EXPECT_TRUE(isolated(*html, at, at + evil.size())) << html->substr(at >= 80 ? at - 80 : 0, 160);
    EXPECT_GT(found, 0u);
  }
}

TEST_F(FrameHardening, ErrorLinesAreWrittenWholeFromParallelRequests) {
  fflush(stderr);
  std::string path = (twtest::make_temp_dir() / "stderr.txt").string();
  int saved = ::dup(STDERR_FILENO);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDERR_FILENO);
  const int n = 40;
  std::vector<std::future<int>> runs;
  for (int i = 0; i < n; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      // A decoded %0A must not start a line of its own.
      return app.get("/t/boom/" + std::to_string(i) + std::string(300, 'x') + "%0Aforged")->status;
    }));
  for (auto& r : runs) EXPECT_EQ(r.get(), 500);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  std::string text = twtest::read_file(path);
  static const std::regex line(R"(tallywick: internal error on GET /t/boom/(\d+)x{300} forged: failed on \1x{300} forged)");
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    EXPECT_TRUE(std::regex_match(text.substr(start, nl - start), line)) << text.substr(start, nl - start);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(n));
}
