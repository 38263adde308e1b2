/*
 * Makes ids for bulk deletions and reads the outcome of one back from the audit log. The search
 * runs from the end of the log, and its callback returns true to go on and false once a record
 * matches, so the newest match is the one returned. The deleted entries are worked out as the
 * listed results minus the failed ids.
 */
#include "tallywick/audit/deletion_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include <nlohmann/json.hpp>

#include "tallywick/audit/reader.h"
#include "tallywick/audit/record.h"
#include "tallywick/json_text.h"

namespace tallywick::audit {

using nlohmann::json;

std::string new_deletion_id() {
  static std::atomic<unsigned> counter{0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::random_device rd;
  // The counter separates calls within the same millisecond, and the random part separates
  // processes whose counters both start at 0.
  return std::to_string(ms) + "-" + std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
}

std::optional<RecordedDeletion> find_recorded_deletion(const std::filesystem::path& log, const std::string& deletion_id,
                                                        std::uint64_t max_bytes) {
  // An empty id would be found in every line and would equal the default used for a record without
  // the key.
  if (deletion_id.empty()) return std::nullopt;
  std::optional<RecordedDeletion> found;
  scan_lines_backwards(
      log,
      [&](std::string_view line) {
        // Cheap test first: most lines are other records.
        if (line.find(deletion_id) == std::string_view::npos) return true;
        // With exceptions off, a broken line parses to a discarded value, fails is_object() and is
        // passed over.
        json rec = json::parse(line, nullptr, false);
        if (!rec.is_object() || rec.value(keys::action, "") != actions::scan_result_bulk_delete ||
            rec.value(keys::deletion_id, "") != deletion_id)
          return true;
        RecordedDeletion d;
        auto number = [&](const char* key) {
          return rec.contains(key) ? json_whole_number(rec[key]) : std::nullopt;
        };
        d.ok = number(keys::deleted_ok).value_or(0);
        d.fail = number(keys::deleted_fail).value_or(0);
        d.counted_before = number(keys::counted_before);
        // Has to be filled before the results are read: with results 5, 6, 7 and failed id 6,
        // `deleted` holds 5 and 7.
        if (rec.contains(keys::failed_ids) && rec[keys::failed_ids].is_array())
          for (const json& id : rec[keys::failed_ids])
            if (auto n = json_whole_number(id)) d.failed.push_back(*n);
        if (rec.contains(keys::results) && rec[keys::results].is_array())
          for (const json& r : rec[keys::results]) {
            if (!r.is_object() || !r.contains("id")) continue;
            auto id = json_whole_number(r["id"]);
            if (!id || std::find(d.failed.begin(), d.failed.end(), *id) != d.failed.end()) continue;
            auto text = [&](const char* key) {
              return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
            };
            d.deleted.push_back({*id, text(keys::scan_name), text(keys::repository)});
          }
        found = std::move(d);
        return false;
      },
      max_bytes);
  return found;
}

}  // namespace tallywick::audit
