/*
 * Spreads n jobs over worker threads that claim indexes from one atomic counter, the calling
 * thread being one of the workers. A failure sets a shared stop flag, and the one with the lowest
 * index is kept under a mutex. Once all threads are joined it is thrown to the caller, an
 * unreachable server being reworded with the number of unanswered jobs.
 */
#include "tallywick/sc/fanout.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tallywick/progress.h"

namespace tallywick::sc {

namespace {

// One message for a server that went away: its first failure, and how much
// of the view it left undone, rather than the same failure once per job.
[[noreturn]] void stopped_answering(const ScUnreachable& first, std::size_t done, std::size_t n) {
  throw ScUnreachable(std::string(first.what()) + ". The server stopped answering: " + std::to_string(n - done) +
                      " of " + std::to_string(n) + " requests of this view were not answered.");
}

}  // namespace

void fan_out(TenableScClient& client, std::size_t n, int concurrency,
             const std::function<void(std::size_t, TenableScClient&)>& job) {
  // Read here on the calling thread and set again in each worker, so that a job finds the same
  // view on whichever thread it runs.
  ViewProgress* view = ViewProgress::current();
  auto cancelled = [view] { return view && view->cancelled(); };
  // The lower bound is applied before the cast, as a negative number would become a huge one.
  // Three jobs at a concurrency of 8 give 3 workers.
  std::size_t workers = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(concurrency, 1)));
  std::atomic<std::size_t> done{0};
  if (workers <= 1) {
    try {
      // `done` grows only after a job returns, so the failing job counts as unanswered.
      for (std::size_t i = 0; i < n && !cancelled(); ++i, ++done) job(i, client);
    } catch (const ScUnreachable& e) {
      stopped_answering(e, done, n);
    }
    return;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  // One above the last index, so a job's failure also replaces that of a client that could not be
  // made.
  std::size_t failed_at = n;
  std::exception_ptr failure;

  auto work = [&](TenableScClient* c) {
    ViewProgress::set_current(view);
    std::unique_ptr<TenableScClient> own;
    if (!c) {
      try {
        own = std::make_unique<TenableScClient>(client.creds(), client.timeout());
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
        stop = true;
        return;
      }
      c = own.get();
    }
    while (!stop && !cancelled()) {
      // Indexes are claimed in order, so every job below a failing one has already started and
      // still gets to report its own failure.
      std::size_t i = next.fetch_add(1);
      if (i >= n) break;
      try {
        job(i, *c);
        ++done;
      } catch (...) {
        std::lock_guard lock(mu);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
        stop = true;
      }
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work, nullptr);
  work(&client);  // the calling thread takes its share with the client it already has
  for (auto& t : threads) t.join();
  // Read without the lock, since the joins above ended every other writer.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const ScUnreachable& e) {
    stopped_answering(e, done, n);
  }
}

void throw_if_cancelled() {
  ViewProgress* view = ViewProgress::current();
  if (view && view->cancelled()) throw ScError("Cancelled: the page was closed before it was complete.");
}

}  // namespace tallywick::sc
