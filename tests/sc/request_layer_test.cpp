// The request routine over real HTTP on loopback: headers, connection reuse,
// the mapping of every failed exchange to ScError, TLS, redirects.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <zlib.h>

#include "support/raw_server.h"
#include "tallywick/sc/curl_session.h"
#include "support/sc_standin.h"
#include "support/test_env.h"

namespace {

using namespace twtest;
using tallywick::sc::ScCreds;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

// The dash is written as its three UTF-8 bytes, so the expected text does not depend on the
// encoding of the source. The space after `\x94` ends the escape; a hex digit there would be read
// as part of it.
const std::string kText401 =
    "401 Unauthorized \xE2\x80\x94 API key invalid or user lacks permission. Check Access Key + Secret "
    "Key in Settings.";
const std::string kText403 =
    "403 Forbidden \xE2\x80\x94 your SC user account doesn't have the required permission for this "
    "operation. For Repos overview you need 'Repositories - View'; for IP enumeration you need "
    "'Repository - View Vulnerabilities'.";

// A host name that the resolver refuses locally (a label over 63 characters),
// so the test never sends a DNS query off the machine.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// Searching backwards from position 0 can only match at the very start, so the rest of the string
// is not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Gets the expected parser text by parsing the same body with the same library, so the tests need
// not copy its wording. A body that does parse gives "parsed", which no error text from the client
// would match.
std::string parser_message(const std::string& body) {
  try {
    ordered_json ignored = ordered_json::parse(body);
    (void)ignored;
  } catch (const ordered_json::parse_error& e) {
    return e.what();
  }
  return "parsed";
}

TEST(Url, JoinsBaseAndPathWithOneSlashEachSide) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // Slashes at the end of the base and at the start of the path are dropped before `/rest/` is put
  // between them. A path inside the base is kept, so `/tenable/` leads to `/tenable/rest/...`, and
  // the query string passes through unchanged.
  const Case cases[] = {
      {"https://sc.example", "system", "https://sc.example/rest/system"},
      {"https://sc.example///", "///system", "https://sc.example/rest/system"},
      {"https://sc.example:8443/tenable/", "/repository?fields=id,name", "https://sc.example:8443/tenable/rest/repository?fields=id,name"},
      {"sc.example", "system", "sc.example/rest/system"},  // no scheme: left as typed
  };
  for (const auto& c : cases) {
    TenableScClient client(creds_for(c.base));
    // Only the text is built here and nothing is sent, so the hosts need not exist.
    EXPECT_EQ(client._url(c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(Request, SendsTheKeyHeadersOnOneReusedConnection) {
  ScStandin srv([](const httplib::Request& req, httplib::Response& res) {
    send_json(res, envelope({{"path", req.path}}));
  });
  TenableScClient client(srv.creds());
  // `b` comes before `a` so that the body check below fails if the keys are sorted on the way out.
  ordered_json body = {{"b", 1}, {"a", "x"}};
  client._request("GET", "system");
  client._request("POST", "analysis", &body);
  client._request("DELETE", "scanResult/3");
  client._request("GET", "currentUser");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const char* methods[] = {"GET", "POST", "DELETE", "GET"};
  const char* targets[] = {"/rest/system", "/rest/analysis", "/rest/scanResult/3", "/rest/currentUser"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, methods[i]);
    EXPECT_EQ(reqs[i].target, targets[i]);
    EXPECT_EQ(reqs[i].header("X-ApiKey"), "accesskey=test-access; secretkey=test-secret");
    EXPECT_EQ(reqs[i].header("Accept"), "application/json");
    EXPECT_EQ(reqs[i].header("User-Agent"), "Quorvant-Tallywick/0.1");
    // The client's port stays the same for as long as one TCP connection is used, so equal ports
    // show that all four requests shared it.
    EXPECT_EQ(reqs[i].remote_port, reqs[0].remote_port) << "a new connection was opened";
    // Request 1 is the POST. The others must carry neither a body nor a `Content-Type`, in
    // particular the two sent after it on the same connection, where settings of the POST could
    // linger.
    if (i != 1) {
      EXPECT_EQ(reqs[i].body, "");
      EXPECT_FALSE(reqs[i].has_header("Content-Type"));
    }
  }
  EXPECT_EQ(reqs[1].body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
}

TEST(Request, ReturnsAnyParsedValueInReplyOrder) {
  // `_request` accepts any JSON value; demanding an object is left to callers such as `system()`.
  // The bodies are written without blanks, so the dump can be compared with them directly.
  for (const char* body : {"[1,2,3]", "\"text\"", "null", "7", R"({"z":1,"a":{"y":2,"b":3}})"}) {
    ScStandin srv(fixed(200, body));
    TenableScClient client(srv.creds());
    EXPECT_EQ(client._request("GET", "system").dump(), body);
  }
}

TEST(Request, MapsErrorStatusesToFixedTexts) {
  std::string long_body;
  while (long_body.size() < 1000) long_body += "0123456789";
  struct Case {
    int status;
    std::string body;
    std::string path;
    std::string want;
  };
  // 401 and 403 give a fixed text and ignore the body. The other statuses name the path just as
  // the caller wrote it, with its leading slash and query, followed by at most 300 characters of
  // the body: the 1000-character body is cut, and an empty one leaves nothing after the colon.
  const Case cases[] = {
      {401, R"({"error_msg":"Invalid login"})", "system", kText401},
      {401, "", "system", kText401},
      {403, "<html>forbidden</html>", "repository?fields=id", kText403},
      {502, long_body, "/system?x=1", "HTTP 502 from /system?x=1: " + long_body.substr(0, 300)},
      {500, "", "scanResult/17", "HTTP 500 from scanResult/17: "},
      {404, R"({"error_msg":"missing"})", "scanResult/17", R"(HTTP 404 from scanResult/17: {"error_msg":"missing"})"},
      {400, "short", "analysis", "HTTP 400 from analysis: short"},
  };
  for (const auto& c : cases) {
    ScStandin srv(fixed(c.status, c.body, "text/plain"));
    TenableScClient client(srv.creds());
    EXPECT_EQ(sc_error_of([&] { client._request("GET", c.path); }), c.want) << c.status;
  }
}

TEST(Request, BodyPreviewCountsCharactersNotBytes) {
  // Each é takes two bytes, so the body is 400 characters in 800 bytes and the expected preview
  // 300 characters in 600 bytes. A cut at 300 bytes would leave only 150 characters.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";  // é
  std::string want_accents;
  for (int i = 0; i < 300; ++i) want_accents += "\xC3\xA9";
  {
    ScStandin srv(fixed(503, accents, "text/plain; charset=utf-8"));
    TenableScClient client(srv.creds());
    EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }), "HTTP 503 from system: " + want_accents);
  }
  {
    // `\xFF` is never valid in UTF-8 and comes out as the replacement character, bytes EF BF BD.
    // The literal is split before `b` because `b` is a hex digit and would otherwise join the
    // escape.
    ScStandin srv(fixed(500, "a\xFF" "b", "application/octet-stream"));
    TenableScClient client(srv.creds());
    EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }), "HTTP 500 from system: a\xEF\xBF\xBD" "b");
  }
}

