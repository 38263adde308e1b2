// The settings reader: any file gives settings or none, and settings that
// were read are written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tallywick/sc/creds.h"

// Parses the input as settings and, if that yields any, writes them out and parses the result. The
// first text is never compared with the written one, since its layout is free; the fields are
// compared one by one instead. A new field needs its own comparison here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = tallywick::sc::creds::parse(text);
  if (!c) return 0;
  const std::string written = tallywick::sc::creds::serialise(*c);
  for (unsigned char ch : written) FUZZ_CHECK(ch < 0x80, "the file is ASCII");
  FUZZ_CHECK(written.size() >= 2 && written.compare(written.size() - 2, 2, "}\n") == 0, "layout ends with }\\n");
  auto back = tallywick::sc::creds::parse(written);
  FUZZ_CHECK(back.has_value(), "written settings read back");
  FUZZ_CHECK(back->url == c->url, "url");
  FUZZ_CHECK(back->access_key == c->access_key, "access_key");
  FUZZ_CHECK(back->secret_key == c->secret_key, "secret_key");
  FUZZ_CHECK(back->verify_tls == c->verify_tls, "verify_tls");
  FUZZ_CHECK(back->note == c->note, "note");
  // Writing is stable: the second output must equal the first.
  FUZZ_CHECK(tallywick::sc::creds::serialise(*back) == written, "the same text again");
  return 0;
}
