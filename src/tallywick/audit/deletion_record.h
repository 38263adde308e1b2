#pragma once
// What a bulk deletion did, read back from its audit record: the page a
// deletion returns to shows it from there, so it is never lost to a server
// that stops answering afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::audit {

struct DeletedResult {
  long long id = 0;
  std::string scan_name;   // empty when the listing did not name it
  std::string repository;
};

struct RecordedDeletion {
  long long ok = 0;
  long long fail = 0;
  std::vector<DeletedResult> deleted;  // in the order sent
  std::vector<long long> failed;
  std::optional<long long> counted_before;
};

// A new id for one bulk deletion: unique within this log.
std::string new_deletion_id();

// The finished bulk deletion named `deletion_id`, searched from the newest
// record back (at most `max_bytes` of the log); nothing when it is not there.
std::optional<RecordedDeletion> find_recorded_deletion(const std::filesystem::path& log, const std::string& deletion_id,
                                                        std::uint64_t max_bytes = 16u << 20);

}  // namespace tallywick::audit
