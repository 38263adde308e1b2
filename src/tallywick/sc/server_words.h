#pragma once
// What a server said itself when it refused a request: the envelope's
// `error_msg` and `error_code`. The client's message stays the one the
// program defines; these words are shown beside it, never instead of it.
#include <string>
#include <string_view>

namespace tallywick::sc {

struct ServerWords {
  std::string text;    // trimmed, one line, cut to a preview; empty: the server said nothing
  long long code = 0;  // the envelope's error_code; 0 when it states none
};

// The words of an error reply body, read leniently: an envelope whose
// `error_msg` is a text and whose `error_code` is a number or digits. A body
// that is not such an envelope (HTML, plain text, cut short) gives none.
ServerWords read_server_words(std::string_view body);

}  // namespace tallywick::sc
