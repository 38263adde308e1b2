#pragma once
// Pages that take a while are sent in two steps: the layout and a progress
// notice as soon as the page knows it will answer (no redirect, no 404), then
// the content when it is ready. Plain HTML and the stylesheet do the showing
// (no script): the notice's last line is the only one shown, it appears only
// after a moment (so a quick page never flickers), and it is hidden once the
// content follows it.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "tallywick/web/page.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tallywick::web {

// Called by a page handler once it will answer with `template_name` whatever
// the server says: from now on the frame may start sending it. A handler
// that never calls it is answered whole, as any other.
void may_stream(const std::string& template_name);

// Runs `handler` for `req` on a thread of its own. A reply ready within a
// moment, or one that never allowed streaming, goes to `finish` as usual;
// otherwise `res` gets a streamed answer, and closing the connection cancels
// the requests of the view not yet sent. `render` turns a page reply into
// HTML; `before_stream` runs just before a streamed answer is set up; `report` is told of an exception that escaped after streaming began.
using RenderReply = std::function<void(PageReply&)>;
using ReportFailure = std::function<void(std::exception_ptr)>;
void run_streamable(const PageHandler& handler, const PageRequest& req, httplib::Response& res,
                    const RenderReply& render, const ReportFailure& report,
                    const std::function<void(PageReply&)>& finish, const std::function<void()>& before_stream);

// What the operator is told of a failure that ended a page: for a server
// reply of an unexpected shape, its description; nothing for other failures
// (their details go to the console only).
std::optional<std::string> failure_cause(std::exception_ptr failure);

// Runs `handler` for `req` on a thread of its own and waits for its reply, as
// for a download: when `client_gone` says the client went away, the requests
// of the view not yet sent are not sent.
PageReply run_watched(const PageHandler& handler, const PageRequest& req, const std::function<bool()>& client_gone);

}  // namespace tallywick::web