TEST(Request, NonJsonSuccessCarriesTheParserMessage) {
  // All three come with status 200, so the failure has to be found by the parser: no text at all,
  // a login page, and JSON that stops halfway.
  for (std::string body : {std::string(), std::string("<html><body>Login</body></html>"), std::string("{\"a\":")}) {
    ScStandin srv(fixed(200, body, "text/html"));
    TenableScClient client(srv.creds());
    std::string text = sc_error_of([&] { client._request("GET", "/scanResult?fields=id"); });
    EXPECT_EQ(text, "Non-JSON response from /scanResult?fields=id: " + parser_message(body));
    // Makes sure the message tells where parsing stopped; each of the bodies fails on its first
    // line.
    EXPECT_NE(text.find("parse error at line 1, column"), std::string::npos) << text;
  }
}

TEST(Transport, FailuresUseKindAndLibraryText) {
  // A port that was free a moment ago: nothing listens there.
  int closed_port = twtest::free_port();
  std::string refused = sc_error_of([&] {
    TenableScClient(creds_for("http://127.0.0.1:" + std::to_string(closed_port)))._request("GET", "system");
  });
  // Only the kind before the colon and the address are checked, since the rest is the library's
  // own wording.
  EXPECT_TRUE(starts_with(refused, "ConnectionRefused: ")) << refused;
  EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;

  std::string unresolved = sc_error_of(
      [&] { TenableScClient(creds_for("http://" + kUnresolvable))._request("GET", "system"); });
  EXPECT_EQ(unresolved, "NameNotResolved: Could not resolve host: " + kUnresolvable);

  // Two addresses lack a scheme, one has a scheme other than HTTP, and one has a blank in the
  // host. `_url` passes such text on as typed, so it is the request that has to refuse it.
  for (const char* url : {"127.0.0.1:9", "sc.example", "ftp://127.0.0.1/", "http://bad host/"}) {
    std::string text = sc_error_of([&] { TenableScClient(creds_for(url))._request("GET", "system"); });
    EXPECT_TRUE(starts_with(text, "InvalidURL: ")) << url << " -> " << text;
  }
  std::string with_nul("http://127.0.0.1:9\0.evil", 24);
  EXPECT_EQ(sc_error_of([&] { TenableScClient(creds_for(with_nul))._request("GET", "system"); }),
            "InvalidURL: URL contains a NUL character");
}

