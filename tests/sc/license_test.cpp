// Licence facts read from the server's system record.
#include <gtest/gtest.h>

#include "support/sc_standin.h"

namespace {

using namespace twtest;
using tallywick::sc::LicenseFacts;
using tallywick::sc::ScError;
using tallywick::sc::ScReplyError;
using tallywick::sc::TenableScClient;

LicenseFacts facts_for(const std::string& reply) {
  ScStandin srv(fixed(200, reply));
  TenableScClient client(srv.creds());
  LicenseFacts f = client.license_info();
  EXPECT_EQ(srv.requests().at(0).target, "/rest/system");
  return f;
}

// Puts the entitlements into one JSON text, so a single comparison covers their number, order and
// types; a null name stays `null` and does not become text.
std::string entitlements_of(const LicenseFacts& f) {
  ordered_json out = ordered_json::array();
  for (const auto& e : f.entitlements) out.push_back(ordered_json::array({e.name, e.status, e.detail}));
  return out.dump();
}

TEST(License, EmptyResponseGivesNullFacts) {
  // No `response`, a null one and an empty text all mean an empty record here, not an error. Other
  // text is refused, as `FailuresAndWrongShapes` shows.
  for (const char* reply : {"{}", R"({"response":null})", R"({"response":""})"}) {
    LicenseFacts f = facts_for(reply);
    for (const auto* v : {&f.sc_version, &f.sc_build, &f.mode, &f.licensed_ips, &f.activation_code, &f.expires})
      EXPECT_TRUE(v->is_null()) << reply;
    EXPECT_TRUE(f.entitlements.empty());
    EXPECT_EQ(f.raw.dump(), "{}");
  }
}

TEST(License, FactsKeepTheirJsonType) {
  // Empty text and zero make way for the next member: `buildID` "" gives `releaseID`, `mode` ""
  // gives `licenseMode`, and `activationCode` 0 gives `serial`.
  LicenseFacts f = facts_for(R"({"response":{"version":"6.4.0","buildID":"","releaseID":"202405",
    "mode":"","licenseMode":"full","activationCode":0,"serial":"ABC-123","expiration":"1767225600",
    "licensedIPs":"256","license":"text"}})");
  EXPECT_EQ(f.sc_version, "6.4.0");
  EXPECT_EQ(f.sc_build, "202405");
  EXPECT_EQ(f.mode, "full");
  EXPECT_EQ(f.activation_code, "ABC-123");
  EXPECT_EQ(f.expires, "1767225600");
  EXPECT_EQ(f.licensed_ips, "256");  // the text, not the number
  EXPECT_TRUE(f.licensed_ips.is_string());

  LicenseFacts g = facts_for(R"({"response":{"version":6,"buildID":"","licenseExpiration":1767225600}})");
  EXPECT_EQ(g.sc_version, 6);
  EXPECT_TRUE(g.sc_build.is_null());  // buildID empty, releaseID absent
  EXPECT_EQ(g.expires, 1767225600);
  EXPECT_TRUE(g.expires.is_number_integer());

  LicenseFacts h = facts_for(R"({"response":{"buildID":"","releaseID":""}})");
  // When every candidate is empty, the last one is kept as it came. An empty `releaseID` therefore
  // gives "", while an absent one gives null above.
  EXPECT_EQ(h.sc_build, "");
}

