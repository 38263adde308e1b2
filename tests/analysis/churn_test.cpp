/*
 * Checks churn_groups, which gathers address rows by repository and normalized host name and keeps
 * the groups with enough distinct addresses. The first test pins down how a name is chosen,
 * trimmed and lowercased, looking at one row at a time through name_of. The others cover grouping,
 * counting, seen times, order and thresholds on small hand-made lists. A last large one compares
 * the result with a simple second implementation over thousands of generated rows.
 */
#include "tallywick/analysis/churn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "row_helpers.h"

using tallywick::sc::IpRow;
using tallywick::analysis::churn_groups;
using tallywick::analysis::ChurnGroup;
using twtest::ip_row;

namespace {

// The name a single row gets, seen through a threshold of one; nothing when skipped.
std::optional<std::string> name_of(const std::string& dns, const std::string& netbios) {
  // With a threshold of one, a single named row already forms a group, so an empty result can only
  // mean that the row was skipped.
  const auto groups = churn_groups({ip_row("10.0.0.1", 1, 0, dns, netbios)}, 1);
  if (groups.empty()) return std::nullopt;
  return groups.front().hostname;
}

}  // namespace

// The DNS name is chosen whenever it is not empty, before any trimming, so a DNS name of blanks
// alone skips the row even when a NetBIOS name is there. Trimming and lowercasing follow Unicode
// rather than ASCII: a no-break space is trimmed, a zero-width space stays.
TEST(ChurnNames, ChoiceTrimAndCase) {
  struct Case {
    const char* what;
    std::string dns;
    std::string netbios;
    // No value means that the row must yield no group at all.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"dns with a trailing blank", "LAPTOP-7 ", "OTHER", "laptop-7"},
      {"netbios when dns is empty", "", "PC01", "pc01"},
      {"blank-only dns is chosen, then skipped", "   ", "PC01", std::nullopt},
      {"both empty", "", "", std::nullopt},
      {"tabs and line ends", "\tHost-A\r\n", "", "host-a"},
      {"netbios is trimmed too", "", "  PC02\t", "pc02"},
      {"no-break and ideographic spaces", "\u00a0Mail\u3000", "", "mail"},
      {"en space, line separator, NEL", "\u2002web\u2028\u0085", "", "web"},
      {"only unicode blanks", "\u00a0\u2003\u3000", "PC01", std::nullopt},
      {"inner blanks stay", " Build Box ", "", "build box"},
      {"zero-width space is not white space", "\u200bpc", "", "\u200bpc"},
      {"umlauts", "ÄPFEL-Ökö", "", "äpfel-ökö"},
      {"greek", "ΑΘΗΝΑ", "", "αθηνα"},
      {"greek final sigma", "ΟΔΥΣΣΕΥΣ", "", "οδυσσευς"},
      {"sigma before a hyphen ends a word", "ΟΔΟΣ-LAN", "", "οδος-lan"},
      {"a dot between letters does not end the word", "ΟΔΟΣ.LAN", "", "οδοσ.lan"},
      {"lone sigma", "Σ", "", "σ"},
      {"cyrillic", "МОСКВА-ПК", "", "москва-пк"},
      {"cyrillic io", "ЁЖ", "", "ёж"},
      {"armenian", "ԱԲԳ", "", "աբգ"},
      {"dotted capital I", "İZMİR", "", "i\u0307zmi\u0307r"},
      {"capital sharp s", "STRAẞE", "", "straße"},
      {"fullwidth latin", "ＰＣ", "", "ｐｃ"},
      {"deseret outside the BMP", "\U00010400", "", "\U00010428"},
      {"kelvin sign", "\u212a", "", "k"},
      {"already lower", "host.example.test", "", "host.example.test"},
      {"cjk has no case", "サーバー", "", "サーバー"},
      {"invalid utf-8 is kept", "PC\xff" "01", "", "pc\xff" "01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(c.dns, c.netbios), c.expected) << c.what;
  }
}

TEST(ChurnGroups, RowsOfOneHostDifferingInCaseAndBlanksGroupTogether) {
  const std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, 0, "PC01"), ip_row("10.0.0.2", 1, 0, "pc01 "),
                                   ip_row("10.0.0.3", 1, 0, "", "Pc01"), ip_row("10.0.0.4", 1, 0, "ÄPFEL"),
                                   ip_row("10.0.0.5", 1, 0, "äpfel")};
  // The default threshold is two addresses. The third row joins pc01 through its NetBIOS name, as
  // its DNS name is empty.
  const auto groups = churn_groups(rows);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].hostname, "pc01");
  EXPECT_EQ(groups[0].ip_count, 3);
  EXPECT_EQ(groups[1].hostname, "äpfel");
  EXPECT_EQ(groups[1].ips, (std::vector<std::string>{"10.0.0.4", "10.0.0.5"}));
}

