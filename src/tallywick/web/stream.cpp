/*
 * Answers a page request from a worker thread, so the request's own thread can show progress or
 * drop the work when the browser leaves. The two threads share one ViewState: the worker posts its
 * reply or exception there and the request side waits on its condition variable. A handler that
 * calls may_stream lets run_streamable send the layout head and a running notice before the
 * content exists, and the end of the page then follows in the same chunked answer. Any other
 * handler is answered whole, and run_watched never streams.
 */
#include "tallywick/web/stream.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "tallywick/progress.h"
#include "tallywick/sc/client.h"
#include "tallywick/web/render.h"

namespace tallywick::web {

namespace {

using Clock = std::chrono::steady_clock;

// A page ready within this time is sent whole: no notice, no flicker.
constexpr auto kQuiet = std::chrono::milliseconds(100);
// How often the notice is brought up to date (and a vanished browser noticed).
constexpr auto kTick = std::chrono::milliseconds(250);

// Held by shared_ptr from both the worker and the request side, so it outlives whichever ends
// first. `mu` guards the flags, the template name, the reply and the failure; `progress` is also
// used without it.
struct ViewState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool streamable = false;
  std::string template_name;
  PageReply reply;
  std::exception_ptr failure;
  ViewProgress progress;
};

// Set only on a streamable view's worker thread, so may_stream finds its view without the handler
// passing it along; null elsewhere.
thread_local ViewState* tl_view = nullptr;

// A phase that is null and a total of zero parts both drop out, which leaves the row count alone.
std::string progress_line(const ViewProgress& p) {
  if (p.queued())
    return "<p class=\"working-step\">Queued: other views are reading the whole estate; this one starts when one of "
           "them ends</p>\n";
  ViewProgress::Snapshot s = p.snapshot();
  std::string text;
  if (const char* phase = p.phase()) text = std::string(phase) + ": ";
  if (s.parts_total > 0)
    text += format_count(s.parts_done) + " of " + format_count(s.parts_total) + " " + p.unit(s.parts_total) +
           " read, ";
  text += format_count(s.rows) + (s.rows == 1 ? " row" : " rows") + " so far";
  return "<p class=\"working-step\">" + text + "</p>\n";
}

// The div stays open on purpose: each progress line lands inside it, and rest_of_page begins by
// closing it.
const char* kNoticeStart =
    "<div class=\"working\" role=\"status\" aria-live=\"polite\">"
    "<p class=\"working-title\"><span class=\"spinner\" aria-hidden=\"true\"></span>Reading the server\u2026</p>\n";

const char* kFailedContent =
    "<section class=\"error-box\"><h1>Something went wrong</h1>"
    "<p>Something went wrong while answering this request.</p><p><a href=\"/\">Back to the dashboard</a></p></section>";

// What follows the notice once the view has ended.
std::string rest_of_page(const std::string& head, ViewState& v, const ReportFailure& report) {
  // Status 200 and the head are already out, so a failure can only be shown as content inside the
  // page.
  if (v.failure) {
    report(v.failure);
    std::string content = kFailedContent;
    // The cause goes in as a paragraph of its own after the first one; the 4 is the length of
    // "</p>".
    if (auto cause = failure_cause(v.failure))
      content.insert(content.find("</p>") + 4, "<p><bdi>" + escape_html(*cause) + "</bdi></p>");
    return "</div>\n" + content + "</main></body></html>\n";
  }
  const std::string& body = v.reply.body;
  if (!v.reply.location.empty())
    return "</div>\n<p><a href=\"" + v.reply.location + "\">Continue</a></p></main></body></html>\n";
  // The browser already has the head, so only what follows it is sent: with a head of 900 bytes
  // and a body of 5000, the last 4100.
  if (body.compare(0, head.size(), head) == 0) return "</div>\n" + body.substr(head.size());
  return "</div>\n" + body;
}

// Runs `work` for `view` on a thread of its own; the view is done when the
// work returns or throws. Only a streamable view answers may_stream.
void start_view(const std::shared_ptr<ViewState>& view, std::function<PageReply()> work, bool streamable) {
  std::thread([view, work = std::move(work), streamable] {
    if (streamable) tl_view = view.get();
    ViewProgress::set_current(&view->progress);
    PageReply reply;
    std::exception_ptr failure;
    try {
      reply = work();
    } catch (...) {
      failure = std::current_exception();
    }
    ViewProgress::set_current(nullptr);
    tl_view = nullptr;
    // A view that read rows freed much memory; hand it back, or each view's
    // peak would stand on the scattered remains of the last one.
    if (view->progress.snapshot().rows > 0) ::malloc_trim(0);
    {
      // The reply is stored before `done` is seen, under one lock, so a waiter that sees `done`
      // may read reply and failure without locking again.
      std::lock_guard lock(view->mu);
      view->reply = std::move(reply);
      view->failure = failure;
      view->done = true;
    }
    view->cv.notify_all();
  }).detach();
}

}  // namespace

