#pragma once
// Requests of one page view to different repositories (or scan results), run
// side by side with a bounded number of connections.
#include <cstddef>
#include <functional>

#include "tallywick/sc/client.h"

namespace tallywick::sc {

inline constexpr int kDefaultConcurrency = 4;
inline constexpr int kMinConcurrency = 1;
inline constexpr int kMaxConcurrency = 16;

// Runs job(i, client) for every i in [0, n), taking indexes in order, on at
// most `concurrency` threads. Each thread has a client of its own built from
// `client`'s settings (libcurl handles are never shared between threads);
// with a concurrency of 1 every job runs in order on the calling thread with
// `client` itself, exactly as a plain loop would. A job handles the failures
// it expects; an exception escaping a job stops the jobs not yet started and
// is thrown here once every running job has ended (the lowest index wins, as
// in a plain loop). Jobs not yet started are skipped once the calling
// thread's view is cancelled; the caller decides what that means. A job that
// lets an ScUnreachable escape (no connection could be made) ends the view
// the same way, with one ScUnreachable naming the first failure and how many
// of the n jobs were left unanswered.
void fan_out(TenableScClient& client, std::size_t n, int concurrency,
             const std::function<void(std::size_t, TenableScClient&)>& job);

// Throws ScError when the calling thread's view was cancelled (the browser went away).
void throw_if_cancelled();

}  // namespace tallywick::sc
