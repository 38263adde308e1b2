// Servers that are broken or hostile on purpose, over real HTTP: nesting far
// deeper than any real reply, connections that die after a request went out,
// names that are not UTF-8, error pages that echo the key, bodies without end
// and bodies that trickle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_server.h"
#include "support/sc_standin.h"
#include "tallywick/sc/curl_session.h"
#include "tallywick/sc/reply_json.h"

namespace {

using namespace twtest;
using tallywick::sc::CurlSession;
using tallywick::sc::ScCreds;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string reply_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ScReplyError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another failure: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no ScReplyError was thrown";
  return {};
}

// Each operation on a reply nested far too deep fails as a reply of the wrong
// shape; the same client then goes on talking to the same server.
TEST(DeepReplies, AreRepliesOfTheWrongShapeOnEveryOperation) {
  const std::string deep = nested(100000);
  struct Case {
    const char* what;
    std::string reply;
    std::function<void(TenableScClient&)> call;
  };
  const std::vector<Case> cases = {
      {"repository name", R"({"response":[{"id":1,"name":)" + deep + "}]}",
       [](TenableScClient& c) { c.list_repositories(); }},
      {"system record", R"({"response":{"version":"6.4.0","license":)" + deep + "}}",
       [](TenableScClient& c) { c.license_info(); }},
      {"system probe", R"({"response":{"version":)" + deep + "}}", [](TenableScClient& c) { c.system(); }},
      {"zone scanner list", R"({"response":[{"id":1,"name":"z","scanners":[{"name":)" + deep + "}]}]}",
       [](TenableScClient& c) { c.list_scan_zones(); }},
      {"sumip row", R"({"response":{"totalRecords":1,"results":[{"ip":)" + deep + "}]}}",
       [](TenableScClient& c) { c.list_ips_in_repo(1).next(); }},
      {"sumip unread member", R"({"response":{"results":[{"ip":"10.0.0.1","x":)" + deep + "}]}}",
       [](TenableScClient& c) { c.list_ips_in_repo(1).next(); }},
      {"count", R"({"response":{"totalRecords":)" + deep + "}}", [](TenableScClient& c) { c.count_ips_in_repo(1); }},
      {"finding", R"({"response":{"results":[{"pluginName":)" + deep + "}]}}",
       [](TenableScClient& c) { c.vuln_details_for_ip("10.0.0.1"); }},
      {"scan result", R"({"response":{"usable":[{"name":)" + deep + "}]}}",
       [](TenableScClient& c) { c.list_scan_results(); }},
      {"deletion", deep, [](TenableScClient& c) { c.delete_scan_result(3); }},
      // Unclosed: refused for its depth before the parser reaches the end.
      {"unclosed", std::string(100000, '['), [](TenableScClient& c) { c.system(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScStandin srv([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/rest/currentUser") return send_json(res, envelope({{"username", "still-here"}}));
      res.set_content(c.reply, "application/json");
    });
    TenableScClient client(srv.creds());
    std::string text = reply_error_of([&] { c.call(client); });
    EXPECT_NE(text.find(": nested more than 512 levels deep"), std::string::npos) << text;
    EXPECT_TRUE(starts_with(text, "Unexpected reply to ")) << text;
    EXPECT_EQ(client.whoami()["username"], "still-here");
  }
}

TEST(DeepReplies, TheBoundLiesAtFiveHundredTwelveLevels) {
  for (int depth : {tallywick::sc::kMaxReplyDepth - 1, tallywick::sc::kMaxReplyDepth, tallywick::sc::kMaxReplyDepth + 1}) {
    ScStandin srv(fixed(200, nested(depth, "1")));
    TenableScClient client(srv.creds());
    if (depth <= tallywick::sc::kMaxReplyDepth) {
      ordered_json v = client._request("GET", "system");
      for (int i = 1; i < depth; ++i) v = ordered_json(v[0]);
      EXPECT_EQ(v, ordered_json::array({1})) << depth;
    } else {
      EXPECT_EQ(reply_error_of([&] { client._request("GET", "system"); }),
                "Unexpected reply to system: nested more than 512 levels deep");
    }
  }
}

// A window asks for so many rows; a reply holding more is of the wrong shape,
// so that a few bytes per row never become a whole record each.
TEST(OversizedPages, RowsBeyondTheWindowAreRefused) {
  auto rows = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i ? ",{}" : "{}";
    return R"({"response":{"totalRecords":"1","results":[)" + out + "]}}";
  };
  for (int n : {10, 11}) {
    ScStandin srv(fixed(200, rows(n)));
    TenableScClient client(srv.creds());
    auto seq = client.list_ips_in_repo(1, 10, 10);
    if (n == 10) {
      EXPECT_EQ(client.vuln_details_for_ip("10.0.0.1", std::nullopt, 10).size(), 10u);
      int produced = 0;
      while (seq.next()) ++produced;
      EXPECT_EQ(produced, 10);
    } else {
      EXPECT_EQ(reply_error_of([&] { client.vuln_details_for_ip("10.0.0.1", std::nullopt, 10); }),
                "Unexpected reply to analysis: more than 10 findings");
      EXPECT_EQ(reply_error_of([&] { seq.next(); }), "Unexpected reply to analysis: more than 10 rows in one page");
    }
  }
}

// A server that answers the first request on a connection, then reads the
// next one and hangs up without a word. libcurl would send that request again
// on a new connection; it must arrive exactly once.
TEST(SentOnce, ARequestIsNotSentAgainWhenAReusedConnectionDies) {
  for (const char* method : {"DELETE", "POST", "GET"}) {
    SCOPED_TRACE(method);
    std::atomic<int> arrived{0};
    std::vector<std::string> methods;
    std::mutex mu;
    RawServer srv([&](int fd) {
      std::string pending;
      for (int on_connection = 1;; ++on_connection) {
        RawRequest r = read_raw_request(fd, pending);
        if (r.head.empty()) return;
        ++arrived;
        {
          std::lock_guard<std::mutex> lock(mu);
          methods.push_back(r.method());
        }
        if (on_connection > 1) return;  // read it, then close without answering
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                      "{\"response\":{}}");
      }
    });
    TenableScClient client(creds_for(srv.url()), 5.0);
    client._request("GET", "system");
    ordered_json body = {{"type", "vuln"}};
    std::string text = sc_error_of([&] {
      client._request(method, std::string(method) == "GET" ? "system" : "scanResult/5",
                      std::string(method) == "POST" ? &body : nullptr);
    });
    EXPECT_EQ(text, "EmptyReply: Empty reply from server");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(arrived.load(), 2) << "the request went out again on a new connection";
    // The client is still usable: the next request goes out on a new connection.
    EXPECT_EQ(client._request("GET", "system"), ordered_json({{"response", ordered_json::object()}}));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(methods, (std::vector<std::string>{"GET", method, "GET"}));
  }
}

// One odd name must not hide the rows around it.
TEST(LenientText, BadBytesAndLoneSurrogatesDecodeAsReplacementCharacters) {
  const std::string page =
      R"({"response":{"totalRecords":"3","results":[)"
      R"({"ip":"10.0.0.1","netbiosName":"GOOD-1","dnsName":"a.example"},)"
      "{\"ip\":\"10.0.0.2\",\"netbiosName\":\"CAF\xC9-PC\",\"dnsName\":\"x\\udc00y\",\"os\":\"\\ud800\"},"
      R"({"ip":"10.0.0.3","netbiosName":"\u00e9\ud83d\ude00","dnsName":"c.example"}]}})";
  ScStandin srv([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/rest/repository")
      return res.set_content("{\"response\":[{\"id\":\"4\",\"name\":\"Lab \xE9t\xE9\"}]}", "application/json");
    res.set_content(page, "application/json");
  });
  TenableScClient client(srv.creds());
  auto repos = client.list_repositories();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].name, "Lab " + kReplacement + "t" + kReplacement);

  auto seq = client.list_ips_in_repo(4);
  std::vector<tallywick::sc::IpRow> rows;
  while (auto r = seq.next()) rows.push_back(*r);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].netbios, "GOOD-1");
  EXPECT_EQ(rows[1].ip, "10.0.0.2");
  EXPECT_EQ(rows[1].netbios, "CAF" + kReplacement + "-PC");
  EXPECT_EQ(rows[1].dns, "x" + kReplacement + "y");
  EXPECT_EQ(rows[1].os, kReplacement);
  EXPECT_EQ(rows[2].netbios, "\xC3\xA9\xF0\x9F\x98\x80");  // proper escapes stay as they were
  EXPECT_EQ(rows[2].dns, "c.example");
}

