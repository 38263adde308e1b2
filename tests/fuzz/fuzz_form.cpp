// The form and query parsers of the web frame, and the whole-number reader of
// the pages: no input breaks them, and what they read survives re-encoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "tallywick/json_text.h"
#include "tallywick/text.h"
#include "tallywick/web/form_parse.h"
#include "tallywick/web/page.h"

namespace web = tallywick::web;

namespace {

std::string encode(const web::Params& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Testing out for emptiness is enough to place the separators, because every field adds at
    // least its equals sign. Names and values are both encoded, so an & or = inside them cannot
    // split a field.
    if (!out.empty()) out += '&';
    out += tallywick::percent_encode(k) + "=" + tallywick::percent_encode(v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  web::Params form = web::parse_form(text);
  // The parsed forms are compared, not the texts, since different texts can give the same form.
  FUZZ_CHECK(web::parse_form(encode(form)) == form, "a form read back after encoding is the same form");
  FUZZ_CHECK(form.size() <= text.size(), "no more fields than bytes");

  // Without a # the find gives npos and substr takes the whole text.
  const std::string query_part = text.substr(0, text.find('#'));
  FUZZ_CHECK(web::parse_query("/p?" + text) == web::parse_form(query_part), "the query is the form before '#'");
  web::Params query = web::parse_query(text);
  if (text.find('?') == std::string::npos) FUZZ_CHECK(query.empty(), "no '?' means no query");

  if (auto n = tallywick::text::whole_number(text)) {
    // The number is compared, not its spelling: " +42 " reads as 42 and is written back as 42.
    FUZZ_CHECK(tallywick::text::whole_number(std::to_string(*n)) == n, "a number reads back");
    FUZZ_CHECK(text.find_first_of("0123456789") != std::string::npos, "a number has digits");
  }
  return 0;
}
