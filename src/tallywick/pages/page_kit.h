#pragma once
// What every page file works with, named once: the frame's request, reply,
// declaration and registration, the server error, the server client, and the
// audit log's writer and names.
#include <nlohmann/json.hpp>

#include "tallywick/audit/record.h"
#include "tallywick/audit/writer.h"
#include "tallywick/sc/client.h"
#include "tallywick/web/page.h"
#include "tallywick/web/page_client.h"
#include "tallywick/web/page_frame.h"
#include "tallywick/web/server_error.h"
#include "tallywick/web/stream.h"

namespace tallywick::pages {

using nlohmann::json;

using web::Page;
using web::PageFrame;
using web::PageRegistration;
using web::PageReply;
using web::PageRequest;
using web::Router;
using web::_get_client;
using web::confirmed;
using web::error_help;
using web::error_help_html;
using web::error_more_html;
using web::framed;
using web::may_stream;
using web::ServerError;

using audit::_audit;
namespace actions = audit::actions;
namespace keys = audit::keys;

using sc::RepoSummary;
using sc::ScError;
using sc::TenableScClient;
using sc::to_json;

}  // namespace tallywick::pages