TEST(Transport, ServerThatNeverAnswersTimesOut) {
  RawServer silent(RawServer::Mode::Hold);
  // A timeout of 1.0 keeps the test short, since this server never replies.
  TenableScClient client(creds_for(silent.url()), 1.0);
  std::string text = sc_error_of([&] { client._request("GET", "system"); });
  EXPECT_TRUE(starts_with(text, "Timeout: ")) << text;
  EXPECT_EQ(silent.connections(), 1) << "nothing is retried";
}

TEST(Transport, BrokenRepliesAreTransportFailures) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The first reply promises 100 bytes and sends the 4 of `{"a"`, which leaves the 96 in the
  // message. The second closes without sending a byte, and the third does not begin with an HTTP
  // status line.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"",
       "BrokenStream: transfer closed with 96 bytes remaining to read"},
      {"", "EmptyReply: "},
      {"garbage\r\n\r\n", "ProtocolError: "},
      // Announced as gzip, but not gzip.
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\n{\"a\":1}",
       "BrokenStream: "},
  };
  for (const auto& c : cases) {
    RawServer srv(RawServer::Mode::Reply, c.raw);
    TenableScClient client(creds_for(srv.url()), 5.0);
    std::string text = sc_error_of([&] { client._request("GET", "system"); });
    EXPECT_TRUE(starts_with(text, c.want)) << text;
  }
}

