#pragma once
// One libcurl easy handle that carries every request of one client, so its
// connections are reused for the client's life. Transport failures come out
// as ScError "{kind}: {text}".
#include <string>

namespace tallywick {

struct HttpReply {
  long status = 0;
  std::string body;
};

class CurlSession {
 public:
  // api_key: the X-ApiKey header value. timeout: seconds, bounding the
  // connection attempt and each wait for reply data.
  CurlSession(std::string api_key, bool verify_tls, double timeout);
  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Sends one request (a body only for POST) and follows redirects; the
  // reply is the last one. Never retries. Throws ScError on transport failure.
  HttpReply send(const std::string& method, const std::string& url, const std::string* body);

  static constexpr int kMaxRedirects = 10;

 private:
  struct Hop {
    HttpReply reply;
    std::string location;  // absolute redirect target, empty when none
  };
  Hop perform(const std::string& method, const std::string& url, const std::string* body,
              bool with_key);

  void* handle_;  // CURL*
  std::string api_key_;
  bool key_ok_;
  char errbuf_[256];  // CURL_ERROR_SIZE
};

}  // namespace tallywick
