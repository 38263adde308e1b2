/*
 * Checks how cidr_breakdown groups IPv4 rows into networks, from mask checks and the within text
 * to ordering, the limit, samples and JSON. Plain address strings become rows through rows_of, and
 * counts reduces the buckets to ordered pairs, so a comparison checks bucket order along with the
 * numbers. sample_rows is one shared list from which several expected tables are worked out. A
 * seeded random test recomputes the result in a slower way and compares bucket by bucket.
 */
#include "tallywick/analysis/cidr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "row_helpers.h"

using tallywick::sc::IpRow;
using tallywick::analysis::cidr_breakdown;
using tallywick::analysis::CidrBucket;
using twtest::ip_row;

namespace {

using Counts = std::vector<std::pair<std::string, long long>>;

std::vector<IpRow> rows_of(const std::vector<std::string>& ips) {
  std::vector<IpRow> rows;
  for (const auto& ip : ips) rows.push_back(ip_row(ip));
  return rows;
}

// Drops the samples but keeps bucket order, so a wrong tie order fails a comparison as surely as a
// wrong count.
Counts counts(const std::vector<CidrBucket>& buckets) {
  Counts out;
  for (const auto& b : buckets) out.emplace_back(b.cidr, b.ip_count);
  return out;
}

const std::vector<IpRow>& sample_rows() {
  static const std::vector<IpRow> rows =
      rows_of({"10.1.2.3", "10.1.2.200", "10.1.3.4", "10.0.5.6", "192.168.1.1"});
  return rows;
}

}  // namespace

TEST(CidrBreakdown, MaskOutsideRangeFails) {
  for (int mask : {0, 33, -1, 64}) {
    try {
      // The empty row list and the limit of 0 show that the mask is checked before either could
      // lead to an early empty result.
      cidr_breakdown({}, mask, 0);
      ADD_FAILURE() << "no failure for mask " << mask;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), ("mask must be 1..32, got " + std::to_string(mask)).c_str());
    }
  }
  EXPECT_NO_THROW(cidr_breakdown(sample_rows(), 1));
  EXPECT_NO_THROW(cidr_breakdown(sample_rows(), 32));
}

TEST(CidrBreakdown, CountsRowsPerNetwork) {
  const auto rows = rows_of({"10.1.2.3", "10.1.2.200", "10.1.3.4"});
  const auto at24 = cidr_breakdown(rows, 24);
  ASSERT_EQ(counts(at24), (Counts{{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}}));
  EXPECT_EQ(at24[0].sample_ips, (std::vector<std::string>{"10.1.2.3", "10.1.2.200"}));
  EXPECT_EQ(at24[1].sample_ips, std::vector<std::string>{"10.1.3.4"});

  EXPECT_EQ(counts(cidr_breakdown(rows, 16)), (Counts{{"10.1.0.0/16", 3}}));
  EXPECT_EQ(counts(cidr_breakdown(rows, 1)), (Counts{{"0.0.0.0/1", 3}}));
  EXPECT_EQ(counts(cidr_breakdown(rows_of({"255.255.255.255", "200.1.1.1"}), 1)), (Counts{{"128.0.0.0/1", 2}}));
  EXPECT_EQ(counts(cidr_breakdown(rows, 32)), (Counts{{"10.1.2.3/32", 1}, {"10.1.2.200/32", 1}, {"10.1.3.4/32", 1}}));
}

