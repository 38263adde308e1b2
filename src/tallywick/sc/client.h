#pragma once
// The program's only road to the Tenable.sc server.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tallywick/sc/creds.h"
#include "tallywick/sc/curl_session.h"
#include "tallywick/secret_scrub.h"
#include "tallywick/sc/records.h"
#include "tallywick/sc/server_words.h"
#include "tallywick/sc/sumip_page.h"

namespace tallywick::sc {

// Every failed exchange with the server; the message is shown to the operator,
// and beside it what the server itself said, when it said anything.
class ScError : public std::runtime_error {
 public:
  explicit ScError(const std::string& message, ServerWords words = {})
      : std::runtime_error(message), words_(std::move(words)) {}
  const ServerWords& server_words() const { return words_; }

 private:
  ServerWords words_;
};

// No connection could be made at all (no such host, refused, no route): the
// server is not there, so the rest of a view's requests would fail alike.
class ScUnreachable : public ScError {
 public:
  using ScError::ScError;
};

// A reply of an unexpected shape. Deliberately not an ScError: pages do not
// catch it, so the request ends with the generic 500 answer.
class ScReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reply text parsed as JSON; ScError "Non-JSON response from {path}: ..." otherwise.
ordered_json parse_reply_text(const std::string& text, const std::string& path);

// Lenient integer: never fails, 0 for what it cannot convert. nullptr = absent.
long long _to_int(const ordered_json* v);
inline long long _to_int(const ordered_json& v) { return _to_int(&v); }

class TenableScClient;

class PageFetcher;

// Lazy, single-pass sequence of one repository's IP rows. A page is requested
// only when a row beyond the current page is asked for (unless it reads
// ahead); a failing page throws from next() after every row of the earlier
// pages was handed out.
class IpRowSequence {
 public:
  IpRowSequence(TenableScClient& client, long long repo_id, long long page_size, long long max_records);
  // The addresses one stored scan result holds instead of a repository's.
  static IpRowSequence of_scan_result(TenableScClient& client, long long scan_result_id, long long page_size,
                                      long long max_records);
  IpRowSequence(IpRowSequence&& other) noexcept;
  IpRowSequence& operator=(IpRowSequence&&) = delete;
  ~IpRowSequence();

  // Once a page states how many rows the query holds, `fetcher` asks for the
  // pages after it (up to that many rows and max_records) while the earlier
  // ones are read: the same requests and rows, without the reading between
  // the requests. The fetcher must outlive the sequence and serve only it
  // meanwhile.
  void read_ahead(PageFetcher& fetcher) { fetcher_ = &fetcher; }

  // The next row, or nothing when the sequence has ended (or failed before).
  std::optional<IpRow> next();

 private:
  void fetch_page();
  // Has the fetcher ask for the pages from `from` on that `total` rows fill.
  void read_ahead_to(long long total, long long from);
  void stop_ahead();
  TenableScClient* client_;
  long long repo_id_;
  long long page_size_;
  long long max_records_;
  long long offset_ = 0;
  long long produced_ = 0;
  std::vector<IpRow> rows_;  // the current page's rows, converted as it was read
  std::size_t pos_ = 0;
  bool last_page_ = false;  // the current page is the last one
  bool done_ = false;
  std::optional<long long> scan_result_id_;  // set: pages of one scan result
  std::string ip_filter_;                    // set: only the addresses the server's "ip" filter keeps
  PageFetcher* fetcher_ = nullptr;           // set: pages may be asked for ahead
  bool ahead_ = false;                       // the fetcher is asking for this sequence's pages

  friend class TenableScClient;
};

class TenableScClient {
 public:
  explicit TenableScClient(ScCreds creds, double timeout = 30.0);
  ~TenableScClient();
  TenableScClient(const TenableScClient&) = delete;
  TenableScClient& operator=(const TenableScClient&) = delete;

  const ScCreds& creds() const { return creds_; }
  double timeout() const { return timeout_; }

  std::string _url(std::string_view path) const;
  // Sends one request; returns the parsed reply, any JSON value. Throws ScError.
  ordered_json _request(const std::string& method, const std::string& path,
                        const ordered_json* body = nullptr);
  // The same up to the parsing: the reply text of a status below 400.
  std::string _request_text(const std::string& method, const std::string& path,
                            const ordered_json* body = nullptr);
  // The reply as it travelled, for a reader with a thread to spare: not yet
  // decoded, its keys not yet hidden, read by _sumip_page_of. A failure is
  // thrown here, decoded and hidden, as from _request_text.
  HttpReply _request_unread(const std::string& method, const std::string& path,
                            const ordered_json* body = nullptr);
  // One page of the IP enumeration from a reply text _request_text gave, read
  // directly; a page of more than `max_rows` rows is a reply of the wrong shape.
  SumipPage _sumip_page_of(const std::string& text, long long repo_id, std::size_t max_rows);
  // The same from what _request_unread of a client with the same keys gave;
  // nothing when its encoding is one only libcurl itself decodes.
  std::optional<SumipPage> _sumip_page_of(HttpReply unread, long long repo_id, std::size_t max_rows);
  // `text` with the access key, the secret key and the X-ApiKey value hidden.
  std::string _scrub(std::string text) const;

  // The `response` of GET system / currentUser; an empty object when empty.
  ordered_json system();
  ordered_json whoami();
  // The `response` of GET status (licence state, the server's own IP count).
  ordered_json status();

  std::vector<RepoSummary> list_repositories();
  long long count_ips_in_repo(long long repo_id);
  // `ip_filter` (a network such as "10.1.2.0/24"), when not empty, asks the
  // server for the addresses within it only.
  IpRowSequence list_ips_in_repo(long long repo_id, long long page_size = 1000,
                                 long long max_records = 100000, const std::string& ip_filter = "");
  // The addresses one stored scan result holds, paged and lazy like
  // list_ips_in_repo. The rows carry repository_id 0: the query names no repository.
  IpRowSequence list_ips_in_scan_result(long long scan_result_id, long long page_size = 1000,
                                        long long max_records = 100000);

  std::vector<Finding> vuln_details_for_ip(const std::string& ip,
                                           std::optional<long long> repo_id = std::nullopt,
                                           long long max_records = 2000);
  // Nothing (the empty record) when the request fails with ScError.
  std::optional<IpInfo> ip_info(const std::string& ip, long long repo_id);

  std::vector<ScanResultRow> list_scan_results(std::optional<std::string> fields = std::nullopt);
  ordered_json delete_scan_result(long long scan_result_id);
  // The scan definitions the user can see (usable and manageable, each id
  // once), in the server's order.
  std::vector<ScanDefinition> list_scans();
  std::vector<ScanZone> list_scan_zones();

  LicenseFacts license_info();

 private:
  template <class F>
  auto _scrubbed(F&& f) -> decltype(f());
  void _scrub_values(ordered_json& v) const;
  std::vector<RepoSummary> _list_repositories();
  std::vector<ScanZone> _list_scan_zones();
  HttpReply _exchange(const std::string& method, const std::string& path, const ordered_json* body, bool decode);

  struct Session;
  ScCreds creds_;
  KeyScrubber scrubber_;  // this client's keys, prepared once
  double timeout_;
  std::unique_ptr<Session> _sess;
};

}  // namespace tallywick::sc
