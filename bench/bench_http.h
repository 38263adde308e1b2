#pragma once
// A bare libcurl client for the benchmarks: one handle, so its connection is
// reused from one request to the next, and the headers the program sends to
// the simulator, for replaying its requests as the network floor.
#include <curl/curl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"

namespace twbench {

// Obviously fake keys; the simulator accepts exactly these.
inline constexpr const char* kAccess = "bench-access";
inline constexpr const char* kSecret = "bench-secret";

inline std::size_t discard(char*, std::size_t size, std::size_t n, void* count) {
  *static_cast<std::size_t*>(count) += size * n;
  return size * n;
}

inline std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string body;
};

// A GET timed as a browser sees it: the first byte of the body (for a streamed
// page, the layout and the progress notice) and the last.
struct TimedReply {
  long status = 0;
  std::string body;
  double first_byte_ms = -1;
  double total_ms = 0;
};

struct TimedSink {
  std::chrono::steady_clock::time_point t0;
  TimedReply* reply;
};

inline std::size_t keep_timed(char* data, std::size_t size, std::size_t n, void* out) {
  auto* sink = static_cast<TimedSink*>(out);
  if (sink->reply->first_byte_ms < 0 && size * n > 0) sink->reply->first_byte_ms = ms_since(sink->t0);
  sink->reply->body.append(data, size * n);
  return size * n;
}

// One libcurl handle: its connection is reused from one request to the next.
class Http {
 public:
  Http() : h_(curl_easy_init()) {
    if (!h_) throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // Heavy views queue for their turn: six million-row views at once take many minutes.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 3600L);
  }
  ~Http() { curl_easy_cleanup(h_); }
  Http(const Http&) = delete;

  Reply send(const std::string& method, const std::string& url, const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    Reply r;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    setup(method, url, body, list);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    CURLcode rc = curl_easy_perform(h_);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  TimedReply timed_get(const std::string& url) {
    TimedReply r;
    setup("GET", url, "", nullptr);
    TimedSink sink{std::chrono::steady_clock::now(), &r};
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &keep_timed);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(h_);
    r.total_ms = ms_since(sink.t0);
    if (rc != CURLE_OK) throw std::runtime_error("GET " + url + ": " + curl_easy_strerror(rc));
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.first_byte_ms < 0) r.first_byte_ms = r.total_ms;
    return r;
  }

  // Sends and drops the body; returns the status and adds the byte count.
  long fetch_discard(const std::string& method, const std::string& url, const std::string& body,
                     curl_slist* headers, std::size_t& bytes) {
    setup(method, url, body, headers);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &bytes);
    CURLcode rc = curl_easy_perform(h_);
    if (rc != CURLE_OK) throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  void setup(const std::string& method, const std::string& url, const std::string& body, curl_slist* headers) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
    }
  }
  CURL* h_;
};

// The headers of the program's own requests to the simulator, GET and POST.
struct SimHeaders {
  SimHeaders() {
    std::string key = std::string("X-ApiKey: accesskey=") + kAccess + "; secretkey=" + kSecret;
    for (curl_slist** l : {&get, &post}) {
      *l = curl_slist_append(*l, key.c_str());
      *l = curl_slist_append(*l, "Accept: application/json");
      *l = curl_slist_append(*l, "User-Agent: Quorvant-Tallywick/0.1");
      // As the program asks; the floor drops the compressed bytes undecoded.
      *l = curl_slist_append(*l, "Accept-Encoding: gzip");
    }
    post = curl_slist_append(post, "Content-Type: application/json");
    post = curl_slist_append(post, "Expect:");
  }
  ~SimHeaders() {
    curl_slist_free_all(get);
    curl_slist_free_all(post);
  }
  SimHeaders(const SimHeaders&) = delete;
  curl_slist* get = nullptr;
  curl_slist* post = nullptr;
};

}  // namespace twbench
