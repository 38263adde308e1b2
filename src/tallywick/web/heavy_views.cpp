#include "tallywick/web/heavy_views.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tallywick/progress.h"

namespace tallywick::web {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_limit = kDefaultHeavyViews;
int g_running = 0;

// How often a waiting view looks whether its browser is still there.
constexpr auto kLook = std::chrono::milliseconds(100);

#if defined(__GLIBC__)
// Blocks from this size up are mapped on their own: a reply body, a result's
// address set, the index of held addresses.
constexpr int kMmapThreshold = 256 * 1024;
// Arenas for every thread together (glibc's default is 8 per core).
constexpr int kArenaMax = 4;
#endif

thread_local bool tl_shared = false;  // a turn held for this thread's work covers it

}  // namespace

void set_heavy_view_limit(int n) {
  {
    std::lock_guard lock(g_mu);
    g_limit = std::max(1, n);
  }
  g_cv.notify_all();
}

int heavy_view_limit() {
  std::lock_guard lock(g_mu);
  return g_limit;
}

HeavyViewTurn::HeavyViewTurn() {
  if (tl_shared) return;
  ViewProgress* progress = ViewProgress::current();
  std::unique_lock lock(g_mu);
  while (g_running >= g_limit) {
    if (progress) {
      progress->set_queued(true);
      if (progress->cancelled()) {
        progress->set_queued(false);
        throw ViewCancelled();
      }
    }
    g_cv.wait_for(lock, kLook);
  }
  ++g_running;
  held_ = true;
  if (progress) progress->set_queued(false);
}

HeavyViewTurn::~HeavyViewTurn() {
  if (!held_) return;
  {
    std::lock_guard lock(g_mu);
    --g_running;
  }
  g_cv.notify_all();
#if defined(__GLIBC__)
  // What the view freed stays resident in the reading threads' malloc arenas
  // otherwise, and the next heavy view's peak lands on top of it.
  malloc_trim(0);
#endif
}

void tune_memory_for_heavy_views() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc otherwise raises it after each big free, and
  // the next view's big blocks land in the arenas, where they stay.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, kArenaMax);
#endif
}

HeavyViewTurn::Shared::Shared() : outer_(tl_shared) { tl_shared = true; }
HeavyViewTurn::Shared::~Shared() { tl_shared = outer_; }

}  // namespace tallywick::web
