#pragma once
// Reading url-encoded forms and query strings: every field in the order sent.
#include <string>

#include "tallywick/web/page.h"

namespace tallywick::web {

// "+" becomes a blank and "%XX" its byte; a "%" without two hex digits stays as it is.
std::string form_decode(const std::string& s);

// The fields of an application/x-www-form-urlencoded body; a field without
// "=" has an empty value, empty pieces between "&" are skipped.
Params parse_form(const std::string& body);

// The fields of the query in a request target (after "?", before "#").
Params parse_query(const std::string& target);

}  // namespace tallywick::web
