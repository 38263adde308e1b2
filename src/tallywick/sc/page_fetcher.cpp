#include "tallywick/sc/page_fetcher.h"

#include <utility>

#include "tallywick/progress.h"

namespace tallywick::sc {

namespace {
// Pages fetched and not yet read: enough to ride over a slow reading, few
// enough that a reader's memory stays a page or two.
constexpr std::size_t kHeld = 2;
}  // namespace

PageFetcher::PageFetcher(const TenableScClient& like)
    : creds_(like.creds()), timeout_(like.timeout()), view_(ViewProgress::current()) {}

PageFetcher::~PageFetcher() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    ++generation_;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageFetcher::start(BodyAt body_at, long long from, long long step, long long end) {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    ready_.clear();
    body_at_ = std::move(body_at);
    next_ = from;
    step_ = step;
    end_ = end;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

std::optional<HttpReply> PageFetcher::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !ready_.empty() || (!busy_ && !planned()); });
  if (ready_.empty()) return std::nullopt;
  Fetched f = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  cv_.notify_all();
  if (f.failure) std::rethrow_exception(f.failure);
  return std::move(f.reply);
}

void PageFetcher::stop() {
  std::unique_lock lock(mu_);
  ++generation_;
  ready_.clear();
  end_ = next_;
  cv_.wait(lock, [&] { return !busy_; });
}

void PageFetcher::run() {
  ViewProgress::set_current(view_);
  std::unique_ptr<TenableScClient> client;  // made and used on this thread only
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || (planned() && ready_.size() < kHeld); });
    if (quit_) return;
    if (view_ && view_->cancelled()) {
      // The reader stops at its next page; nothing more is asked for.
      end_ = next_;
      cv_.notify_all();
      continue;
    }
    const std::uint64_t generation = generation_;
    ordered_json body = body_at_(next_);
    next_ += step_;
    busy_ = true;
    lock.unlock();
    Fetched f;
    try {
      if (!client) client = std::make_unique<TenableScClient>(creds_, timeout_);
      f.reply = client->_request_unread("POST", "analysis", &body);
    } catch (...) {
      f.failure = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    if (generation == generation_) {
      // Nothing is asked for after a failure, as a reader asking page by page would not.
      if (f.failure) end_ = next_;
      ready_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
}

PageFetcher& PageFetchers::of(const TenableScClient& reader) {
  std::lock_guard lock(mu_);
  std::unique_ptr<PageFetcher>& f = fetchers_[&reader];
  if (!f) f = std::make_unique<PageFetcher>(reader);
  return *f;
}

}  // namespace tallywick::sc