TEST(LenientText, TextThatIsNotJsonStaysNonJson) {
  // Bad bytes outside strings, and strings broken in other ways.
  for (std::string body : {std::string("caf\xE9"), std::string("{\"a\":\"\xE9\x01\"}"), std::string("{\"a\":\xE9}")}) {
    ScStandin srv(fixed(200, body, "text/html"));
    TenableScClient client(srv.creds());
    std::string text = sc_error_of([&] { client._request("GET", "system"); });
    EXPECT_TRUE(starts_with(text, "Non-JSON response from system: [json.exception.parse_error.101]")) << text;
  }
}

TEST(LenientText, RepairsOnlyInsideStrings) {
  using tallywick::sc::lenient_json_text;
  EXPECT_FALSE(lenient_json_text(R"({"a":"\u00e9\ud83d\ude00","b":"\\udc00"})"));
  EXPECT_FALSE(lenient_json_text("{\"a\":\xE9}"));
  EXPECT_EQ(lenient_json_text("{\"a\xFF\":\"\\ud800\\ud800\\udc00\",\"b\":\"\\uDC00\\\"\xC0\"}"),
            "{\"a" + kReplacement + "\":\"\\ufffd\\ud800\\udc00\",\"b\":\"\\ufffd\\\"" + kReplacement + "\"}");
}

