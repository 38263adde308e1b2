#include "tallywick/sc/curl_session.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "tallywick/sc/client.h"
#include "tallywick/text.h"

namespace tallywick::sc {
namespace {

static_assert(CURL_ERROR_SIZE <= 256, "error buffer too small");

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The short name of a failure class.
std::string failure_kind(CURLcode rc, long os_errno) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "NameNotResolved";
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? "ConnectionRefused" : "ConnectionFailed";
    case CURLE_OPERATION_TIMEDOUT:
      return "Timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return "TLSError";
    case CURLE_URL_MALFORMAT:
      return "InvalidURL";
    case CURLE_TOO_MANY_REDIRECTS:
      return "TooManyRedirects";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "ConnectionReset";
    case CURLE_GOT_NOTHING:
      return "EmptyReply";
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2_STREAM:
      return "BrokenStream";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // schemes are checked before sending; this is HTTP/0.9 and the like
    case CURLE_HTTP2:
    case CURLE_HTTP3:
      return "ProtocolError";
    default:
      return "TransportError";
  }
}

[[noreturn]] void fail(std::string_view kind, std::string_view text) {
  std::string message = std::string(kind) + ": " + text::utf8_clean(text);
  if (kind == "NameNotResolved" || kind == "ConnectionRefused" || kind == "ConnectionFailed")
    throw ScUnreachable(message);
  throw ScError(message);
}

// Where a reply body goes. The announced length is reserved up front (within
// the bound), so a large reply is not copied over and over as it grows.
struct Sink {
  CURL* handle;
  std::string* body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t bytes = size * n;
  if (bytes > CurlSession::kMaxReplyBytes - sink->body->size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  if (sink->body->empty()) {
    // For a compressed reply this is the encoded length: a first guess only.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
      sink->body->reserve(static_cast<std::size_t>(
          std::min(length, static_cast<curl_off_t>(CurlSession::kMaxReplyBytes))));
  }
  sink->body->append(data, bytes);
  return bytes;
}

[[noreturn]] void fail_too_large() {
  fail("ReplyTooLarge", std::string("the reply is larger than ") + CurlSession::kMaxReplyText + " (" +
                            std::to_string(CurlSession::kMaxReplyBytes) + " bytes)");
}

// libcurl calls this each time a transfer is about to send its request. A
// second call within one transfer means libcurl found its reused connection
// dead after the request went out and wants to send it again on a new one:
// the server may have acted on the first (a DELETE twice is "not found").
int before_sending(void* attempts, char*, char*, int, int) {
  int& n = *static_cast<int*>(attempts);
  return ++n > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// What libcurl says when a connection closes without a reply, which is what
// the refused resend amounts to.
constexpr const char* kNoReplyText = "Empty reply from server";

// Scheme, host and port of a URL, as far as the key's destination goes.
struct Origin {
  std::string scheme, host, port;
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses like libcurl does, but without guessing a missing scheme.
Origin parse_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) fail("TransportError", "out of memory");
  Origin o;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    fail("InvalidURL", std::string(curl_url_strerror(rc)) + ": " + url);
  }
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return lower(s);
  };
  o.scheme = part(CURLUPART_SCHEME, 0);
  o.host = part(CURLUPART_HOST, 0);
  o.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (o.scheme != "http" && o.scheme != "https")
    fail("InvalidURL", "Protocol \"" + o.scheme + "\" not supported or disabled in libcurl");
  return o;
}

// The key may follow a redirect only to the same server, or from plain HTTP
// on port 80 to HTTPS on port 443 of the same host.
bool key_may_follow(const Origin& from, const Origin& to) {
  if (from.host != to.host) return false;
  if (from.scheme == to.scheme && from.port == to.port) return true;
  return from.scheme == "http" && from.port == "80" && to.scheme == "https" && to.port == "443";
}

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& h) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (!next) fail("TransportError", "out of memory");
    list = next;
  }
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

