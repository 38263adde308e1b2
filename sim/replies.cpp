/*
 * Builds the JSON replies of the simulated server from an estate, which it reads but does not
 * change. The list builders fill a complete object per item and pass it through select, which cuts
 * it down to a field list such as parse_fields returns; shape_58 and shape_6 in the estate's
 * parameters switch members to suit the server version. Server-style replies send most numbers as
 * text, while sim_state and freed_by give their counts as plain numbers. Those two work on bit
 * masks in which a result has one bit, and that bit has meaning only together with its repository.
 */
#include "replies.h"

#include <algorithm>
#include <bit>
#include <map>

namespace sim {
namespace {

std::string str(int64_t v) { return std::to_string(v); }

// Keeps "id" and the asked members, in the server's own member order.
ojson select(const ojson& full, const std::vector<std::string>& fields, const std::vector<std::string>& defaults) {
  // An empty request means the defaults. Names that `full` does not have are dropped silently, so
  // a caller has to set a member before it can be asked for.
  const auto& want = fields.empty() ? defaults : fields;
  ojson out;
  for (const auto& [k, v] : full.items())
    if (k == "id" || std::find(want.begin(), want.end(), k) != want.end()) out[k] = v;
  return out;
}

ojson owner_ref(const std::string& username) {
  static const std::map<std::string, std::pair<std::string, std::string>> names = {
      {"secops", {"Security", "Operations"}}, {"j.miller", {"Jo", "Miller"}}, {"scan-svc", {"Scan", "Service"}}};
  ojson o;
  // Derived from the name, so a user keeps one id across replies without a table of ids. The
  // result lies between 10 and 99, and two names may share one.
  o["id"] = str(static_cast<int64_t>(std::hash<std::string>{}(username) % 90 + 10));
  o["username"] = username;
  // A username outside the table still gets a full object, with empty first and last names.
  auto it = names.find(username);
  o["firstname"] = it == names.end() ? "" : it->second.first;
  o["lastname"] = it == names.end() ? "" : it->second.second;
  return o;
}

// Sums over repositories, so an address present in two of them counts twice here but once in
// distinct_active.
int64_t current_total(const Estate& e) {
  int64_t n = 0;
  for (const auto& r : e.repos) n += present_count(r);
  return n;
}

// Addresses present in any repository, each once.
int64_t distinct_active(const Estate& e) {
  std::vector<uint32_t> ips;
  for (const auto& r : e.repos)
    for (const auto& h : r.hosts)
      if (present(r, h)) ips.push_back(h.ip);
  // std::unique only drops equal neighbours, so the addresses must be sorted first.
  std::sort(ips.begin(), ips.end());
  return static_cast<int64_t>(std::unique(ips.begin(), ips.end()) - ips.begin());
}

}  // namespace

// Splits at commas, trims spaces (not tabs) and drops empty pieces: "name, ,id " gives name and
// id. Order and duplicates are kept, which does no harm because select only tests for membership.
std::vector<std::string> parse_fields(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  // The `<=` lets an empty text or a trailing comma go through one last round with an empty piece;
  // `at` then passes the end and the loop stops.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string f = text.substr(at, comma - at);
    // For a piece made only of spaces the search returns npos, so this clears it; the next line
    // then computes npos + 1 = 0 and erases from the start of an empty string.
    f.erase(0, f.find_first_not_of(' '));
    f.erase(f.find_last_not_of(' ') + 1);
    if (!f.empty()) out.push_back(f);
    at = comma + 1;
  }
  return out;
}

// Takes 85 percent of the initial total, rounds down to a full hundred and never goes below 100:
// 12345 gives 10493, then 10400. The multiplication comes first so that integer division does not
// lose the percentage.
int64_t default_licensed_ips(const Estate& e) { return std::max<int64_t>(100, e.initial_total * 85 / 100 / 100 * 100); }

