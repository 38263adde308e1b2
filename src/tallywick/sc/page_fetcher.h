#pragma once
// The pages of a paged query asked for ahead, one request at a time, by a
// thread and connection of its own, while its reader reads the pages before:
// a reader's requests then follow each other without the reading between them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tallywick/sc/client.h"

namespace tallywick {
class ViewProgress;
}

namespace tallywick::sc {

class PageFetcher {
 public:
  // The request body of the page at an offset.
  using BodyAt = std::function<ordered_json(long long offset)>;

  // Requests go out with a client of its own, like `like`'s, made on the
  // fetcher's thread; the calling thread's view is the fetcher's view.
  explicit PageFetcher(const TenableScClient& like);
  ~PageFetcher();
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;

  // Asks for the pages at from, from + step, ... below `end` (step > 0; POST analysis),
  // in order, holding at most two unread; what an earlier start left is dropped.
  void start(BodyAt body_at, long long from, long long step, long long end);
  // The next page's reply as it travelled (TenableScClient::_request_unread),
  // in order; the failure of its request is thrown here instead. Nothing once
  // every page asked for was taken, or when the fetcher stopped early (the
  // view was cancelled). After a failure nothing more is asked for.
  std::optional<HttpReply> take();
  // Asks for nothing more, waits for the request under way and drops it.
  void stop();

 private:
  struct Fetched {
    HttpReply reply;
    std::exception_ptr failure;
  };
  void run();
  bool planned() const { return next_ < end_; }  // pages are left to ask for

  ScCreds creds_;
  double timeout_;
  ViewProgress* view_;
  std::mutex mu_;
  std::condition_variable cv_;
  BodyAt body_at_;              // guarded by mu_, as everything below
  long long next_ = 0, step_ = 0, end_ = 0;  // the plan; ended early by setting end_ to next_
  std::deque<Fetched> ready_;
  bool busy_ = false;           // a request is under way
  std::uint64_t generation_ = 0;  // a start or stop drops what an earlier plan still brings
  bool quit_ = false;
  std::thread thread_;
};

// One fetcher for each reading client of a fan-out, made when first asked for:
// a reader's sequences, one after another, share its fetcher and connection.
class PageFetchers {
 public:
  PageFetcher& of(const TenableScClient& reader);

 private:
  std::mutex mu_;
  std::map<const TenableScClient*, std::unique_ptr<PageFetcher>> fetchers_;  // guarded by mu_
};

}  // namespace tallywick::sc