TEST(CidrBreakdown, WithinForms) {
  const Counts none_at24 = {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}, {"10.0.5.0/24", 1}, {"192.168.1.0/24", 1}};
  // When within is at least as long as the mask, the split goes two bits past within instead: /24
  // at mask 24 gives /26, where .3 falls in block 0 and .200 in block 192. A /31 or /32 has no
  // room for two more bits and stays whole. A longer mask, such as 25 inside a /24, is used as
  // given.
  const Counts opened_24 = {{"10.1.2.0/26", 1}, {"10.1.2.192/26", 1}};
  const Counts ten_slash16 = {{"10.0.5.0/24", 1}};
  struct Case {
    std::optional<std::string> within;
    int mask;
    Counts expected;
  };
  const Case cases[] = {
      {std::nullopt, 24, none_at24},
      {"", 24, none_at24},
      {"10.1.2.0/24", 24, opened_24},
      {"10.1.2.77/24", 24, opened_24},
      {"  10.1.2.0/24\t", 24, opened_24},
      {"\u00a010.1.2.0/24\u3000", 24, opened_24},
      {"10.1.2.0/255.255.255.0", 24, opened_24},
      {"10.1.2.0/0.0.0.255", 24, opened_24},
      {"10.1.2.0/024", 24, opened_24},
      {"10.0.0.0/255.255.0.0", 24, ten_slash16},
      {"10.0.0.0/0.0.255.255", 24, ten_slash16},
      {"10.0.0.0/16", 24, ten_slash16},
      {"10.0.0.0/8", 24, {{"10.1.2.0/24", 2}, {"10.1.3.0/24", 1}, {"10.0.5.0/24", 1}}},
      {"10.1.2.3", 24, {{"10.1.2.3/32", 1}}},
      {"10.1.2.3/32", 24, {{"10.1.2.3/32", 1}}},
      {"10.1.2.3/255.255.255.255", 24, {{"10.1.2.3/32", 1}}},
      {"10.1.2.2/31", 24, {{"10.1.2.2/31", 1}}},
      {"10.1.2.0/30", 24, {{"10.1.2.3/32", 1}}},
      {"10.1.2.0/29", 24, {{"10.1.2.2/31", 1}}},
      {"10.1.2.0/30", 31, {{"10.1.2.2/31", 1}}},
      {"10.1.2.0/24", 25, {{"10.1.2.0/25", 1}, {"10.1.2.128/25", 1}}},
      {"10.1.0.0/16", 8, {{"10.1.0.0/18", 3}}},
      {"10.1.0.0/16", 16, {{"10.1.0.0/18", 3}}},
      {"10.1.0.0/16", 20, {{"10.1.0.0/20", 3}}},
      {"0.0.0.0/0", 24, none_at24},
      {"0.0.0.0/0.0.0.0", 24, none_at24},
      {"99.99.99.99/0", 24, none_at24},
      {"172.16.0.0/12", 24, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts(cidr_breakdown(sample_rows(), c.mask, 50, c.within)), c.expected)
        << "within '" << c.within.value_or("<none>") << "' mask " << c.mask;
  }
}

TEST(CidrBreakdown, UnparsableWithinIsIgnored) {
  const auto plain = counts(cidr_breakdown(sample_rows(), 24));
  const auto plain16 = counts(cidr_breakdown(sample_rows(), 16));
  const char* forms[] = {
      "10.0.0.0/33",    "servers",       "10.0.0.0 /24",      "10.0.0.0/ 24",   "10 .0.0.0/24",
      "10.0.0.0/24/2",  "10.0.0.0/",     "/24",               "10.0.0.0/+8",    "10.0.0.0/-1",
      "10.0.0.0/255.0.255.0", "10.0.0.0/0.255.0.255", "010.0.0.0/8", "10.0.0/8", "10.0.0.256/8",
      "10.0.0.0/8.0",   "10.0.0.0/0x18", "::1/128",           "   ",            "10.0.0.0/100000000000000000000",
  };
  for (const char* w : forms) {
    EXPECT_EQ(counts(cidr_breakdown(sample_rows(), 24, 50, std::string(w))), plain) << "within '" << w << "'";
    EXPECT_EQ(counts(cidr_breakdown(sample_rows(), 16, 50, std::string(w))), plain16) << "within '" << w << "'";
  }
}

TEST(CidrBreakdown, StrictRowAddresses) {
  // Spaces around a row address are not trimmed, unlike those around within. Leading zeros, a
  // full-width digit or an IPv4-mapped IPv6 form also drop the row without an error, which leaves
  // the three plain addresses at the end.
  const auto rows = rows_of({"010.1.2.3", " 10.1.2.3", "10.1.2.3 ", "10.1.2", "10.1.2.3.4", "::1", "2001:db8::1",
                             "::ffff:10.1.2.3", "", "10.1.2.256", "10.1.2.3/24", "10.1.2.-3", "10.1.2.0003",
                             "10..2.3", "10.1.2.3.", "１0.1.2.3", "10.1.2.4", "10.1.2.0", "0.0.0.0"});
  const auto buckets = cidr_breakdown(rows, 24);
  ASSERT_EQ(counts(buckets), (Counts{{"10.1.2.0/24", 2}, {"0.0.0.0/24", 1}}));
  EXPECT_EQ(buckets[0].sample_ips, (std::vector<std::string>{"10.1.2.4", "10.1.2.0"}));
}

TEST(CidrBreakdown, AtMostFiveSamplesInRowOrder) {
  const auto rows =
      rows_of({"10.0.0.6", "10.0.0.1", "10.0.0.5", "10.0.0.2", "10.0.0.4", "10.0.0.3", "10.0.0.9"});
  // The rows are out of numeric order so that the first five met differ from the five smallest,
  // which would include 10.0.0.3.
  const auto buckets = cidr_breakdown(rows, 24);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0].ip_count, 7);
  EXPECT_EQ(buckets[0].sample_ips,
            (std::vector<std::string>{"10.0.0.6", "10.0.0.1", "10.0.0.5", "10.0.0.2", "10.0.0.4"}));

  const auto six = cidr_breakdown(rows_of({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].ip_count, 6);
  EXPECT_EQ(six[0].sample_ips.size(), 5u);
  EXPECT_EQ(six[0].sample_ips.back(), "10.0.0.5");
}