ojson system_info(const Estate& e, int64_t licensed_ips) {
  // Midnight UTC 240 days after the current day, so the value stays the same for all calls with
  // the same simulated day.
  const int64_t expires = (e.params.now / 86400 + 240) * 86400;
  ojson o;
  o["ACAS"] = "false";
  o["PasswordComplexity"] = "false";
  o["banner"] = "";
  o["buildID"] = "202312051624";
  o["freshInstall"] = "no";
  o["headerText"] = "";
  o["licenseStatus"] = "Valid";
  o["loginNotifications"] = "false";
  o["logo"] = "assets/img/logo.png";
  o["releaseID"] = "202312051624";
  o["serverAuth"] = "any";
  o["serverClassification"] = "None";
  o["sessionTimeout"] = "60";
  // The seed fills the last group of twelve characters, padded with zeros on the left: seed 42
  // ends in 000000000042. A longer seed is cut to its first twelve characters, and the min keeps
  // the padding length from wrapping below zero.
  o["uuid"] = "5ca1ab1e-0000-4000-8000-" + std::string(12 - std::min<size_t>(12, str(e.params.seed).size()), '0') +
              str(e.params.seed).substr(0, 12);
  o["version"] = e.params.shape_58 ? "5.8.0" : "6.2.1";
  o["vulnContextual"] = "false";
  o["xre"] = "false";
  o["licenseMode"] = "IP";
  o["serial"] = "SIM-DEMO-0000-0000";
  o["licenseExpiration"] = str(expires);
  // A 5.8 server states no licence number here: only /rest/status does.
  if (e.params.shape_58) return o;
  o["activeIPs"] = str(distinct_active(e));
  o["licensedIPs"] = str(licensed_ips);
  ojson lic;
  lic["type"] = "IP";
  lic["status"] = "Valid";
  lic["ips"] = str(licensed_ips);
  lic["hostScanning"] = true;
  lic["webAppScanning"] = false;
  lic["agents"] = 0;
  lic["lumin"] = false;
  lic["expiration"] = str(expires);
  o["license"] = std::move(lic);
  return o;
}

// Gives the licence numbers for every server shape, unlike system_info, which leaves them out for
// 5.8. Both use distinct_active, so their active counts agree for the same estate.
ojson status_info(const Estate& e, int64_t licensed_ips) {
  ojson o;
  o["jobd"] = "Running";
  o["licenseStatus"] = "Valid";
  o["PluginSubscriptionStatus"] = "Valid";
  o["feedUpdates"] = ojson{{"updateTime", str(e.params.now - 3600)}, {"stale", "false"}};
  if (e.params.shape_6) o["activeIPs"] = distinct_active(e);  // a JSON number beside the texts
  else o["activeIPs"] = str(distinct_active(e));
  o["licensedIPs"] = str(licensed_ips);
  return o;
}

// Switches between two fixed users; canManage is the one permission flag that differs, and it is
// false for the limited user.
ojson current_user(bool limited) {
  ojson o;
  o["id"] = limited ? "7" : "3";
  o["status"] = "0";
  o["username"] = limited ? "sim.auditor" : "sim.operator";
  o["firstname"] = limited ? "Alex" : "Sam";
  o["lastname"] = limited ? "Auditor" : "Operator";
  o["title"] = limited ? "Auditor" : "Security Manager";
  o["email"] = limited ? "auditor@example.com" : "operator@example.com";
  o["role"] = ojson{{"id", limited ? "5" : "2"}, {"name", limited ? "Auditor" : "Security Manager"}};
  o["canUse"] = true;
  o["canManage"] = !limited;
  return o;
}

ojson repository_list(const Estate& e, const std::vector<std::string>& fields) {
  ojson list = ojson::array();
  for (const auto& r : e.repos) {
    ojson o;
    o["id"] = str(r.id);
    o["name"] = r.name;
    o["description"] = r.description;
    o["type"] = r.type;
    o["dataFormat"] = r.data_format;
    // One repository keeps reporting 0 however many addresses it holds.
    const std::string ip_count = r.reports_zero ? "0" : str(present_count(r));
    if (!e.params.shape_58) o["ipCount"] = ip_count;
    o["lastSyncTime"] = str(r.last_sync);
    o["lastGenerateTime"] = str(r.last_generate);
    o["createdTime"] = str(r.created);
    o["modifiedTime"] = str(r.last_generate);
    // A copy, because the 5.8 branch may add a name. If the request is empty it stays empty, and
    // select falls back to the defaults.
    std::vector<std::string> want = fields;
    if (e.params.shape_58) {
      // 5.8 nests the count, with the repository's other type-specific members.
      ojson type_fields;
      type_fields["ipRange"] = "0.0.0.0/0";
      type_fields["ipCount"] = ip_count;
      type_fields["runningNessus"] = "false";
      o["typeFields"] = std::move(type_fields);
      // On 5.8 there is no top-level ipCount to select, so asking for it brings the whole
      // typeFields object: {"ipCount"} yields id and typeFields.
      if (std::find(want.begin(), want.end(), "ipCount") != want.end()) want.push_back("typeFields");
    }
    list.push_back(select(o, want, {"name", "description", "type", "dataFormat"}));
  }
  return list;
}

