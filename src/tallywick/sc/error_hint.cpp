/*
 * Turns a failed exchange's message, and the server's own error code if there is one, into a
 * cause, and a cause into a short name and a line of advice. Classification goes from the most
 * precise evidence to the least: the code, then the words the message starts with, then its HTTP
 * status. Because it matches text, the prefixes here have to stay equal to those the client puts
 * in its errors. There is no state, and the name and advice are views of string literals, so they
 * stay valid for the whole run.
 */
#include "tallywick/sc/error_hint.h"

#include <string>

namespace tallywick::sc {
namespace {

// A text shorter than the prefix is simply unequal: substr cuts the length to what is there, and
// position 0 is valid even for an empty view.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "HTTP {status} from {path}: ..." → status, or 0.
int http_status(std::string_view message) {
  // The number must be exactly three digits at positions 5 to 7. "HTTP 404 from /x" builds 4, 40,
  // 404 and ends with i = 8; "HTTP 40 from" stops at i = 7 and gives 0.
  if (!starts_with(message, "HTTP ")) return 0;
  int status = 0;
  std::size_t i = 5;
  for (; i < message.size() && i < 8 && message[i] >= '0' && message[i] <= '9'; ++i) status = status * 10 + (message[i] - '0');
  // The test of i comes first so that substr is never asked for a position beyond the end, which
  // would throw. A fourth digit fails here, since " from " must follow at once.
  return i == 8 && starts_with(message.substr(i), " from ") ? status : 0;
}

}  // namespace

// A known code wins over the text: 147 gives result_gone even if the message starts with "403
// Forbidden". An unknown code, or 0, leaves the decision to the text.
ErrorCause classify_error(std::string_view message, long long server_code) {
  // Only a failed reply carries a code; its status already made it a failure.
  switch (server_code) {
    case 146: return ErrorCause::no_repository_access;
    case 142: return ErrorCause::no_view;
    case 147: return ErrorCause::result_gone;
    default: break;
  }
  // The client's own texts start with the failure kind it names (curl_session)
  // or with the status; the 401 and 403 texts are fixed.
  if (starts_with(message, "401 Unauthorized")) return ErrorCause::unauthorized;
  if (starts_with(message, "403 Forbidden")) return ErrorCause::forbidden;
  if (starts_with(message, "InvalidURL:")) return ErrorCause::bad_url;
  if (starts_with(message, "NameNotResolved:")) return ErrorCause::wrong_address;
  if (starts_with(message, "ConnectionRefused:") || starts_with(message, "ConnectionFailed:"))
    return ErrorCause::unreachable;
  // The narrower test has to come before the plain tls result, or a wrong scheme would be answered
  // with advice about certificates. The two phrases are OpenSSL's wording for bytes that are not a
  // TLS record.
  if (starts_with(message, "TLSError:")) {
    // An https:// URL for a server that speaks plain HTTP fails in the handshake.
    if (contains(message, "wrong version number") || contains(message, "packet length too long"))
      return ErrorCause::wrong_scheme;
    return ErrorCause::tls;
  }
  if (starts_with(message, "Timeout:")) return ErrorCause::timeout;
  // An http:// URL for a TLS port, or another service on that port.
  if (starts_with(message, "ProtocolError:") || starts_with(message, "EmptyReply:") ||
      starts_with(message, "ConnectionReset:") || starts_with(message, "Non-JSON response from "))
    return ErrorCause::wrong_scheme;
  // Only 404 has a cause of its own here; a message such as "HTTP 500 from ..." ends as other.
  if (http_status(message) == 404) return ErrorCause::not_found;
  return ErrorCause::other;
}

std::string_view cause_name(ErrorCause cause) {
  // Without a default label a compiler can warn when a new enumerator has no case. Both `other`
  // and a value outside the enumeration reach the return below.
  switch (cause) {
    case ErrorCause::bad_url: return "bad_url";
    case ErrorCause::wrong_address: return "wrong_address";
    case ErrorCause::unreachable: return "unreachable";
    case ErrorCause::wrong_scheme: return "wrong_scheme";
    case ErrorCause::tls: return "tls";
    case ErrorCause::timeout: return "timeout";
    case ErrorCause::unauthorized: return "unauthorized";
    case ErrorCause::forbidden: return "forbidden";
    case ErrorCause::not_found: return "not_found";
    case ErrorCause::no_repository_access: return "no_repository_access";
    case ErrorCause::no_view: return "no_view";
    case ErrorCause::result_gone: return "result_gone";
    case ErrorCause::other: break;
  }
  return "other";
}

std::string_view error_hint(ErrorCause cause) {
  // Built like cause_name, so a new cause needs a case in both switches; one forgotten here gives
  // the empty text, the same as `other`.
  switch (cause) {
    case ErrorCause::bad_url:
      return "The server URL cannot be used as written: enter it with its scheme and host, for example "
             "https://sc.example.com.";
    case ErrorCause::wrong_address:
      return "The server's name could not be found: check the host name in the server URL for a typing error.";
    case ErrorCause::unreachable:
      return "Nothing accepted the connection: check that the server runs, the host and port in the server URL, "
             "and that no firewall is in the way.";
    case ErrorCause::wrong_scheme:
      return "Something answered, but not as Tenable.sc does: check the scheme (https:// or http://) and that the "
             "URL is the address you open Tenable.sc at.";
    case ErrorCause::tls:
      return "The server's TLS certificate was not accepted: check the host name in the URL, or untick the "
             "certificate check in Settings only for a self-signed certificate you trust.";
    case ErrorCause::timeout:
      return "The server did not answer in time: it may be busy, or a firewall drops the connection; try again "
             "and check the address.";
    case ErrorCause::unauthorized:
      return "The API keys were refused: enter the access key and the secret key again in Settings (keys made "
             "anew in Tenable.sc replace the old pair).";
    case ErrorCause::forbidden:
      return "The keys' user lacks a permission: give it 'Repositories - View' and 'Repository - View "
             "Vulnerabilities' in Tenable.sc.";
    case ErrorCause::not_found:
      return "The server has no Tenable.sc interface at this address: use the URL you open Tenable.sc at, "
             "without a page path or /rest.";
    case ErrorCause::no_repository_access:
      return "Your user's group cannot see the repository that holds this scan result: ask the administrator to "
             "share the repository with your group, or use the keys of a user of a group that sees it.";
    case ErrorCause::no_view:
      return "The server found no view in this per-result query: note the server's version and report it; the "
             "results it did answer for still count.";
    case ErrorCause::result_gone:
      return "This scan result no longer exists on the server (deleted or aged out meanwhile): load the page again "
             "to work with the results stored now.";
    case ErrorCause::other: break;
  }
  return "";
}

}  // namespace tallywick::sc