// Error pages and proxies that echo the request headers must not carry the
// key into error texts, which pages show and audit records keep.
TEST(Secrets, ServerTextIsScrubbedOfTheKeys) {
  const std::string access = "FAKEACCESS00000000000000000000aa";
  const std::string secret = "FAKESECRET00000000000000000000bb";
  auto echo = [](const httplib::Request& req) {
    std::string out = req.method + " " + req.target + "\n";
    for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
    return out;
  };
  struct Case {
    const char* what;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    bool shape_error = false;
  };
  const std::vector<Case> cases = {
      {"502 echo", [&](const httplib::Request& req, httplib::Response& res) {
         res.status = 502;
         res.set_content(echo(req), "text/plain");
       }},
      // The key straddles the 300-character cut of the preview.
      {"500 echo at the cut", [&](const httplib::Request& req, httplib::Response& res) {
         res.status = 500;
         res.set_content(std::string(250, '.') + "X-ApiKey: " + req.get_header_value("X-ApiKey"), "text/plain");
       }},
      {"500 only the secret at the cut", [&](const httplib::Request&, httplib::Response& res) {
         res.status = 500;
         res.set_content(std::string(290, '.') + secret + "!", "text/plain");
       }},
      {"parser quote", [&](const httplib::Request& req, httplib::Response& res) {
         res.set_content("{\"echo\":\"" + req.get_header_value("X-ApiKey") + "\x01\"}", "application/json");
       }},
      {"redirect target", [&](const httplib::Request&, httplib::Response& res) {
         res.set_redirect("http://127.0.0.1:99999/" + access + "/" + secret, 302);
       }},
      {"value in a reply", [&](const httplib::Request&, httplib::Response& res) {
         res.set_content(R"({"response":[{"id":")" + secret + R"("}]})", "application/json");
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScStandin srv(c.answer);
    ScCreds creds = srv.creds();
    creds.access_key = access;
    creds.secret_key = secret;
    TenableScClient client(creds);
    std::string text;
    if (c.shape_error)
      text = reply_error_of([&] { client.list_repositories(); });
    else
      text = sc_error_of([&] { client.list_repositories(); });
    EXPECT_NE(text, "");
    // Not even a part of either key at the edge of a cut.
    EXPECT_EQ(text.find(access.substr(0, 10)), std::string::npos) << text;
    EXPECT_EQ(text.find(secret.substr(0, 10)), std::string::npos) << text;
    EXPECT_NE(text.find("[red"), std::string::npos) << text;
  }
}

TEST(Secrets, TheWholeHeaderValueBecomesOneMark) {
  ScStandin srv([](const httplib::Request& req, httplib::Response& res) {
    res.status = 502;
    res.set_content("X-ApiKey: " + req.get_header_value("X-ApiKey") + "; access test-access", "text/plain");
  });
  TenableScClient client(srv.creds());
  EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }),
            "HTTP 502 from system: X-ApiKey: [redacted]; access [redacted]");
}

// A server that echoes the key inside good replies: in the version, the user
// name, a repository's name, an address's DNS name, spelled plainly or with
// JSON escapes. Nothing the client hands on holds either key.
TEST(Secrets, GoodRepliesAreScrubbedOfTheKeysToo) {
  const std::string access = "FAKEACCESS00000000000000000000aa";
  const std::string secret = "FAKESECRET00000000000000000000bb";
  std::string escaped;  // the secret with every character as a \u escape
  for (char c : secret) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
    escaped += buf;
  }
  ScStandin srv([&](const httplib::Request& req, httplib::Response& res) {
    std::string header = req.get_header_value("X-ApiKey");
    std::string body;
    if (req.path == "/rest/system")
      body = R"({"response":{"version":"6.1 )" + secret + R"(","licenseStatus":")" + escaped + R"("}})";
    else if (req.path == "/rest/currentUser")
      body = R"({"response":{"username":")" + header + R"("}})";
    else if (req.path == "/rest/repository")
      body = R"({"response":[{"id":"1","name":"r-)" + access + R"(","type":"Local"},{"id":"2","name":")" +
             escaped + R"("}]})";
    else if (req.path == "/rest/analysis")
      body = R"({"response":{"totalRecords":"2","returnedRecords":"2","results":[)"
             R"({"ip":"10.0.0.1","dnsName":")" + secret + R"(","netbiosName":"","osCPE":")" + escaped +
             R"(","lastSeen":"1"},{"ip":"10.0.0.2","dnsName":"h.)" + access + R"(","lastSeen":"1"}]}})";
    else
      res.status = 404;
    res.set_content(body, "application/json");
  });
  ScCreds creds = srv.creds();
  creds.access_key = access;
  creds.secret_key = secret;
  TenableScClient client(creds);
  std::string seen = client.system().dump() + client.whoami().dump();
  for (const auto& repo : client.list_repositories()) seen += repo.name + "\n";
  auto rows = client.list_ips_in_repo(1, 1000, 10);
  int count = 0;
  while (auto row = rows.next()) {
    seen += row->ip + row->dns + row->os + "\n";
    ++count;
  }
  seen += client.license_info().raw.dump();
  EXPECT_EQ(count, 2);
  for (const std::string& key : {access, secret})
    EXPECT_EQ(seen.find(key.substr(0, 10)), std::string::npos) << seen;
  EXPECT_NE(seen.find("6.1 [redacted]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("r-[redacted]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("h.[redacted]"), std::string::npos) << seen;
}