// Serves a fixed set of zones that does not depend on the estate. The address lists deliberately
// vary in form, with commas, semicolons, line breaks, blank lines, ranges and an empty text, and
// the scanner lists mix objects with a missing or empty name, a bare string and a null. A reader
// of this reply has to cope with all of them, so tidying the data would remove those cases.
ojson zone_list(const std::vector<std::string>& fields) {
  auto scanner = [](int id, const std::string& name) {
    return ojson{{"id", str(id)}, {"name", name}, {"description", ""}, {"status", "1"}};
  };
  struct Z {
    int id;
    const char* name;
    const char* desc;
    const char* ips;
    ojson scanners;
  };
  const Z zones[] = {
      {1, "Head Office", "Corporate LAN scanners", "10.1.0.0/16,10.4.0.0/16",
       ojson::array({scanner(1, "scanner-hq-01"), scanner(2, "scanner-hq-02")})},
      {2, "DMZ", "Internet-facing ranges", "172.16.0.0/24; 172.16.1.0/24;172.16.2.10-172.16.2.50",
       ojson::array({scanner(3, "scanner-dmz"), ojson{{"id", "9"}, {"description", "name lost in migration"}}})},
      {3, "Branches", "One line per branch", "10.3.0.0/16\n10.3.128.0/17\r\n\n  192.168.50.0/24  \n",
       ojson::array({scanner(4, "scanner-branch-a"), "scanner-branch-b"})},
      {4, "Legacy catch-all", "Left over from the first deployment", "10.0.0.0/8\n172.16.0.0/12, 192.168.0.0/16",
       ojson::array({scanner(5, ""), scanner(6, "scanner-legacy"), nullptr})},
      {5, "Unassigned", "", "", ojson::array()},
  };
  ojson list = ojson::array();
  for (const auto& z : zones) {
    ojson o;
    o["id"] = str(z.id);
    o["name"] = z.name;
    o["description"] = z.desc;
    o["ipList"] = z.ips;
    o["createdTime"] = "1609459200";
    o["modifiedTime"] = "1640995200";
    o["scanners"] = z.scanners;
    // Counts raw list entries, including the null and the bare string, so zone 4 reports 3.
    o["activeScanners"] = static_cast<int>(z.scanners.size());
    o["totalScanners"] = static_cast<int>(z.scanners.size());
    list.push_back(select(o, fields, {"name", "description"}));
  }
  return list;
}

ojson scan_result_list(const Estate& e, const std::vector<std::string>& fields) {
  ojson usable = ojson::array();
  for (const auto& s : e.results) {
    if (s.deleted) continue;
    const Repository& r = e.repos[s.repo];
    const bool failed = s.status == "Error";
    ojson o;
    o["id"] = str(s.id);
    o["name"] = s.name;
    o["description"] = s.description;
    o["status"] = s.status;
    o["importStatus"] = failed ? "Error" : "Finished";
    o["importStart"] = failed ? "0" : str(s.import_start);
    o["importFinish"] = failed ? "0" : str(s.import_finish);
    o["startTime"] = str(s.start);
    o["finishTime"] = str(s.finish);
    o["totalIPs"] = str(s.scanned_ips);
    o["scannedIPs"] = str(s.scanned_ips);
    o["completedIPs"] = str(s.scanned_ips);
    o["dataFormat"] = "IPv4";
    o["downloadAvailable"] = failed ? "false" : "true";
    o["running"] = "false";
    o["resultType"] = "active";
    // A scan_id of 0 marks a result that no scan produced, such as the CMDB import.
    o["resultSource"] = s.scan_id ? "internal" : "import";
    o["repository"] = ojson{{"id", str(r.id)}, {"name", r.name}, {"description", r.description}};
    o["owner"] = owner_ref(s.owner);
    o["scan"] = ojson{{"id", str(s.scan_id)}, {"name", s.scan_name}, {"description", ""}};
    // Has to come before select, since it overwrites members set above. Assigning to an existing
    // key keeps its place in the ordered object, while progress is new and goes last. finishTime,
    // scannedIPs and completedIPs keep their values.
    if (failed && e.params.shape_6) {
      // As a 6.x server lists an errored run: progress a list, no scan (the number -1), no times.
      o["progress"] = ojson::array();
      o["importStart"] = "-1";
      o["importFinish"] = "-1";
      o["startTime"] = "-1";
      o["totalIPs"] = "-1";
      o["scan"] = ojson{{"id", -1}, {"name", ""}, {"description", ""}, {"type", ""}};
    }
    usable.push_back(select(o, fields, {"name", "description", "status"}));
  }
  ojson resp;
  resp["usable"] = usable;
  resp["manageable"] = usable;
  return resp;
}

