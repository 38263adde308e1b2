#pragma once
// One libcurl easy handle that carries every request of one client, so its
// connections are reused for the client's life. Transport failures come out
// as ScError "{kind}: {text}".
#include <chrono>
#include <cstddef>
#include <string>

namespace tallywick::sc {

struct HttpReply {
  long status = 0;
  std::string body;
  // Set only for a reply received undecoded: its Content-Encoding, as sent.
  std::string content_encoding;
};

class CurlSession {
 public:
  // api_key: the X-ApiKey header value. timeout: seconds, bounding each
  // request as a whole, redirects included, whatever the transfer speed.
  CurlSession(std::string api_key, bool verify_tls, double timeout);
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Sends one request (a body only for POST) and follows redirects; the
  // reply is the last one. Never retries, not even when a reused connection
  // turns out dead after the request went out. Throws ScError on transport
  // failure.
  HttpReply send(const std::string& method, const std::string& url, const std::string* body);
  // The same, the body left as it travelled (compressed), its encoding named
  // in the reply: a reader with a thread to spare decodes it with decode().
  HttpReply send_undecoded(const std::string& method, const std::string& url, const std::string* body);

  // Decodes a body send_undecoded() gave, as libcurl would have decoded it
  // (gzip, deflate, or none), within the same bound. False, and the body
  // left as it came, for an encoding decoded only by libcurl itself. Throws
  // ScError "BrokenStream: ..." for a body that is not what it claims, and
  // "ReplyTooLarge: ..." beyond the bound.
  static bool decode(HttpReply& reply);

  static constexpr int kMaxRedirects = 10;
  // No reply body may be larger, counted as decoded: a 1000-row page is a few megabytes.
  static constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
  static constexpr const char* kMaxReplyText = "64 MiB";

 private:
  struct Hop {
    HttpReply reply;
    std::string location;  // absolute redirect target, empty when none
  };
  HttpReply send(const std::string& method, const std::string& url, const std::string* body, bool decode);
  Hop perform(const std::string& method, const std::string& url, const std::string* body,
              bool with_key, bool decode, std::chrono::steady_clock::time_point deadline);

  // " (time-out 10 seconds)": what a time-out's text adds.
  std::string timeout_note() const;

  void* handle_;  // CURL*
  long timeout_ms_;
  int attempts_ = 0;  // times the current transfer was about to send its request
  std::string api_key_;
  bool key_ok_;
  char errbuf_[256];  // CURL_ERROR_SIZE
};

}  // namespace tallywick::sc