TEST(CidrBreakdown, RowsCountNotDistinctAddresses) {
  std::vector<IpRow> rows = {ip_row("10.0.0.1", 1), ip_row("10.0.0.1", 2), ip_row("10.0.0.2", 1)};
  const auto buckets = cidr_breakdown(rows);
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_EQ(buckets[0].ip_count, 3);
  EXPECT_EQ(buckets[0].sample_ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.1", "10.0.0.2"}));
}

TEST(CidrBreakdown, LimitKeepsLargestAndEarlierTies) {
  // Networks met in the order A B C D E with counts 1 2 1 2 1.
  const auto rows = rows_of({"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.2.2", "10.0.4.2", "10.0.5.1"});
  struct Case {
    long long limit;
    Counts expected;
  };
  const Case cases[] = {
      {1, {{"10.0.2.0/24", 2}}},
      {2, {{"10.0.2.0/24", 2}, {"10.0.4.0/24", 2}}},
      {3, {{"10.0.2.0/24", 2}, {"10.0.4.0/24", 2}, {"10.0.1.0/24", 1}}},
      {50,
       {{"10.0.2.0/24", 2}, {"10.0.4.0/24", 2}, {"10.0.1.0/24", 1}, {"10.0.3.0/24", 1}, {"10.0.5.0/24", 1}}},
      {0, {}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts(cidr_breakdown(rows, 24, c.limit)), c.expected) << "limit " << c.limit;
  }
}

// Cross-check against a plain reference over many rows with many ties: text
// keys, a full stable sort, then the cut.
TEST(CidrBreakdown, AgreesWithStraightforwardCount) {
  std::vector<IpRow> rows;
  std::uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    // A linear congruential step that wraps modulo 2^32, as unsigned arithmetic does, so the rows
    // are the same on each run.
    x = x * 1103515245u + 12345u;
    const unsigned b = (x >> 8) % 6, c = (x >> 16) % 40, d = (x >> 4) % 256;
    rows.push_back(ip_row("10." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d)));
    if (i % 97 == 0) rows.push_back(ip_row("bad-" + std::to_string(i)));
  }
  for (int mask : {8, 16, 20, 24, 27}) {
    for (long long limit : {1LL, 7LL, 50LL, 100000LL}) {
      std::vector<std::string> order;
      std::map<std::string, std::pair<long long, std::vector<std::string>>> tally;
      for (const auto& r : rows) {
        unsigned q[4];
        if (std::sscanf(r.ip.c_str(), "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]) != 4) continue;
        const std::uint32_t a = (q[0] << 24) | (q[1] << 16) | (q[2] << 8) | q[3];
        const std::uint32_t n = a & (~0u << (32 - mask));
        const std::string key = std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 255) + "." +
                                std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255) + "/" +
                                std::to_string(mask);
        auto& t = tally[key];
        // The old count is 0 just on the first row of a network, so order lists networks as met,
        // and the stable sort below keeps that order among equal counts.
        if (t.first++ == 0) order.push_back(key);
        if (t.second.size() < 5) t.second.push_back(r.ip);
      }
      std::stable_sort(order.begin(), order.end(),
                       [&](const std::string& a, const std::string& b) { return tally[a].first > tally[b].first; });
      if (static_cast<long long>(order.size()) > limit) order.resize(static_cast<std::size_t>(limit));

      const auto got = cidr_breakdown(rows, mask, limit);
      ASSERT_EQ(got.size(), order.size()) << "mask " << mask << " limit " << limit;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].cidr, order[i]);
        EXPECT_EQ(got[i].ip_count, tally[order[i]].first);
        EXPECT_EQ(got[i].sample_ips, tally[order[i]].second);
      }
    }
  }
}

TEST(CidrBreakdown, Json) {
  const CidrBucket b{"10.1.2.0/24", 2, {"10.1.2.3", "10.1.2.200"}};
  // The inner list of two strings becomes a JSON array, since nlohmann makes an object just when
  // each element is itself a pair led by a string.
  EXPECT_EQ(to_json(b), (nlohmann::json{{"cidr", "10.1.2.0/24"}, {"ip_count", 2},
                                         {"sample_ips", {"10.1.2.3", "10.1.2.200"}}}));
}