// A listener that reads one request and answers with `head`, then `chunk`
// over and over until the client hangs up (or far beyond any bound).
RawServer::Handler endless(std::string head, std::string chunk) {
  return [head = std::move(head), chunk = std::move(chunk)](int fd) {
    std::string pending;
    if (read_raw_request(fd, pending).head.empty()) return;
    if (!write_all(fd, head)) return;
    for (std::size_t sent = 0; sent < (std::size_t{256} << 20); sent += chunk.size())
      if (!write_all(fd, chunk)) return;
  };
}

TEST(Bounds, OversizedBodiesEndWithTheSizeError) {
  const std::string mib(std::size_t{1} << 20, 'x');
  std::string chunk = "100000\r\n" + mib + "\r\n";  // one chunk of 1 MiB
  struct Case {
    const char* what;
    RawServer::Handler handler;
  };
  const std::vector<Case> cases = {
      {"announced length", endless("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n", mib)},
      {"chunked", endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk)},
      {"until close", endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", mib)},
      {"error page", endless("HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", mib)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer srv(c.handler);
    TenableScClient client(creds_for(srv.url()), 60.0);
    EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }),
              "ReplyTooLarge: the reply is larger than 64 MiB (67108864 bytes)");
  }
  // Compressed, the bound counts what the body decodes to: 64 MiB of blanks
  // and a little more travel as some 64 KiB of gzip.
  {
    ScStandin srv(fixed(200, "[" + std::string(CurlSession::kMaxReplyBytes, ' ') + "1]"));
    TenableScClient client(srv.creds(), 60.0);
    EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }),
              "ReplyTooLarge: the reply is larger than 64 MiB (67108864 bytes)");
    ASSERT_FALSE(srv.requests().empty());
    EXPECT_EQ(srv.requests()[0].header("Accept-Encoding"), "gzip");
  }
  // Exactly at the bound is still read.
  {
    std::string body = "[" + std::string(CurlSession::kMaxReplyBytes - 3, ' ') + "1]";
    ScStandin srv(fixed(200, body));
    TenableScClient client(srv.creds(), 60.0);
    EXPECT_EQ(client._request("GET", "system"), ordered_json::array({1}));
  }
}

// The parser quotes the token it stopped in, which may be a whole long
// string; the text that pages show and audit records keep stays short.
TEST(Bounds, TheParsersQuoteOfALongStringIsCut) {
  ScStandin srv(fixed(200, "{\"a\":\"" + std::string(1 << 20, 'x') + "\x01\"}"));
  TenableScClient client(srv.creds());
  std::string text = sc_error_of([&] { client._request("GET", "system"); });
  EXPECT_TRUE(starts_with(text, "Non-JSON response from system: [json.exception.parse_error.101]")) << text;
  EXPECT_LT(text.size(), 400u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");
}

// A byte every tenth of a second never trips a per-wait time-out; the
// request as a whole must still end at its time-out.
TEST(Bounds, TricklingServerIsCutOffAtTheTimeOut) {
  struct Case {
    const char* what;
    std::string head;
    std::string drip;
  };
  const std::vector<Case> cases = {
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", " "},
      {"headers", "HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer srv([&](int fd) {
      std::string pending;
      if (read_raw_request(fd, pending).head.empty()) return;
      if (!write_all(fd, c.head)) return;
      for (int i = 0; i < 200; ++i) {
        if (!write_all(fd, c.drip)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    TenableScClient client(creds_for(srv.url()), 1.0);
    auto start = std::chrono::steady_clock::now();
    std::string text = sc_error_of([&] { client._request("GET", "system"); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(starts_with(text, "Timeout: ")) << text;
    EXPECT_NE(text.find(" (time-out 1 second)"), std::string::npos) << text;
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

}  // namespace