// Replies are asked for compressed and read the same either way: a server
// that answers gzip and one that ignores the ask give the same value.
TEST(Compression, GzipRepliesAreAskedForAndDecoded) {
  // {"response":{"version":"6.4.0"}}, gzip.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x4a\x2d\x2e\xc8\xcf\x2b\x4e\x55\xb2\xaa\x56\x2a\x4b"
      "\x2d\x2a\xce\xcc\xcf\x53\xb2\x52\x32\xd3\x33\xd1\x33\x50\xaa\xad\x05\x00\xc7\x81\xab\x6b\x20\x00\x00\x00",
      52);
  // The bytes are sent just as written here, so the decoding is checked without relying on another
  // library to compress. The body contains zero bytes, which is why its length is taken from
  // `gz.size()`.
  RawServer gzipped(RawServer::Mode::Reply,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(gz.size()) + "\r\nConnection: close\r\n\r\n" + gz);
  TenableScClient from_gzip(creds_for(gzipped.url()), 5.0);
  EXPECT_EQ(from_gzip.system(), ordered_json({{"version", "6.4.0"}}));

  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "ignores Accept-Encoding" : "compresses");
    // The 4000 repeated characters shrink to very little under gzip, so the compressed and the
    // plain reply differ clearly on the wire while the parsed value must be the same.
    ScStandin srv(fixed(200, R"({"response":{"version":"6.4.0","pad":")" + std::string(4000, 'x') + "\"}}"));
    if (plain) srv.ignore_accept_encoding();
    TenableScClient client(srv.creds());
    EXPECT_EQ(client.system().value("version", ""), "6.4.0");
    ASSERT_EQ(srv.requests().size(), 1u);
    // The request is the same in both rounds; only the server's answer differs.
    EXPECT_EQ(srv.requests()[0].header("Accept-Encoding"), "gzip");
  }
}

// A reply read on another thread travels undecoded and is decoded there as
// libcurl would have decoded it: the same text, failures and bound.
TEST(Compression, UndecodedRepliesDecodeAsLibcurlWould) {
  using tallywick::sc::CurlSession;
  using tallywick::sc::HttpReply;
  const std::string text = R"({"response":{"results":[)" + std::string(20000, ' ') + "]}}";
  // Compresses in one call. `window_bits` selects the wrapper as zlib defines it: 15 gives zlib,
  // 15 + 16 gives gzip, and -15 gives bare deflate data with no header or checksum.
  auto squeezed = [&](const std::string& in, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // `deflateBound` gives the largest size the output can have, which is why a single `deflate`
    // call with `Z_FINISH` must reach the end of the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
    // zlib declares its input pointer without `const` by default; `deflate` only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer to what was written, because the zero bytes left over would count as data
    // after the end of the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const std::string gz = squeezed(text, 15 + 16);
  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    std::string want;  // the text, or the start of the failure
  };
  // The encoding name is matched without regard to case or blanks, and `x-gzip` means gzip. A gzip
  // stream ends with a 4-byte checksum and a 4-byte length: dropping 12 bytes cuts into the data
  // itself, while replacing the last 4 makes the stream claim a length of 1, which shows only
  // after all of it is decoded. The last case is small when compressed, so the bound has to apply
  // to the decoded size.
  const Case cases[] = {
      {"gzip", gz, "gzip", text},
      {"gzip, other spellings", gz, " X-GZIP ", text},
      {"deflate, zlib-wrapped", squeezed(text, 15), "deflate", text},
      {"deflate, raw", squeezed(text, -15), "deflate", text},
      {"not encoded", text, "", text},
      {"identity", text, "identity", text},
      {"empty", "", "gzip", ""},
      {"not gzip", text, "gzip", "BrokenStream: Error while processing content unencoding: "},
      {"cut short", gz.substr(0, gz.size() - 12), "gzip", "BrokenStream: Error while processing content unencoding: "},
      {"a stated length that lies", gz.substr(0, gz.size() - 4) + std::string("\x01\x00\x00\x00", 4), "gzip",
       "BrokenStream: Error while processing content unencoding: incorrect length check"},
      {"beyond the bound", squeezed(std::string(CurlSession::kMaxReplyBytes + 1, 'x'), 15 + 16), "gzip",
       "ReplyTooLarge: the reply is larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, because `decode` replaces the body in place.
    HttpReply reply{200, c.body, c.encoding};
    try {
      ASSERT_TRUE(CurlSession::decode(reply));
      EXPECT_EQ(reply.body, c.want);
      // The encoding is cleared along with the decoding. An empty one marks plain text, so
      // decoding the same reply again would leave it alone.
      EXPECT_EQ(reply.content_encoding, "");
    } catch (const ScError& e) {
      // Successes and failures share `want`: a case meant to fail that returns normally is caught
      // by the body comparison above, since its body is not the failure text.
      EXPECT_TRUE(starts_with(e.what(), c.want)) << e.what();
    }
  }
  // At the bound itself: whole.
  HttpReply at_bound{200, squeezed(std::string(CurlSession::kMaxReplyBytes, 'x'), 15 + 16), "gzip"};
  ASSERT_TRUE(CurlSession::decode(at_bound));
  EXPECT_EQ(at_bound.body.size(), CurlSession::kMaxReplyBytes);
  // Encodings only libcurl decodes are left as they came.
  for (const char* other : {"br", "zstd", "gzip, gzip", "compress"}) {
    HttpReply reply{200, gz, other};
    // An encoding it does not handle gives false and not an exception, and the body has to stay
    // intact so that it can still be decoded elsewhere.
    EXPECT_FALSE(CurlSession::decode(reply)) << other;
    EXPECT_EQ(reply.body, gz);
  }
}

TEST(Transport, KeysWithLineBreaksOrNulNeverReachTheWire) {
  struct Case {
    std::string access, secret;
  };
  // A line break inside a header value ends that header, and what follows would be read as a
  // header of its own, here `X-Injected`. The third case has a lone carriage return at the end.
  // The last needs its length of 16, or the string would stop at the NUL.
  const Case cases[] = {
      {"test-access\r\nX-Injected: 1", "test-secret"},
      {"test-access", "test-secret\nX-Injected: 1"},
      {"test-access\r", "test-secret"},
      {"test-access", std::string("test-secret\0tail", 16)},
  };
  // Declared outside the loop, so its connection count covers all cases together.
  RawServer listener(RawServer::Mode::Hold);
  for (const auto& c : cases) {
    ScCreds creds = creds_for(listener.url());
    creds.access_key = c.access;
    creds.secret_key = c.secret;
    // Bad keys do not stop the client from being built; they are refused when a request is made,
    // before any connection is opened.
    TenableScClient client(creds, 1.0);
    EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }),
              "RejectedHeader: header value contains a line break or NUL");
    // The POST is tried as well because it also sends a body and a `Content-Type`, yet it must be
    // refused in the same way.
    ordered_json body = {{"a", 1}};
    EXPECT_EQ(sc_error_of([&] { client._request("POST", "analysis", &body); }),
              "RejectedHeader: header value contains a line break or NUL");
  }
  // Gives the listener time to notice a late connection; without the pause, a count of 0 could
  // only mean that it had not been counted yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(listener.connections(), 0);
}

