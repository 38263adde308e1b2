// The fast sumip page reader against the JSON tree: for every text both give
// the same rows and lengths, or fail alike with the same message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/sumip_page.h"

namespace {

// Feeds one input to read_sumip_page and read_sumip_page_tree with the same two extra arguments
// and keeps each result in an Outcome. The checks run from coarse to fine: success, failure text,
// lengths and row count, then the rows field by field. The page is compared only when both calls
// succeeded, because after a failure it still has its default value.
struct Outcome {
  bool ok = false;
  std::string failure;
  tallywick::sc::SumipPage page;
};

// Only the two reply error types become an Outcome. Any other exception leaves the fuzz target and
// ends the run as a crash.
template <class Read>
Outcome read(Read reader, const std::string& text) {
  Outcome o;
  try {
    o.page = reader(text, 9, "analysis");
    o.ok = true;
  } catch (const tallywick::sc::ScError& e) {
    // The type name is part of the text, so the same message thrown as the other type counts as a
    // difference.
    o.failure = std::string("ScError: ") + e.what();
  } catch (const tallywick::sc::ScReplyError& e) {
    o.failure = std::string("ScReplyError: ") + e.what();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built from pointer and size, so zero bytes inside the input reach both readers.
  const std::string text(reinterpret_cast<const char*>(data), size);
  Outcome direct = read([](const std::string& t, long long r, const char* p) { return tallywick::sc::read_sumip_page(t, r, p); }, text);
  Outcome tree =
      read([](const std::string& t, long long r, const char* p) { return tallywick::sc::read_sumip_page_tree(t, r, p); }, text);
  FUZZ_CHECK(direct.ok == tree.ok, direct.failure + " | " + tree.failure);
  FUZZ_CHECK(direct.failure == tree.failure, direct.failure + " | " + tree.failure);
  if (!direct.ok) return 0;
  FUZZ_CHECK(direct.page.results_length == tree.page.results_length, "results length");
  FUZZ_CHECK(direct.page.total == tree.page.total, "total");
  // The loop indexes both row lists by the direct count, so the sizes are compared first.
  FUZZ_CHECK(direct.page.rows.size() == tree.page.rows.size(), "row count");
  for (std::size_t i = 0; i < direct.page.rows.size(); ++i) {
    const auto& a = direct.page.rows[i];
    const auto& b = tree.page.rows[i];
    const std::string at = "row " + std::to_string(i);
    FUZZ_CHECK(a.ip == b.ip, at + " ip");
    FUZZ_CHECK(a.repository_id == b.repository_id, at + " repository_id");
    FUZZ_CHECK(a.netbios == b.netbios, at + " netbios");
    FUZZ_CHECK(a.dns == b.dns, at + " dns");
    FUZZ_CHECK(a.macAddress == b.macAddress, at + " macAddress");
    FUZZ_CHECK(a.os == b.os, at + " os");
    FUZZ_CHECK(a.last_seen == b.last_seen, at + " last_seen");
    FUZZ_CHECK(a.score == b.score, at + " score");
    FUZZ_CHECK(a.severity_critical == b.severity_critical, at + " severity_critical");
    FUZZ_CHECK(a.severity_high == b.severity_high, at + " severity_high");
    FUZZ_CHECK(a.severity_medium == b.severity_medium, at + " severity_medium");
    FUZZ_CHECK(a.severity_low == b.severity_low, at + " severity_low");
    FUZZ_CHECK(a.severity_info == b.severity_info, at + " severity_info");
  }
  return 0;
}
