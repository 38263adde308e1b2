#pragma once
// What an operator can do about a failed exchange with the server: the
// client's error texts sorted into their common causes, each with one line of
// advice. Hints are fixed texts: nothing of the message (and so no key) is
// ever copied into one.
#include <string_view>

namespace tallywick::sc {

enum class ErrorCause {
  other,          // no advice beyond the message itself
  bad_url,        // the URL cannot be used as written
  wrong_address,  // the host name does not resolve
  unreachable,    // nothing accepts the connection
  wrong_scheme,   // something answers, but not as Tenable.sc over this scheme
  tls,            // the certificate or the TLS handshake failed
  timeout,        // the server did not answer in time
  unauthorized,   // 401
  forbidden,      // 403
  not_found,      // 404: the URL leads to a web server without the REST interface
  // Refusals the server explains by its error_code:
  no_repository_access,  // 146: the user's group does not see the result's repository
  no_view,               // 142: a per-result query without a view the server found
  result_gone,           // 147: the scan result no longer exists
};

// Sorts an ScError message (as pages and audit records carry it). A failed
// reply's `error_code` (ServerWords::code; 0 when none) names some causes more
// precisely than its status does.
ErrorCause classify_error(std::string_view message, long long server_code = 0);

// A short name of the cause for page values ("bad_url", ...).
std::string_view cause_name(ErrorCause cause);

// One line of advice; empty for `other`.
std::string_view error_hint(ErrorCause cause);

}  // namespace tallywick::sc