TEST(Tls, SelfSignedCertificateFailsUnlessVerificationIsOff) {
  ScStandin srv([](const httplib::Request&, httplib::Response& res) { send_json(res, envelope({{"version", "6.4.0"}})); },
             &self_signed_cert());
  {
    TenableScClient client(creds_for(srv.url(), true), 5.0);
    std::string text = sc_error_of([&] { client._request("GET", "system"); });
    EXPECT_TRUE(starts_with(text, "TLSError: ")) << text;
    EXPECT_NE(text.find("self-signed certificate"), std::string::npos) << text;
  }
  // The handshake failed, so no HTTP request arrived and the key headers were not sent.
  EXPECT_EQ(srv.request_count(), 0u);
  {
    // With verification off the client must stay silent, so whatever it prints during the two
    // calls is caught and compared with nothing.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TenableScClient client(creds_for(srv.url(), false), 5.0);
    ordered_json first = client.system();
    ordered_json second = client.system();
    // Both captures end before the first check, so that the output of a failing check is not
    // swallowed by them.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first["version"], "6.4.0");
    EXPECT_EQ(second, first);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("X-ApiKey"), "accesskey=test-access; secretkey=test-secret");
  // The same port for both requests shows that the second one reused the TLS connection and needed
  // no new handshake.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
}