ojson scan_list(const Estate& e, const std::vector<std::string>& fields) {
  ojson usable = ojson::array();
  for (const auto& d : e.scans) {
    if (d.deleted) continue;
    const Repository& r = e.repos[d.repo];
    ojson schedule;
    // Gives each scan its own schedule id, different for different scans: scan 4 gets 13.
    schedule["id"] = str(d.id * 3 + 1);
    schedule["type"] = d.schedule_type;
    schedule["start"] = d.schedule_type == "ical" ? "TZID=UTC:20240101T010000" : "";
    schedule["repeatRule"] = d.repeat_rule;
    // 01:00 UTC on the day after the simulated now, matching the T010000 in the start text. Other
    // schedule types have no next run and report "0".
    schedule["nextRun"] = d.schedule_type == "ical" ? str(e.params.now / 86400 * 86400 + 86400 + 3600) : "0";
    if (!e.params.shape_58) schedule["enabled"] = "true";
    ojson o;
    o["id"] = str(d.id);
    o["name"] = d.name;
    o["description"] = d.description;
    o["status"] = "0";
    o["type"] = "policy";
    o["createdTime"] = str(e.params.now - 400 * 86400);
    o["modifiedTime"] = str(e.params.now - 30 * 86400);
    o["schedule"] = std::move(schedule);
    o["repository"] = ojson{{"id", str(r.id)}, {"name", r.name}, {"description", r.description}};
    o["owner"] = owner_ref(d.owner);
    usable.push_back(select(o, fields, {"name", "description", "status"}));
  }
  ojson resp;
  resp["usable"] = usable;
  resp["manageable"] = usable;
  return resp;
}