CurlSession::CurlSession(std::string api_key, bool verify_tls, double timeout)
    : handle_(nullptr), timeout_ms_(1), api_key_(std::move(api_key)), key_ok_(!has_line_break_or_nul(api_key_)) {
  global_init_once();
  errbuf_[0] = '\0';
  CURL* h = curl_easy_init();
  handle_ = h;
  if (!h) return;  // reported by send()

  double t = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 86400.0) : 0.001;
  timeout_ms_ = static_cast<long>(std::ceil(t * 1000.0));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  // JSON pages shrink about tenfold. libcurl decodes before `collect`, so the
  // body bound counts decoded bytes; a server that ignores the ask is read as before.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &before_sending);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &attempts_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by send(), see there
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
}

std::string CurlSession::timeout_note() const {
  long whole = timeout_ms_ / 1000, tenths = (timeout_ms_ % 1000 + 99) / 100;
  if (tenths == 10) ++whole, tenths = 0;
  std::string seconds = std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "");
  return " (time-out " + seconds + (seconds == "1" ? " second)" : " seconds)");
}

CurlSession::~CurlSession() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

CurlSession::Hop CurlSession::perform(const std::string& method, const std::string& url,
                                      const std::string* body, bool with_key, bool decode,
                                      std::chrono::steady_clock::time_point deadline) {
  CURL* h = static_cast<CURL*>(handle_);
  using namespace std::chrono;
  const long left_ms = static_cast<long>(duration_cast<milliseconds>(deadline - steady_clock::now()).count());
  if (left_ms <= 0)
    fail("Timeout", "Operation timed out after " + std::to_string(timeout_ms_) + " milliseconds" + timeout_note());
  HeaderList headers;
  if (with_key) headers.add("X-ApiKey: " + api_key_);
  headers.add("Accept: application/json");
  headers.add("User-Agent: Quorvant-Tallywick/0.1");
  if (body) {
    headers.add("Content-Type: application/json");
    headers.add("Expect:");  // no 100-continue round trip
  }

  // The handle is reused: every method option is set afresh.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (method == "POST" || body) {
    const std::string empty;
    const std::string& data = body ? *body : empty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, data.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  }

  // The whole exchange, not each wait, is bounded: a server that trickles
  // a byte a second is cut off like one that never answers.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);

  Hop hop;
  Sink sink{h, &hop.reply.body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, decode ? 1L : 0L);
  errbuf_[0] = '\0';
  attempts_ = 0;
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) fail_too_large();
  if (rc == CURLE_ABORTED_BY_CALLBACK && attempts_ > 1) fail("EmptyReply", kNoReplyText);
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
    // libcurl counts in milliseconds of this hop; the operator set seconds.
    if (rc == CURLE_OPERATION_TIMEDOUT) text += timeout_note();
    fail(failure_kind(rc, os_errno), text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.reply.status);
  if (!decode) {
    curl_header* encoding = nullptr;
    if (curl_easy_header(h, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK && encoding)
      hop.reply.content_encoding = encoding->value;
  }
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.location = location;
  return hop;
}

// Redirects are followed here rather than by libcurl, which would send the
// X-ApiKey header to whatever host a redirect names: the key goes only to the
// server it was configured for.
HttpReply CurlSession::send(const std::string& method, const std::string& url, const std::string* body) {
  return send(method, url, body, true);
}

HttpReply CurlSession::send_undecoded(const std::string& method, const std::string& url, const std::string* body) {
  return send(method, url, body, false);
}

