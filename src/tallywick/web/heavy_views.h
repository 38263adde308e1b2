#pragma once
// Views that read the whole estate or plan deletions (and their downloads)
// hold hundreds of MB each while they run: only a few run at a time. The
// others wait their turn and say so in their progress line; a view whose
// browser has gone away leaves the line without reading anything.
#include <stdexcept>

namespace tallywick::web {

inline constexpr int kDefaultHeavyViews = 2;

// How many heavy views may run at once (1 or more).
void set_heavy_view_limit(int n);
int heavy_view_limit();

// Sets malloc up for heavy views, once, before the first thread starts: big
// blocks (reply bodies, address sets) are mapped on their own and go back to
// the system when freed, and the reading threads share a few arenas, so two
// views side by side leave little of one pinned between the other's blocks.
void tune_memory_for_heavy_views();

// Thrown while waiting when the view's browser went away.
class ViewCancelled : public std::runtime_error {
 public:
  ViewCancelled() : std::runtime_error("the browser went away") {}
};

// Held by a heavy view for as long as it runs. Construction waits for a
// turn; it throws ViewCancelled when the view is cancelled while it waits.
// Within a Shared scope on the same thread it is that scope's turn, taken once.
class HeavyViewTurn {
 public:
  HeavyViewTurn();
  ~HeavyViewTurn();
  HeavyViewTurn(const HeavyViewTurn&) = delete;
  HeavyViewTurn& operator=(const HeavyViewTurn&) = delete;

  // While it lives, turns taken on this thread are the one already held
  // (a download's turn, taken by the frame, covers the page's own).
  class Shared {
   public:
    Shared();
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    bool outer_;
  };

 private:
  bool held_ = false;
};

}  // namespace tallywick::web