// A null pointer and any exception but ScReplyError give nothing.
std::optional<std::string> failure_cause(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const sc::ScReplyError& e) {
    return "The reply from the server was not what this page reads: " + std::string(e.what());
  } catch (...) {
  }
  return std::nullopt;
}

void may_stream(const std::string& template_name) {
  ViewState* v = tl_view;
  // Not a streamable view's thread: the call does nothing and the reply is sent whole.
  if (!v) return;
  {
    std::lock_guard lock(v->mu);
    v->streamable = true;
    v->template_name = template_name;
  }
  v->cv.notify_all();
}

PageReply run_watched(const PageHandler& handler, const PageRequest& req, const std::function<bool()>& client_gone) {
  auto view = std::make_shared<ViewState>();
  start_view(view, [handler, req] { return handler(req); }, false);

  std::unique_lock lock(view->mu);
  // Wakes at least every 250 ms to ask whether the client is still there. Cancelling does not end
  // the wait: the loop leaves only when the handler has returned or thrown.
  while (!view->done) {
    view->cv.wait_for(lock, kTick, [&] { return view->done; });
    if (!view->done && !view->progress.cancelled() && client_gone()) view->progress.cancel();
  }
  if (view->failure) std::rethrow_exception(view->failure);
  return std::move(view->reply);
}

void run_streamable(const PageHandler& handler, const PageRequest& req, httplib::Response& res,
                    const RenderReply& render, const ReportFailure& report,
                    const std::function<void(PageReply&)>& finish, const std::function<void()>& before_stream) {
  auto view = std::make_shared<ViewState>();
  const auto started = Clock::now();
  start_view(view,
             [handler, req, render] {
               PageReply reply = handler(req);
               render(reply);
               return reply;
             },
             true);

  {
    std::unique_lock lock(view->mu);
    // No time limit here: until the handler allows streaming, it may still answer with a redirect
    // or an error.
    view->cv.wait(lock, [&] { return view->done || view->streamable; });
    // The quiet time counts from the start of the request. A handler that allows streaming after
    // 30 ms has 70 ms left to finish; one that takes 400 ms is streamed at once.
    if (!view->done) view->cv.wait_until(lock, started + kQuiet, [&] { return view->done; });
    if (view->done) {
      // Nothing has been sent yet, so the caller can still answer with an error of its own.
      if (view->failure) std::rethrow_exception(view->failure);
      lock.unlock();
      finish(view->reply);
      return;
    }
  }

  std::string head = render_layout_head(view->template_name);
  before_stream();
  res.status = 200;
  res.set_chunked_content_provider(
      "text/html; charset=utf-8", [view, head, report](std::size_t, httplib::DataSink& sink) {
        auto send = [&](const std::string& s) { return sink.write(s.data(), s.size()); };
        bool open = send(head + kNoticeStart);
        std::string last;
        std::unique_lock lock(view->mu);
        while (open && !view->done) {
          view->cv.wait_for(lock, kTick, [&] { return view->done; });
          if (view->done) break;
          std::string line = progress_line(view->progress);
          // A write may block on a slow connection; without the lock held, the worker can still
          // post its reply meanwhile.
          lock.unlock();
          // An unchanged line still goes out as a blank: a closed tab shows as a failed write.
          open = send(line == last ? std::string("\n") : line);
          last = std::move(line);
          lock.lock();
        }
        if (!open) {
          view->progress.cancel();  // the requests not yet sent are not sent
          return false;
        }
        lock.unlock();
        // Read without the lock: once `done` is set, the worker no longer touches reply or
        // failure.
        send(rest_of_page(head, *view, report));
        sink.done();
        return true;
      });
}

}  // namespace tallywick::web