ojson sim_state(const Estate& e, int64_t licensed_ips) {
  ojson o;
  o["seed"] = e.params.seed;
  o["now"] = e.params.now;
  o["licensed_ips"] = licensed_ips;
  o["initial_total_ips"] = e.initial_total;
  o["total_ips"] = current_total(e);
  o["active_ips"] = distinct_active(e);  // what /rest/status reports as activeIPs

  ojson repos = ojson::array();
  // One counter per possible bit for each repository: how many hosts have that result as their
  // only source. The results loop below reads it by repository and bit, so it must be filled
  // first.
  std::vector<std::vector<int>> only_source(e.repos.size());
  for (size_t ri = 0; ri < e.repos.size(); ++ri) {
    const Repository& r = e.repos[ri];
    only_source[ri].assign(64, 0);
    for (const auto& h : r.hosts) {
      const uint64_t m = effective(r, h);
      // With exactly one bit set, the number of trailing zeros is that bit's index: m = 0b0100
      // adds to counter 2.
      if (std::popcount(m) == 1) ++only_source[ri][std::countr_zero(m)];
    }
    const int count = present_count(r);
    repos.push_back(ojson{{"id", r.id},
                          {"name", r.name},
                          {"type", r.type},
                          {"reported_ip_count", r.reports_zero ? 0 : count},
                          {"ip_count", count}});
  }
  o["repositories"] = std::move(repos);

  ojson results = ojson::array(), deleted = ojson::array();
  // The pointers lead into e.results, which stays unchanged during this call.
  std::map<std::pair<int, std::string>, std::vector<const ScanResult*>> runs;  // (repo, scan) -> runs, oldest first
  for (const auto& s : e.results) {
    if (s.deleted) {
      deleted.push_back(s.id);
      continue;
    }
    // Stays false when no scan definition carries the result's scan_id.
    bool scan_deleted = false;
    for (const auto& d : e.scans) scan_deleted = scan_deleted || (d.id == s.scan_id && d.deleted);
    results.push_back(ojson{{"id", s.id},
                            {"name", s.name},
                            {"scan_id", s.scan_id},
                            {"scan_deleted", scan_deleted},
                            {"repository_id", e.repos[s.repo].id},
                            {"status", s.status},
                            {"scanned_ips", s.scanned_ips},
                            {"only_source_ips", only_source[s.repo][s.bit]}});
    // Results without a scan name are grouped by their own name, so repeated imports with the same
    // name also count as runs of one scan.
    runs[{s.repo, s.scan_name.empty() ? s.name : s.scan_name}].push_back(&s);
  }
  o["scan_results"] = std::move(results);
  o["deleted_scan_results"] = std::move(deleted);

  ojson dups = ojson::array();
  for (const auto& [key, list] : runs) {
    if (list.size() < 2) continue;
    const Repository& r = e.repos[key.first];
    uint64_t older = 0;
    ojson ids = ojson::array();
    for (size_t i = 0; i < list.size(); ++i) {
      ids.push_back(list[i]->id);
      // Every run but the last in the list counts as older, so the newest one is left out of the
      // mask.
      if (i + 1 < list.size()) older |= 1ULL << list[i]->bit;
    }
    int only_older = 0;
    for (const auto& h : r.hosts) {
      const uint64_t m = effective(r, h);
      // Counts hosts held by older runs and by no other result of the repository. With older =
      // 0b0011, m = 0b0001 counts and m = 0b0101 does not, because bit 2 still holds it. The test
      // for m keeps out hosts with no bits, which would otherwise pass.
      if (m && (m & ~older) == 0) ++only_older;
    }
    dups.push_back(ojson{{"name", key.second},
                         {"repository_id", r.id},
                         {"ids", ids},
                         {"older_runs_only_ips", only_older}});
  }
  o["duplicated_scans"] = std::move(dups);

  ojson scans = ojson::array();
  for (const auto& d : e.scans)
    scans.push_back(ojson{{"id", d.id}, {"name", d.name}, {"repository_id", e.repos[d.repo].id}, {"deleted", d.deleted}});
  o["scans"] = std::move(scans);
  return o;
}

// Works out how many hosts would lose their last source if the given results were deleted, without
// deleting them. Hosts are counted per repository, so the figure compares with total_ips and not
// with active_ips.
ojson freed_by(const Estate& e, const std::vector<std::string>& ids) {
  std::vector<uint64_t> chosen(e.repos.size(), 0);
  ojson ignored = ojson::array();
  for (const auto& text : ids) {
    // Eighteen digits always fit in an int64_t, so the conversion cannot overflow. Longer texts
    // and those with other characters become id 0 and end up in `ignored`.
    const bool numeric = text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
    const int64_t id = numeric ? std::stoll(text) : 0;
    if (id < 1 || id > static_cast<int64_t>(e.results.size()) || e.results[id - 1].deleted) {
      ignored.push_back(text);
      continue;
    }
    const ScanResult& r = e.results[id - 1];
    // Setting a bit twice changes nothing, so an id given twice is counted once.
    chosen[r.repo] |= 1ULL << r.bit;
  }
  int64_t freed = 0;
  for (size_t ri = 0; ri < e.repos.size(); ++ri) {
    const Repository& r = e.repos[ri];
    if (!chosen[ri]) continue;
    for (const auto& h : r.hosts) {
      const uint64_t m = effective(r, h);
      // A host is freed only if the chosen results cover all its bits: chosen 0b011 frees m =
      // 0b010 but not m = 0b110.
      if (m && (m & ~chosen[ri]) == 0) ++freed;
    }
  }
  return ojson{{"freed", freed}, {"ignored", ignored}};
}

}  // namespace sim