TEST(ChurnGroups, SameNameInTwoRepositoriesStaysApart) {
  const std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, 0, "pc01"), ip_row("10.0.0.2", 2, 0, "pc01")};
  // The repository is part of the key: each pc01 has one address of its own, below the default of
  // two.
  EXPECT_TRUE(churn_groups(rows).empty());

  // A threshold of one makes both groups visible, in the order their first rows appear.
  const auto ones = churn_groups(rows, 1);
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0].repository_id, 1);
  EXPECT_EQ(ones[1].repository_id, 2);
  EXPECT_EQ(ones[0].ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(ones[1].ips, std::vector<std::string>{"10.0.0.2"});
}

TEST(ChurnGroups, DuplicateAddressesCountOnce) {
  // Two members, one address: not churn.
  EXPECT_TRUE(churn_groups({ip_row("10.0.0.1", 1, 0, "pc01"), ip_row("10.0.0.1", 1, 0, "pc01")}).empty());

  // Three members, two addresses: enough members for 3 but too few addresses.
  const std::vector<IpRow> three = {ip_row("10.0.0.2", 1, 0, "pc01"), ip_row("10.0.0.10", 1, 0, "pc01"),
                                    ip_row("10.0.0.2", 1, 0, "pc01")};
  EXPECT_TRUE(churn_groups(three, 3).empty());

  const auto groups = churn_groups(three);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ip_count, 2);
  EXPECT_EQ(groups[0].license_impact(), 2);
  // Plain text order, not numeric.
  EXPECT_EQ(groups[0].ips, (std::vector<std::string>{"10.0.0.10", "10.0.0.2"}));
}

TEST(ChurnGroups, AddressesSortByBytes) {
  const std::vector<IpRow> rows = {ip_row("192.168.0.1", 1, 0, "h"), ip_row("10.0.0.9", 1, 0, "h"),
                                   ip_row("fe80::1", 1, 0, "h"), ip_row("10.0.0.10", 1, 0, "h"),
                                   ip_row("", 1, 0, "h"), ip_row("2001:db8::1", 1, 0, "h")};
  const auto groups = churn_groups(rows);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ips,
            (std::vector<std::string>{"", "10.0.0.10", "10.0.0.9", "192.168.0.1", "2001:db8::1", "fe80::1"}));
}

// Zero stands for no time. Were it taken as a time, host a would be first seen at 0 instead of
// 100. A group without any time, such as b, reports 0 for both.
TEST(ChurnGroups, FirstAndLastSeenIgnoreZero) {
  const std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, 0, "a"), ip_row("10.0.0.2", 1, 300, "a"),
                                   ip_row("10.0.0.3", 1, 100, "a"), ip_row("10.0.0.4", 1, 0, "b"),
                                   ip_row("10.0.0.5", 1, 0, "b"),   ip_row("10.0.0.6", 1, 50, "c"),
                                   ip_row("10.0.0.6", 1, 700, "c"), ip_row("10.0.0.7", 1, 0, "c")};
  const auto groups = churn_groups(rows);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].hostname, "a");
  EXPECT_EQ(groups[0].first_seen, 100);
  EXPECT_EQ(groups[0].last_seen, 300);
  EXPECT_EQ(groups[1].hostname, "b");
  EXPECT_EQ(groups[1].first_seen, 0);
  EXPECT_EQ(groups[1].last_seen, 0);
  // Duplicate-address members still lend their times.
  EXPECT_EQ(groups[2].first_seen, 50);
  EXPECT_EQ(groups[2].last_seen, 700);
}