HttpReply CurlSession::send(const std::string& method, const std::string& url, const std::string* body,
                            bool decode) {
  if (!handle_) fail("TransportError", "could not create an HTTP session");
  if (url.find('\0') != std::string::npos) fail("InvalidURL", "URL contains a NUL character");
  Origin origin = parse_origin(url);
  if (!key_ok_) fail("RejectedHeader", "header value contains a line break or NUL");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  std::string cur_method = method;
  std::string cur_url = url;
  const std::string* cur_body = body;
  bool with_key = true;
  for (int redirects = 0;; ++redirects) {
    Hop hop = perform(cur_method, cur_url, cur_body, with_key, decode, deadline);
    long s = hop.reply.status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || hop.location.empty()) return std::move(hop.reply);
    if (redirects == kMaxRedirects)
      fail("TooManyRedirects", "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    // Browsers' rule: 303 turns anything into GET, 301/302 turn POST into GET.
    if ((s == 303 && cur_method != "HEAD") || (s == 302 && cur_method != "HEAD") ||
        (s == 301 && cur_method == "POST")) {
      cur_method = "GET";
      cur_body = nullptr;
    }
    Origin next = parse_origin(hop.location);
    if (!key_may_follow(origin, next)) with_key = false;
    origin = next;
    cur_url = hop.location;
  }
}

namespace {

// zlib's inflate over a whole body: gzip or zlib-wrapped deflate (window_bits
// 15 + 32 detects which), or raw deflate (-15).
std::optional<std::string> inflate_body(const std::string& in, int window_bits, std::string& why) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    why = "could not start decoding";
    return std::nullopt;
  }
  // A gzip body ends with its decoded length (modulo 4 GiB): sized once, a
  // 500 kB page is not grown and copied four times over. One byte more lets
  // the trailer be read with room to spare.
  std::size_t guess = in.size() * 8;
  if (window_bits > 15 && in.size() >= 18) {
    const auto* end = reinterpret_cast<const unsigned char*>(in.data() + in.size());
    const std::size_t stated = end[-4] | (end[-3] << 8) | (end[-2] << 16) | (std::size_t{end[-1]} << 24);
    if (stated > 0 && stated / 1100 <= in.size()) guess = stated + 1;  // deflate shrinks at most ~1032:1
  }
  std::string out;
  out.resize(std::min<std::size_t>(std::max<std::size_t>(guess, 4096), CurlSession::kMaxReplyBytes));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  std::size_t used = 0;
  bool too_large = false;
  while (rc != Z_STREAM_END) {
    if (used == out.size()) {
      if (out.size() >= CurlSession::kMaxReplyBytes) {
        too_large = true;
        break;
      }
      out.resize(std::min(out.size() * 2, CurlSession::kMaxReplyBytes));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
    rc = inflate(&z, Z_NO_FLUSH);
    used = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // Z_BUF_ERROR with input left means no progress: the body ends early.
      why = z.msg ? z.msg : (z.avail_in == 0 ? "the body ends before its end" : "invalid data");
      break;
    }
    if (z.avail_in == 0 && z.avail_out != 0) {
      why = "the body ends before its end";
      break;
    }
  }
  inflateEnd(&z);
  if (too_large) fail_too_large();
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(used);
  return out;
}

}  // namespace

bool CurlSession::decode(HttpReply& reply) {
  std::string encoding = lower(std::string(text::trim(reply.content_encoding)));
  if (encoding.empty() || encoding == "identity" || reply.body.empty()) {
    reply.content_encoding.clear();  // nothing to decode, as libcurl sees it
    return true;
  }
  std::string why;
  std::optional<std::string> out;
  if (encoding == "gzip" || encoding == "x-gzip") {
    out = inflate_body(reply.body, 15 + 16, why);
  } else if (encoding == "deflate") {
    // Servers send deflate both zlib-wrapped, as specified, and raw.
    out = inflate_body(reply.body, 15, why);
    if (!out) out = inflate_body(reply.body, -15, why);
  } else {
    return false;
  }
  if (!out) fail("BrokenStream", "Error while processing content unencoding: " + why);
  reply.body = std::move(*out);
  reply.content_encoding.clear();
  return true;
}

}  // namespace tallywick::sc
