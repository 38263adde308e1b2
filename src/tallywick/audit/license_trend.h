#pragma once
// Counted against licensed IPs over time, read back from the audit log: the
// licence page and the repository overview record both figures with their
// time, and deletions of scan results are recorded too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::audit {

struct TrendPoint {
  long long ts = 0;                     // Unix seconds
  long long counted = 0;                // counted IPs over all repositories
  std::optional<long long> licensed;    // licensed IPs, when the record holds a whole number
  bool incomplete = false;              // some repository's count failed: `counted` is a lower bound
  std::optional<long long> server_active;  // the server's own count, when the record holds it
};

struct DeletionMark {
  long long ts = 0;
  long long deleted = 0;  // scan results deleted
};

// A stored scan result that brought addresses no earlier result held, as the
// arrivals page recorded it: marked on the trend at its finish time.
struct ImportMark {
  long long ts = 0;  // the result's finish time
  long long result_id = 0;
  std::string scan_name;
  long long new_addresses = 0;
  // Whether an earlier stored run of its scan made the figure exact; older
  // records do not say.
  std::optional<bool> exact;
};

struct Trend {
  std::vector<TrendPoint> points;       // in time order
  std::vector<DeletionMark> deletions;  // in time order
  std::vector<ImportMark> imports;      // in time order, one per result (its latest record)
  std::size_t skipped = 0;              // lines that were not a readable record
};

// The series in the audit log's lines. license_view gives counted and
// licensed IPs and the server's own count, list_repos counted IPs; a record
// whose count_incomplete is true gives an incomplete point; scan_result_delete (ok) and
// scan_result_bulk_delete (deleted_ok > 0) deletions; arrivals_view the
// imports it lists. Other actions are
// passed over; lines that do not parse, or lack a readable time or figure,
// are skipped.
Trend license_trend(const std::vector<std::string_view>& lines);

struct TrendTail {
  Trend trend;
  bool exists = false;               // false: no log file
  std::optional<std::string> error;  // reading failed
  bool whole_log = false;            // every line was read: the series of the whole log
};

// The same series from the newest part of the log only, so a long log costs
// no more than its tail: lines are read from the end back until `max_points`
// readings were found or about `max_bytes` were read. Deletions older than
// the oldest reading taken are left out then.
TrendTail license_trend_tail(const std::filesystem::path& log, std::size_t max_points, std::uint64_t max_bytes);

}  // namespace tallywick::audit