// b has three addresses and leads although it appears third. The other three groups have two each
// and keep the order of their first rows: c in row 1, a of repository 1 in row 2, a of repository
// 2 in row 8.
TEST(ChurnGroups, LargestFirstAndTiesKeepFirstAppearance) {
  const std::vector<IpRow> rows = {
      ip_row("1.0.0.1", 1, 0, "c"), ip_row("1.0.0.2", 1, 0, "a"), ip_row("1.0.0.3", 1, 0, "b"),
      ip_row("1.0.0.4", 1, 0, "a"), ip_row("1.0.0.5", 1, 0, "c"), ip_row("1.0.0.6", 1, 0, "b"),
      ip_row("1.0.0.7", 1, 0, "b"), ip_row("1.0.0.8", 2, 0, "a"), ip_row("1.0.0.9", 2, 0, "a"),
  };
  const auto groups = churn_groups(rows);
  std::vector<std::string> order;
  for (const auto& g : groups) order.push_back(g.hostname + "@" + std::to_string(g.repository_id));
  EXPECT_EQ(order, (std::vector<std::string>{"b@1", "c@1", "a@1", "a@2"}));
}

// Two of the five rows have no usable name: the one with an empty DNS name, and the last, whose
// blank DNS name is chosen over "z" and then trimmed away.
TEST(ChurnGroups, ThresholdOfOneKeepsEveryNamedRow) {
  const std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, 0, "x"), ip_row("10.0.0.2", 1, 0, ""),
                                   ip_row("10.0.0.3", 1, 0, "y"), ip_row("10.0.0.4", 1, 0, "x"),
                                   ip_row("10.0.0.5", 1, 0, " ", "z")};
  const auto groups = churn_groups(rows, 1);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].hostname, "x");
  EXPECT_EQ(groups[0].ip_count, 2);
  EXPECT_EQ(groups[1].hostname, "y");
  EXPECT_EQ(groups[1].ip_count, 1);
  // Zero and negative thresholds behave like one.
  EXPECT_EQ(churn_groups(rows, 0).size(), 2u);
  EXPECT_EQ(churn_groups(rows, -3).size(), 2u);
}

