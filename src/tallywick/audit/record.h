#pragma once
// What an audit record says: every action and every key, named once, and the
// one reading of a record's time. Writers, the audit page, the dashboard and
// the licence trend all use these, so a record is read as it was written.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallywick::audit {

namespace actions {
inline constexpr const char* settings_save = "settings_save";
inline constexpr const char* settings_clear = "settings_clear";
inline constexpr const char* list_repos = "list_repos";
inline constexpr const char* list_ips = "list_ips";
inline constexpr const char* license_view = "license_view";
inline constexpr const char* ip_detail = "ip_detail";
inline constexpr const char* scan_results_list = "scan_results_list";
inline constexpr const char* scan_result_delete = "scan_result_delete";
inline constexpr const char* scan_result_bulk_delete = "scan_result_bulk_delete";
// Written before the first DELETE of a bulk deletion: what may go.
inline constexpr const char* scan_result_bulk_delete_started = "scan_result_bulk_delete_started";
// Written before the DELETE of a single deletion.
inline constexpr const char* scan_result_delete_started = "scan_result_delete_started";
inline constexpr const char* scan_zones = "scan_zones";
inline constexpr const char* stale_scan = "stale_scan";
inline constexpr const char* churn_scan = "churn_scan";
inline constexpr const char* cidr_breakdown = "cidr_breakdown";
inline constexpr const char* reclaim_plan = "reclaim_plan";
inline constexpr const char* audit_log_cleared = "audit_log_cleared";
inline constexpr const char* export_addresses = "export_addresses";
inline constexpr const char* arrivals_view = "arrivals_view";
inline constexpr const char* age_out_view = "age_out_view";
inline constexpr const char* breakdown_view = "breakdown_view";
}  // namespace actions

namespace keys {
inline constexpr const char* action = "action";
inline constexpr const char* ts = "ts";
inline constexpr const char* result = "result";
inline constexpr const char* error = "error";
inline constexpr const char* actual_ips_seen = "actual_ips_seen";
inline constexpr const char* buckets = "buckets";
inline constexpr const char* candidates = "candidates";
inline constexpr const char* causes = "causes";
inline constexpr const char* count = "count";
inline constexpr const char* days = "days";
inline constexpr const char* deleted_fail = "deleted_fail";
inline constexpr const char* deleted_ok = "deleted_ok";
inline constexpr const char* duplicate_groups = "duplicate_groups";
inline constexpr const char* findings = "findings";
inline constexpr const char* groups_found = "groups_found";
inline constexpr const char* ip = "ip";
inline constexpr const char* licensed_ips = "licensed_ips";
inline constexpr const char* mask = "mask";
inline constexpr const char* no_timestamp = "no_timestamp";
inline constexpr const char* repo_id = "repo_id";
inline constexpr const char* repo_name = "repo_name";
inline constexpr const char* requested = "requested";
inline constexpr const char* result_id = "result_id";
inline constexpr const char* results_examined = "results_examined";
inline constexpr const char* rows_fetched = "rows_fetched";
inline constexpr const char* complete = "complete";
inline constexpr const char* sc_version = "sc_version";
inline constexpr const char* scan_groups = "scan_groups";
inline constexpr const char* slots_total = "slots_total";
inline constexpr const char* stale_found = "stale_found";
inline constexpr const char* total_ips_actual = "total_ips_actual";
inline constexpr const char* total_ips_sc = "total_ips_sc";
inline constexpr const char* total_rows_seen = "total_rows_seen";
inline constexpr const char* unreadable = "unreadable";
inline constexpr const char* user = "user";
inline constexpr const char* within = "within";
inline constexpr const char* licensed_ips_source = "licensed_ips_source";
inline constexpr const char* server_active_ips = "server_active_ips";
inline constexpr const char* count_incomplete = "count_incomplete";
inline constexpr const char* count_failed_repos = "count_failed_repos";
inline constexpr const char* refused_ids = "refused_ids";
// Ids of a bulk deletion that were not whole numbers, as sent (cut short).
inline constexpr const char* unreadable_ids = "unreadable_ids";
inline constexpr const char* secret_key_kept = "secret_key_kept";
inline constexpr const char* arrivals = "arrivals";
inline constexpr const char* results_read = "results_read";
inline constexpr const char* age_out = "age_out";
// Deletions: the ids sent, those that failed, and each with its scan and repository.
inline constexpr const char* result_ids = "result_ids";
inline constexpr const char* failed_ids = "failed_ids";
inline constexpr const char* results = "results";
inline constexpr const char* scan_name = "scan_name";
inline constexpr const char* repository = "repository";
inline constexpr const char* results_listing_error = "results_listing_error";
// A deletion started from Reclaim: where it came from, the counted IPs before
// and after, and the slots the plan promised for what was ticked.
inline constexpr const char* started_from = "started_from";
inline constexpr const char* counted_before = "counted_before";
inline constexpr const char* counted_after = "counted_after";
inline constexpr const char* counted_after_incomplete = "counted_after_incomplete";
inline constexpr const char* counted_after_error = "counted_after_error";
inline constexpr const char* slots_promised = "slots_promised";
// Names one bulk deletion in its two records, so the page it returns to can
// find what was deleted in the log whatever the server does afterwards.
inline constexpr const char* deletion_id = "deletion_id";
// A licence reading made by `tallywick check` rather than the page: "check".
inline constexpr const char* read_by = "read_by";
}  // namespace keys

// "YYYY-MM-DDTHH:MM:SS+00:00", as records are stamped, in Unix seconds;
// nothing for any other text.
std::optional<long long> parse_time(std::string_view ts);

// The time a record was written (its "ts"); nothing when it has none that reads.
std::optional<long long> record_time(const nlohmann::json& record);

// The result of a record that carries none of its own: a bulk deletion tells
// by its counts ("ok", "partial", "fail"), the record written before it
// "started"; every other such record is written only when its action succeeded.
std::string implied_result(const nlohmann::json& record);

}  // namespace tallywick::audit
