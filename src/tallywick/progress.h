#pragma once
// How far one page view's reading of the server has come. Written by the
// threads that fetch, read by the thread that streams the page, so every
// member is atomic; nothing here blocks.
#include <atomic>

namespace tallywick {

class ViewProgress {
 public:
  struct Snapshot {
    long long parts_done = 0;   // repositories (or scan results) finished
    long long parts_total = 0;  // of all that are to be read; 0 while unknown
    long long rows = 0;         // rows read so far
  };

  void add_parts(long long n) { parts_total_.fetch_add(n, std::memory_order_relaxed); }
  void part_done() { parts_done_.fetch_add(1, std::memory_order_relaxed); }
  void add_rows(long long n) { rows_.fetch_add(n, std::memory_order_relaxed); }
  Snapshot snapshot() const {
    return {parts_done_.load(std::memory_order_relaxed), parts_total_.load(std::memory_order_relaxed),
            rows_.load(std::memory_order_relaxed)};
  }

  // What the parts are, for the notice: "repository" / "repositories" unless told.
  void set_units(const char* one, const char* many) {
    one_.store(one, std::memory_order_relaxed);
    many_.store(many, std::memory_order_relaxed);
  }
  const char* unit(long long count) const {
    return (count == 1 ? one_ : many_).load(std::memory_order_relaxed);
  }

  // Set while the view waits for its turn among the heavy views.
  void set_queued(bool yes) { queued_.store(yes, std::memory_order_relaxed); }
  bool queued() const { return queued_.load(std::memory_order_relaxed); }
  // A new phase of the view: its name, its unit of parts and how many there
  // are. Parts and rows count afresh, so the line never mixes units or seems
  // to go backwards ("3 of 20 repositories" then "4 of 207 scan results").
  void begin_phase(const char* name, const char* one, const char* many, long long parts_total) {
    phase_.store(name, std::memory_order_relaxed);
    set_units(one, many);
    parts_done_.store(0, std::memory_order_relaxed);
    rows_.store(0, std::memory_order_relaxed);
    parts_total_.store(parts_total, std::memory_order_relaxed);
  }
  // What is being read, for the notice; nullptr before any phase.
  const char* phase() const { return phase_.load(std::memory_order_relaxed); }

  // Set once the browser has gone away: requests not yet sent are not sent.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // The view the calling thread works for, or nullptr (tests, the command line).
  static ViewProgress* current() { return current_; }
  static void set_current(ViewProgress* p) { current_ = p; }

 private:
  std::atomic<long long> parts_done_{0};
  std::atomic<long long> parts_total_{0};
  std::atomic<long long> rows_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> queued_{false};
  std::atomic<const char*> one_{"repository"};
  std::atomic<const char*> many_{"repositories"};
  std::atomic<const char*> phase_{nullptr};
  static inline thread_local ViewProgress* current_ = nullptr;
};

}  // namespace tallywick