// Rows of one repository need not be adjacent: a group must pick up again after rows of another
// repository. Repository 2 comes first for its three addresses, although repository 1 appears
// first.
TEST(ChurnGroups, RepositoriesMayInterleave) {
  const std::vector<IpRow> rows = {ip_row("10.0.0.1", 1, 0, "pc01"), ip_row("10.0.1.1", 2, 0, "pc01"),
                                   ip_row("10.0.0.2", 1, 0, "PC01"), ip_row("10.0.1.2", 2, 0, "pc01"),
                                   ip_row("10.0.1.3", 2, 0, "pc01")};
  const auto groups = churn_groups(rows);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].repository_id, 2);
  EXPECT_EQ(groups[0].ips, (std::vector<std::string>{"10.0.1.1", "10.0.1.2", "10.0.1.3"}));
  EXPECT_EQ(groups[1].repository_id, 1);
  EXPECT_EQ(groups[1].ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// Cross-check against a plain reference (ordered map, full stable sort) over
// many rows: thousands of names per repository, repositories that come back,
// mixed case, stray blanks, repeated addresses and several thresholds.
TEST(ChurnGroups, AgreesWithStraightforwardGrouping) {
  std::vector<IpRow> rows;
  std::uint32_t x = 777;
  // A small linear congruential generator with a fixed seed. Unsigned arithmetic wraps, which is
  // well defined, and the shift drops the low bits, whose patterns repeat soonest.
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  for (int i = 0; i < 6000; ++i) {
    // Rows 0 to 699 belong to repository 1, the next 700 to repository 2, and so on; row 2800 is
    // back in repository 1.
    const long long repo = 1 + (i / 700) % 4;  // runs of 700 rows, repositories recurring
    std::string name = "host-" + std::to_string(next() % 1500);
    // About one name in five is disguised: "host-42" becomes "  HOST-42 ", which must still fall
    // into the group of host-42.
    if (next() % 5 == 0) name = "  HOST-" + name.substr(5) + " ";
    // At most 800 different addresses for 6000 rows, so repeats are certain. The time is 0, 1000,
    // 2000 or 3000, so about a quarter of the rows have none.
    IpRow r = ip_row("10.0." + std::to_string(next() % 4) + "." + std::to_string(next() % 200), repo,
                     static_cast<long long>(next() % 4) * 1000);
    if (next() % 3 == 0) {
      r.netbios = name;
    } else {
      r.dns = name;
    }
    rows.push_back(r);
  }

  for (long long min_ips : {1LL, 2LL, 3LL, 4LL}) {
    // `members` counts rows, `ips` distinct addresses; zero in `first` and `last` means that no
    // time has been seen yet.
    struct Ref {
      std::size_t members = 0;
      std::set<std::string> ips;
      long long first = 0, last = 0;
    };
    std::map<std::pair<long long, std::string>, Ref> ref;
    // The map sorts by key, so the order of first appearance, which decides ties, is kept
    // separately.
    std::vector<std::pair<long long, std::string>> order;
    for (const auto& r : rows) {
      std::string name = r.dns.empty() ? r.netbios : r.dns;
      // Trimming plain spaces and lowercasing ASCII is enough here, as the generated names hold
      // nothing else. A name of blanks alone would end up empty: the first erase clears it, and in
      // the second npos + 1 wraps to 0.
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name.empty()) continue;
      const auto key = std::make_pair(r.repository_id, name);
      Ref& g = ref[key];
      // The old count is zero only for a key's first row, so each key enters the order once.
      if (g.members++ == 0) order.push_back(key);
      g.ips.insert(r.ip);
      if (r.last_seen != 0) {
        // The first time seen replaces the zero; a plain minimum would stay at zero for good.
        g.first = g.first == 0 ? r.last_seen : std::min(g.first, r.last_seen);
        g.last = std::max(g.last, r.last_seen);
      }
    }
    std::vector<ChurnGroup> expected;
    for (const auto& key : order) {
      const Ref& g = ref[key];
      // Five rows on two addresses pass a threshold of 2 but not of 3.
      if (static_cast<long long>(g.members) < min_ips || static_cast<long long>(g.ips.size()) < min_ips) continue;
      ChurnGroup c;
      c.hostname = key.second;
      c.repository_id = key.first;
      c.ip_count = static_cast<long long>(g.ips.size());
      // The set iterates in byte order, the order in which churn_groups must list the addresses.
      c.ips.assign(g.ips.begin(), g.ips.end());
      c.first_seen = g.first;
      c.last_seen = g.last;
      expected.push_back(c);
    }
    // The sort must be stable: groups of equal size have to stay in order of first appearance.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ChurnGroup& a, const ChurnGroup& b) { return a.ip_count > b.ip_count; });

    const auto got = churn_groups(rows, min_ips);
    // Stops the test on a mismatch, since the loop below indexes both lists with the same number.
    ASSERT_EQ(got.size(), expected.size()) << "min_ips " << min_ips;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Comparing the JSON covers all the fields it carries at once, and a mismatch prints both
      // groups.
      ASSERT_EQ(to_json(got[i]), to_json(expected[i])) << "min_ips " << min_ips << " group " << i;
    }
  }
}

TEST(ChurnGroups, EmptyInput) { EXPECT_TRUE(churn_groups({}).empty()); }

// license_impact is never set here: it is worked out from the group and still has to appear in the
// JSON. The order of the keys does not matter to the comparison.
TEST(ChurnGroups, JsonIncludesLicenseImpact) {
  ChurnGroup g;
  g.hostname = "pc01";
  g.ip_count = 2;
  g.ips = {"10.0.0.10", "10.0.0.2"};
  g.first_seen = 100;
  g.last_seen = 300;
  g.repository_id = 4;
  EXPECT_EQ(to_json(g), (nlohmann::json{{"hostname", "pc01"},
                                         {"ip_count", 2},
                                         {"ips", {"10.0.0.10", "10.0.0.2"}},
                                         {"first_seen", 100},
                                         {"last_seen", 300},
                                         {"repository_id", 4},
                                         {"license_impact", 2}}));
}
