/*
 * Decides how a prepared reply leaves the simulator: whether its body is compressed, when the link
 * has room for it, and whether a stored copy can stand in for new work. Compression and the cache
 * key ask the same function about the Accept-Encoding header, so a client that refuses gzip is not
 * handed a compressed copy. The link and the cache each guard their changing state with a mutex of
 * their own.
 */
#include "wire.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace sim {

// Walks the comma-separated items, and the first one named gzip or x-gzip decides. For "br,
// gzip;q=0.5" the second item gives the name "gzip" and the parameter "q=0.5"; the 5 makes it more
// than zero, so the answer is true. An empty header gives one empty item and false.
bool accepts_gzip(const std::string& accept_encoding) {
  std::size_t at = 0;
  while (at <= accept_encoding.size()) {
    std::size_t end = accept_encoding.find(',', at);
    if (end == std::string::npos) end = accept_encoding.size();
    std::string item = accept_encoding.substr(at, end - at);
    at = end + 1;
    const std::size_t semi = item.find(';');
    std::string name = item.substr(0, semi);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "gzip" && name != "x-gzip") continue;
    if (semi == std::string::npos) return true;
    std::string params = item.substr(semi + 1);
    params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 params.end());
    // q=0, q=0.0, q=0.000: refused.
    if (params.rfind("q=0", 0) == 0 && params.find_first_not_of("0.", 2) == std::string::npos) return false;
    return true;
  }
  return false;
}

std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // With room for the worst case, a single deflate call with Z_FINISH can complete the stream; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

void Wire::encode(const httplib::Request& req, httplib::Response& res) const {
  // JSON replies only; the library itself compresses the plain-text error
  // pages of the fault options when asked, as a web server in front would.
  if (res.body.empty() || res.get_header_value("Content-Type") != "application/json") return;
  if (gzip_ && accepts_gzip(req.get_header_value("Accept-Encoding"))) {
    res.body = gzip(res.body);
    res.set_header("Content-Encoding", "gzip");
    res.set_header("Vary", "Accept-Encoding");
  }
  // The library would compress a plain "application/json" body (once more):
  // the charset parameter keeps its hands off, encoded or not.
  res.headers.erase("Content-Type");
  // set_header adds an entry beside those already there, so the old type had to be erased first.
  res.set_header("Content-Type", "application/json;charset=UTF-8");
}

// Each reply books the link from the moment the previous one ends. At 8 Mbit/s a reply of
// 1,000,000 bytes takes one second, so two arriving together finish after one and two seconds.
void Wire::wait_for_link(std::size_t bytes) {
  if (bandwidth_mbit_ > 0) {
    using namespace std::chrono;
    const auto takes = duration_cast<steady_clock::duration>(
        duration<double>(static_cast<double>(bytes) * 8.0 / (static_cast<double>(bandwidth_mbit_) * 1e6)));
    steady_clock::time_point done;
    {
      std::lock_guard lock(mu_);
      // After an idle spell link_free_ lies in the past; taking the later time stops unused
      // bandwidth from being saved up.
      const auto start = std::max(steady_clock::now(), link_free_);
      link_free_ = start + takes;
      done = link_free_;
    }
    // Sleeps outside the lock, so other connections can book their turn meanwhile.
    std::this_thread::sleep_until(done);
  }
}

// The access number and the encoding are part of the key because the same query body can need a
// different reply for each.
std::string ReplyCache::key_of(const httplib::Request& req, int access) {
  if (req.method != "POST" || req.path != "/rest/analysis") return {};
  return std::to_string(access) + (accepts_gzip(req.get_header_value("Accept-Encoding")) ? " gzip " : " whole ") +
         req.body;
}

bool ReplyCache::fetch(const std::string& key, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return false;
  res.status = 200;
  res.body = it->second.body;
  res.set_header("Content-Type", it->second.content_type);
  if (!it->second.content_encoding.empty()) {
    res.set_header("Content-Encoding", it->second.content_encoding);
    res.set_header("Vary", "Accept-Encoding");
  }
  return true;
}

// Nothing is evicted: once a reply would pass the limit it is not stored, and room returns only
// with clear. With a limit of 1,000 and 900 in use, a key and body of 150 bytes are turned away.
// Headers do not count towards the size.
void ReplyCache::keep(const std::string& key, const httplib::Response& res) {
  if (res.status != 200) return;
  std::lock_guard lock(mu_);
  const std::size_t size = key.size() + res.body.size();
  if (bytes_ + size > max_bytes_ || kept_.count(key)) return;
  kept_[key] = {res.body, res.get_header_value("Content-Type"), res.get_header_value("Content-Encoding")};
  bytes_ += size;
}

void ReplyCache::clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
  bytes_ = 0;
}

}  // namespace sim