TEST(Redirects, AreFollowedToTheLastReply) {
  ScStandin srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/rest/system") return res.set_redirect("/rest/moved/system", 302);
    if (req.path == "/rest/analysis") return res.set_redirect("/rest/moved/analysis", 302);
    if (req.path == "/rest/keep") return res.set_redirect("/rest/moved/keep", 307);
    // Echoes the method and body that arrived after the redirect, which shows what the client
    // turned the request into.
    send_json(res, envelope({{"method", req.method}, {"body", req.body}}));
  });
  TenableScClient client(srv.creds());
  ordered_json body = {{"type", "vuln"}};
  EXPECT_EQ(client._request("GET", "system")["response"]["method"], "GET");
  // A 302 turns a POST into a GET without body; a 307 keeps both.
  EXPECT_EQ(client._request("POST", "analysis", &body)["response"],
            ordered_json({{"method", "GET"}, {"body", ""}}));
  EXPECT_EQ(client._request("POST", "keep", &body)["response"],
            ordered_json({{"method", "POST"}, {"body", R"({"type":"vuln"})"}}));
  auto reqs = srv.requests();
  // Three calls with one redirect each make six requests. The key header is expected on all of
  // them, because the redirects stay on the same server.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("X-ApiKey"), "accesskey=test-access; secretkey=test-secret");
  EXPECT_EQ(reqs[1].target, "/rest/moved/system");
}

TEST(Redirects, EndlessRedirectsFail) {
  ScStandin srv([](const httplib::Request&, httplib::Response& res) { res.set_redirect("/rest/system", 302); });
  TenableScClient client(srv.creds());
  EXPECT_EQ(sc_error_of([&] { client._request("GET", "system"); }),
            "TooManyRedirects: Maximum (10) redirects followed");
  // The first request plus 10 followed redirects make 11; the redirect in the eleventh reply is
  // not followed.
  EXPECT_EQ(srv.request_count(), 11u);
}

TEST(Redirects, KeyIsNotSentToAnotherServer) {
  ScStandin other([](const httplib::Request&, httplib::Response& res) { send_json(res, envelope({{"other", true}})); });
  // `other` is declared first because this handler uses its address, and it is destroyed only
  // after `srv` has gone.
  ScStandin srv([&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/rest/system", 302);
  });
  TenableScClient client(srv.creds());
  EXPECT_EQ(client.system()["other"], true);
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Only the key is held back: the redirect is followed, the reply is used, and ordinary headers
  // such as `Accept` still go along.
  EXPECT_FALSE(reqs[0].has_header("X-ApiKey"));
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(srv.requests().at(0).header("X-ApiKey"), "accesskey=test-access; secretkey=test-secret");
}

TEST(Probes, ReturnTheResponseOrAnEmptyRecord) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // A missing, null or false `response` gives an empty object, so callers can look up members
  // without a check. Non-empty text is returned as it is; `license_info()` is stricter and refuses
  // it.
  const Case cases[] = {
      {R"({"response":{"version":"6.4.0","buildID":"x"}})", R"({"version":"6.4.0","buildID":"x"})"},
      {R"({"type":"regular"})", "{}"},
      {R"({"response":null})", "{}"},
      {R"({"response":false})", "{}"},
      {R"({"response":"odd"})", "\"odd\""},
  };
  for (const auto& c : cases) {
    ScStandin srv(fixed(200, c.reply));
    TenableScClient client(srv.creds());
    EXPECT_EQ(client.system().dump(), c.want) << c.reply;
    EXPECT_EQ(client.whoami().dump(), c.want) << c.reply;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/rest/system");
    EXPECT_EQ(reqs[1].target, "/rest/currentUser");
  }
}

TEST(Probes, NonObjectReplyIsNotAnScError) {
  // The exchange succeeds and the body is valid JSON, so `_request` itself would return it. The
  // probes refuse it because a list has no `response` member to take.
  ScStandin srv(fixed(200, "[1,2]"));
  TenableScClient client(srv.creds());
  EXPECT_THROW(client.system(), ScReplyError);
  EXPECT_THROW(client.whoami(), ScReplyError);
}

}  // namespace
