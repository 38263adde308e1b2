#include "tallywick/web/heavy_views.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tallywick/progress.h"

namespace tallywick::web {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_limit = kDefaultHeavyViews;
int g_running = 0;

// How often a waiting view looks whether its browser is still there.
constexpr auto kLook = std::chrono::milliseconds(100);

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
  if (progress) progress->set_queued(false);
}

HeavyViewTurn::~HeavyViewTurn() {
  {
    std::lock_guard lock(g_mu);
    --g_running;
  }
  g_cv.notify_all();
}

}  // namespace tallywick::web