TEST(License, LicensedIpsByShapeOfLicense) {
  struct Case {
    const char* record;
    const char* want;  // JSON text
  };
  // With a `license` object the order is `licensedIPs`, `licensedIPCount`, `license.ips`, so 0,
  // 700 and 5 give 700. If `license` is absent, text or null, only `licensedIPs` is read, and a
  // count of 500 alone gives null.
  const Case cases[] = {
      {R"({"license":{"ips":500}})", "500"},
      {R"({"licensedIPCount":500})", "null"},
      {R"({"licensedIPCount":500,"license":"x"})", "null"},
      {R"({"licensedIPs":0,"licensedIPCount":0,"license":{}})", "null"},
      {R"({"licensedIPs":0,"licensedIPCount":0,"license":{"ips":0}})", "0"},
      {R"({"licensedIPs":0,"licensedIPCount":700,"license":{"ips":5}})", "700"},
      {R"({"licensedIPs":"1024","licensedIPCount":700,"license":{"ips":5}})", "\"1024\""},
      {R"({"licensedIPs":0,"license":null})", "0"},
      {R"({"licensedIPs":"","licensedIPCount":"","license":{"ips":""}})", "\"\""},
  };
  for (const auto& c : cases) {
    LicenseFacts f = facts_for(std::string(R"({"response":)") + c.record + "}");
    EXPECT_EQ(f.licensed_ips.dump(), c.want) << c.record;
  }
}

TEST(License, EntitlementsFromList) {
  // Five entries give four rows, because bare text is skipped. A missing name becomes "?", the
  // detail is `expirationDate` or else `description`, and the `license` members are not read.
  LicenseFacts f = facts_for(R"({"response":{"entitlements":[
    {"name":"Nessus","status":"valid","expirationDate":"2026-01-01","description":"scanner"},
    {"status":"expired"},
    "bare text",
    {"name":null,"status":"x","expirationDate":"","description":"desc"},
    {"name":"LCE","status":"valid","expirationDate":0,"description":0}
  ],"license":{"ips":5,"Nessus":"enabled"}}})");
  EXPECT_EQ(entitlements_of(f),
            R"([["Nessus","valid","2026-01-01"],["?","expired",""],[null,"x","desc"],["LCE","valid",""]])");

  // An empty list still counts as a list, so `ips` does not become an entitlement.
  LicenseFacts empty_list = facts_for(R"({"response":{"entitlements":[],"license":{"ips":5}}})");
  EXPECT_TRUE(empty_list.entitlements.empty());
}

TEST(License, EntitlementsFromLicenseMembersInReplyOrder) {
  // Text, integers and booleans become entitlements; fractions, null, lists and objects do not.
  // `1e2` is skipped because the parser holds it as a floating-point number.
  LicenseFacts f = facts_for(R"({"response":{"license":{"zeta":"abc","alpha":"","m0":0,"ips":25,
    "on":true,"off":false,"frac":1.5,"exp":1e2,"nul":null,"lst":[1],"obj":{"a":1},"neg":-3}}})");
  EXPECT_EQ(entitlements_of(f),
            R"([["zeta","enabled","abc"],["alpha","disabled",""],["m0","disabled","0"],)"
            R"(["ips","enabled","25"],["on","enabled",""],["off","disabled",""],["neg","enabled","-3"]])");

  // An `entitlements` member that is not a list falls through to `license`.
  LicenseFacts g = facts_for(R"({"response":{"entitlements":{"a":1},"license":{"b":"x"}}})");
  EXPECT_EQ(entitlements_of(g), R"([["b","enabled","x"]])");

  LicenseFacts none = facts_for(R"({"response":{"entitlements":"x","license":[1]}})");
  EXPECT_TRUE(none.entitlements.empty());
}

TEST(License, RawKeepsTheWholeRecordInOrder) {
  // The members are out of alphabetical order on purpose: a JSON type that sorts its keys would
  // fail here.
  const std::string record = R"({"zulu":1,"alpha":{"y":[1,"2",null],"b":false},"version":"6.4.0","mid":1.5})";
  LicenseFacts f = facts_for(R"({"type":"regular","response":)" + record + R"(,"error_code":0})");
  EXPECT_EQ(f.raw.dump(), record);
}

TEST(License, FailuresAndWrongShapes) {
  for (const char* reply : {"[]", R"({"response":[1]})", R"({"response":"system"})", "3"}) {
    ScStandin srv(fixed(200, reply));
    TenableScClient client(srv.creds());
    EXPECT_THROW(client.license_info(), ScReplyError) << reply;
  }
  ScStandin denied(fixed(401, "{}"));
  TenableScClient client(denied.creds());
  EXPECT_THROW(client.license_info(), ScError);
}

}  // namespace
