// The settings page: show, test-and-save, clear; against small stand-in
// servers for exact replies.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_harness.h"
#include "support/real_replies.h"
#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/paths.h"
#include "tallywick/sc/creds.h"
#include "tallywick/web/creds_view.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tallywick::sc::ScCreds;
using twtest::ScFixture;
using twtest::ScStandin;

namespace {

const std::string k401 =
    "401 Unauthorized \u2014 API key invalid or user lacks permission. Check Access Key + Secret Key in Settings.";
// One sentence serves for every missing field. Which fields are missing is told apart by the
// context's "missing" list, so tests check both.
const std::string kIncomplete = "URL, Access Key and Secret Key are all required.";
// Put together from the version, username and names that lab_server() hands out, so the two must
// change together.
const std::string kLabSuccess = "Connected \u2014 SC 6.2.1 as sc.operator (Sam Operator).";

// A server that knows the test keys and answers the connection probe.
ScFixture lab_server() {
  // The first record supplies the version and the second the user. Together they produce the
  // wording of kLabSuccess.
  return ScFixture::probe({{"version", "6.2.1"}}, {{"username", "sc.operator"}, {"firstname", "Sam"}, {"lastname", "Operator"}});
}

// The ts member of a record, checked for its form, so whole lines can be compared.
std::string ts_of(const json& rec) {
  // A record without ts yields an empty string, which then fails the pattern below. The checks
  // here are EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  std::string ts = rec.value("ts", "");
  // regex_match must cover the whole string, so fractional seconds or a trailing Z fail, as does
  // an offset other than +00:00. Only the digit positions are checked, not whether month or hour
  // is in range.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << ts;
  return ts;
}

// Returns the log as raw text lines, because parsing would lose the key order, spacing and escapes
// that tests compare. A final newline adds no empty entry: "a\nb\n" gives "a" and "b". A blank
// line in the middle would give one.
std::vector<std::string> log_lines(const twtest::TempHome& home) {
  std::vector<std::string> out;
  std::string text = twtest::read_file(home.data_dir() / "audit.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    // Without a final newline nl is npos, and nl - start is still far larger than the remaining
    // text. substr cuts that count down to the end of the string, so an unterminated last line is
    // kept whole.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The ASSERT guards the dereferences below, but it leaves only this helper. The calling test goes
// on after a failure here.
void expect_same(const std::optional<ScCreds>& got, const ScCreds& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->url, want.url);
  EXPECT_EQ(got->access_key, want.access_key);
  EXPECT_EQ(got->secret_key, want.secret_key);
  EXPECT_EQ(got->verify_tls, want.verify_tls);
  EXPECT_EQ(got->note, want.note);
}

// A loopback port with nothing listening.
int closed_port() { return twtest::free_port(); }

// Each test gets its own data directory and application, so stored settings and audit records do
// not carry over between tests. Most tests go through save() and then compare four views of the
// same event: template context, rendered HTML, credential store and audit log.
class Settings : public ::testing::Test {
 protected:
  // Posts the connection form; expects the page itself (200, no redirect).
  json save(const httplib::Params& form) {
    auto res = app.post_form("/settings/sc", form);
    EXPECT_TRUE(res);
    // With no reply the caller gets a null json. Looking up a key in it with [] gives null, so
    // comparisons fail normally, but value() or a conversion to string would throw.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Location"));
    // Holds the page from the latest save() that got a reply. Requests made directly through app
    // do not update it, so check html before the next save.
    html = res->body;
    return app.last_context("settings.html");
  }

  // Declared before app so that it is constructed first and destroyed last. The application
  // therefore never outlives its data directory.
  twtest::TempHome home;
  twtest::AppHarness app;
  std::string html;
};

}  // namespace

TEST_F(Settings, ViewShowsStoredOrEmptySettingsAndWhereDataLives) {
  auto res = app.get("/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json ctx = app.last_context("settings.html");
  // With nothing stored, the page gets empty fields but TLS verification on.
  EXPECT_EQ(ctx["creds"], tallywick::web::creds_to_json(ScCreds{"", "", "", true, ""}));
  EXPECT_EQ(ctx["loc"], tallywick::web::location_to_json(tallywick::paths::location_summary()));
  // The comparison above uses the same conversion on both sides, so it would not notice a wrong
  // directory. This one ties the shown path to the test's own home.
  EXPECT_EQ(ctx["loc"]["data_dir"], home.data_dir().string());
  EXPECT_FALSE(ctx.contains("success"));
  EXPECT_FALSE(ctx.contains("error"));
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
  EXPECT_TRUE(fs::is_empty(home.data_dir()));  // showing the page writes nothing

  const std::string secret = "SKEY-settings-fake-5521";
  // Written straight to the store, which skips the connection test that a posted form goes
  // through. The .invalid host can therefore stay unreachable.
  tallywick::sc::creds::save(ScCreds{"https://sc.invalid", "AKEY-settings-fake", secret, false, "lab server"});
  res = app.get("/settings");
  ASSERT_TRUE(res);
  ctx = app.last_context("settings.html");
  EXPECT_EQ(ctx["creds"]["url"], "https://sc.invalid");
  EXPECT_EQ(ctx["creds"]["access_key"], "AKEY-settings-fake");
  EXPECT_EQ(ctx["creds"]["secret_key_set"], true);
  EXPECT_EQ(ctx["creds"]["verify_tls"], false);
  // The context carries the flag secret_key_set in place of the secret, and the body is searched
  // too, in case the value reached the page another way.
  EXPECT_FALSE(ctx["creds"].contains("secret_key"));
  EXPECT_EQ(res->body.find(secret), std::string::npos);
  EXPECT_NE(res->body.find("value=\"AKEY-settings-fake\""), std::string::npos);
  EXPECT_NE(res->body.find("lab server"), std::string::npos);
  EXPECT_NE(res->body.find(home.data_dir().string()), std::string::npos);
  EXPECT_NE(res->body.find("Leave this field empty to keep the stored secret key"), std::string::npos);
  // The secret input is rendered empty even when a secret is stored. A later post therefore sends
  // a blank, which has to mean "keep" rather than "erase".
  EXPECT_NE(res->body.find("name=\"secret_key\" value=\"\""), std::string::npos);
}

TEST_F(Settings, GoodKeysAreTestedSavedTrimmedAndAudited) {
  ScStandin sc(lab_server());
  json ctx = save({{"url", "  " + sc.url() + "/ \t"},
                   {"access_key", " test-access "},
                   {"secret_key", "\ttest-secret\n"},
                   {"verify_tls", "on"},
                   {"note", "  second floor rack  "}});
  // Outer spaces, tabs and newlines are gone from all four text fields, but the slash at the end
  // of the URL stays. "  " + url + "/ \t" is stored as url + "/".
  ScCreds want{sc.url() + "/", "test-access", "test-secret", true, "second floor rack"};
  EXPECT_EQ(ctx["success"], kLabSuccess);
  EXPECT_FALSE(ctx.contains("error"));
  EXPECT_EQ(ctx["creds"], tallywick::web::creds_to_json(want));
  EXPECT_EQ(ctx["loc"]["data_dir"], home.data_dir().string());
  expect_same(tallywick::sc::creds::load(), want);
  EXPECT_NE(html.find(kLabSuccess), std::string::npos);
  EXPECT_EQ(html.find("test-secret"), std::string::npos);

  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  // Comparing the whole line fixes key order and spacing, and also shows that neither the URL nor
  // the keys are written to the log.
  EXPECT_EQ(log_lines(home)[0], R"({"action": "settings_save", "result": "ok", "sc_version": "6.2.1", "ts": ")" +
                                    ts_of(records[0]) + R"(", "user": "sc.operator"})");
}

TEST_F(Settings, WrongKeysKeepThePreviousSettings) {
  ScStandin sc(lab_server());
  ScCreds stored{sc.url(), "test-access", "test-secret", true, "keep me"};
  tallywick::sc::creds::save(stored);

  // verify_tls is left out, which counts as off. That is why the page is expected to show false
  // below while the stored record keeps true.
  json ctx = save({{"url", sc.url()}, {"access_key", "test-access"}, {"secret_key", "wrong-secret"},
                   {"note", "new note"}});
  EXPECT_EQ(ctx["error"], "Connection failed: " + k401);
  EXPECT_FALSE(ctx.contains("success"));
  // The page shows what was just submitted, the store keeps what was there.
  EXPECT_EQ(ctx["creds"], tallywick::web::creds_to_json(ScCreds{sc.url(), "test-access", "wrong-secret", false, "new note"}));
  expect_same(tallywick::sc::creds::load(), stored);
  EXPECT_EQ(html.find("wrong-secret"), std::string::npos);
  // The form must not suggest that what it shows was stored.
  EXPECT_NE(html.find("Not saved"), std::string::npos);
  EXPECT_EQ(html.find("A secret key is stored"), std::string::npos);

  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(log_lines(home)[0],
            R"({"action": "settings_save", "error": "401 Unauthorized \u2014 API key invalid or user lacks permission. )"
            R"(Check Access Key + Secret Key in Settings.", "result": "fail", "ts": ")" + ts_of(records[0]) + "\"}");

  // A fresh request shows the stored settings again: the rejected input lived only in the reply to
  // the failed post.
  ASSERT_TRUE(app.get("/settings"));
  EXPECT_EQ(app.last_context("settings.html")["creds"], tallywick::web::creds_to_json(stored));
}

TEST_F(Settings, UnreachableServerGivesTheTransportError) {
  int port = closed_port();
  json ctx = save({{"url", "http://127.0.0.1:" + std::to_string(port)}, {"access_key", "test-access"},
                   {"secret_key", "test-secret"}});
  // The conversion throws if the context has no error text, which ends the test here. The pattern
  // then wants a one-word failure kind, a colon, and the refused address with this very port.
  // Wording around that may vary.
  std::string error = ctx["error"];
  // "{failure kind}: {failure text}" from the client, behind the page's prefix.
  EXPECT_TRUE(std::regex_match(error, std::regex("Connection failed: \\w+: .*Failed to connect to 127\\.0\\.0\\.1 port " +
                                                 std::to_string(port) + ".*")))
      << error;
  EXPECT_FALSE(tallywick::sc::creds::load().has_value());
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "fail");
  // Ties both outputs to one text: the page's error must be the prefix plus exactly what the
  // record holds.
  EXPECT_EQ("Connection failed: " + records[0]["error"].get<std::string>(), error);
}

TEST_F(Settings, ABlankSecretKeepsTheStoredOneAndIsStillTested) {
  // The stand-in refuses any request without the stored key pair.
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  ScCreds stored{sc.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, "old note"};
  tallywick::sc::creds::save(stored);

  // Only the note changed; the secret field comes back empty, as the form always sends it.
  json ctx = save({{"url", sc.url()}, {"access_key", twtest::kSimAccessKey}, {"secret_key", ""},
                   {"verify_tls", "on"}, {"note", "new note"}});
  EXPECT_EQ(ctx["success"], "Connected \u2014 SC 6.4.5 as ana.");
  // The page context calls this flag secret_kept, the audit record secret_key_kept.
  EXPECT_EQ(ctx["secret_kept"], true);
  EXPECT_EQ(ctx["creds"]["secret_key_set"], true);
  stored.note = "new note";
  expect_same(tallywick::sc::creds::load(), stored);
  // Tested before saving, with the kept secret.
  auto calls = sc.requests();
  // Two requests make up one connection test, one for the system record and one for the user. A
  // count of four would mean that saving tested again.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls)
    EXPECT_EQ(call.header("X-ApiKey"),
              std::string("accesskey=") + twtest::kSimAccessKey + "; secretkey=" + twtest::kSimSecretKey);
  EXPECT_EQ(html.find(twtest::kSimSecretKey), std::string::npos);
  EXPECT_NE(html.find("id=\"secret-kept\""), std::string::npos);
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "ok");
  EXPECT_EQ(records[0]["secret_key_kept"], true);

  // A kept secret that the server now refuses: nothing changes, the failure is recorded.
  sc.change([](ScFixture& f) { f.api_key = "accesskey=other; secretkey=other"; });
  // secret_key is absent here rather than empty, and is treated the same: the record below still
  // says the secret was kept.
  ctx = save({{"url", sc.url()}, {"access_key", twtest::kSimAccessKey}, {"verify_tls", "on"}, {"note", "third note"}});
  EXPECT_EQ(ctx["error"], "Connection failed: " + k401);
  // stored carries "new note" from the first save by now, so this shows that "third note" was
  // dropped.
  expect_same(tallywick::sc::creds::load(), stored);
  records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["result"], "fail");
  EXPECT_EQ(records[1]["secret_key_kept"], true);
}

TEST_F(Settings, TheStoredSecretGoesToNoOtherServerOrAccessKey) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  // Answers exactly like the first server, so a refusal cannot come from a difference in replies.
  ScStandin other(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  ScCreds stored{sc.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""};
  tallywick::sc::creds::save(stored);

  httplib::Params forms[] = {
      {{"url", other.url()}, {"access_key", twtest::kSimAccessKey}, {"secret_key", ""}},
      {{"url", sc.url()}, {"access_key", "another-access"}, {"secret_key", ""}},
  };
  // The first form changes the server, the second the access key. Either change alone is enough
  // for the blank secret to count as missing instead of being filled from the store.
  for (const auto& form : forms) {
    json ctx = save(form);
    EXPECT_EQ(ctx["error"], kIncomplete);
    EXPECT_EQ(ctx["missing"], json::array({"Secret key"}));
    EXPECT_EQ(ctx["secret_not_kept"], true);
    EXPECT_EQ(ctx["creds"]["secret_key_set"], false);
    EXPECT_NE(html.find("Nothing was saved"), std::string::npos);
  }
  // The refusal has to come before any connection. An error shown after a request had gone out
  // would be too late, since the secret would have been sent.
  EXPECT_EQ(sc.request_count(), 0u);
  EXPECT_EQ(other.request_count(), 0u);
  expect_same(tallywick::sc::creds::load(), stored);
  // Incomplete input leaves no audit record, unlike a connection test that ran and failed.
  EXPECT_FALSE(fs::exists(home.data_dir() / "audit.jsonl"));
}

TEST_F(Settings, IncompleteInputSavesNothingAndNamesWhatIsMissing) {
  ScStandin sc(lab_server());
  ScCreds stored{sc.url(), "test-access", "test-secret", true, "keep"};
  tallywick::sc::creds::save(stored);
  // Comparing file text also catches a rewrite that would load as the same settings but differ in
  // form.
  const std::string file_before = twtest::read_file(home.data_dir() / "sc.json");

  // missing holds the labels in the order URL, access key, secret key. A URL of two spaces is
  // trimmed to nothing first and so counts as missing.
  struct Case {
    httplib::Params form;
    json missing;
  } cases[] = {
      {{}, json::array({"Server URL", "Access key", "Secret key"})},
      // Only the URL cleared: the secret would be kept, so only the URL is missing.
      {{{"url", ""}, {"access_key", "test-access"}, {"secret_key", ""}, {"note", "n"}}, json::array({"Server URL"})},
      {{{"url", "  "}, {"access_key", "a"}, {"secret_key", "s"}}, json::array({"Server URL"})},
      {{{"url", sc.url()}, {"access_key", ""}, {"secret_key", "s"}}, json::array({"Access key"})},
  };
  for (const auto& c : cases) {
    json ctx = save(c.form);
    EXPECT_EQ(ctx["error"], kIncomplete);
    EXPECT_FALSE(ctx.contains("success"));
    EXPECT_EQ(ctx["saved"], false);
    EXPECT_EQ(ctx["missing"], c.missing);
    EXPECT_NE(html.find("Nothing was saved"), std::string::npos);
  }
  // Nothing written, nothing recorded, and the server pages still work.
  EXPECT_EQ(twtest::read_file(home.data_dir() / "sc.json"), file_before);
  EXPECT_FALSE(fs::exists(home.data_dir() / "audit.jsonl"));
  auto res = app.get("/repos");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // With nothing stored, an empty form writes no file either.
  tallywick::sc::creds::clear();
  save({});
  EXPECT_FALSE(fs::exists(home.data_dir() / "sc.json"));
}

TEST_F(Settings, VerifyTlsOnlyForExactlyOn) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  // An empty optional leaves the field out of the form, as browsers do for an unticked checkbox.
  // The " on" case shows that this value is not trimmed, unlike the text fields.
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{"on", true}, {"On", false}, {"ON", false}, {"true", false}, {"1", false}, {" on", false},
               {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // The secret is sent in every round. The first round stores verification as on, so a blank
    // secret in the "On" round, which turns it off, would be refused as incomplete.
    httplib::Params form{{"url", sc.url()}, {"access_key", twtest::kSimAccessKey}, {"secret_key", twtest::kSimSecretKey}};
    if (c.value) form.emplace("verify_tls", *c.value);
    json ctx = save(form);
    EXPECT_EQ(ctx["creds"]["verify_tls"], c.want) << c.value.value_or("<missing>");
    ASSERT_TRUE(tallywick::sc::creds::load());
    EXPECT_EQ(tallywick::sc::creds::load()->verify_tls, c.want) << c.value.value_or("<missing>");
  }
}

TEST_F(Settings, SuccessTextFromTheServerRecords) {
  // The text shows a null name part as None and a missing one as nothing, so firstname "A" alone
  // gives "(A )" with its space. The expected record values are json because the log keeps the
  // server's own types: version 6 stays a number, and an empty username stays "" although the text
  // says "user 7".
  struct Case {
    json system, user;
    std::string text;
    json sc_version, audit_user;
  } cases[] = {
      {{{"version", "6.4.5"}}, {{"username", "ana"}, {"firstname", "Ana"}, {"lastname", "Lee"}},
       "Connected \u2014 SC 6.4.5 as ana (Ana Lee).", "6.4.5", "ana"},
      // Neither name part: no empty brackets.
      {{{"version", "6.4.5"}}, {{"username", "svc"}}, "Connected \u2014 SC 6.4.5 as svc.", "6.4.5", "svc"},
      {{{"version", 6}}, {{"username", 42}, {"firstname", nullptr}, {"lastname", "Lee"}},
       "Connected \u2014 SC 6 as 42 (None Lee).", 6, 42},
      {json::object(), {{"username", nullptr}, {"firstname", "A"}},
       "Connected \u2014 SC None as an unnamed user (A ).", nullptr, nullptr},
      // Without `username` the user is named by `name`, else by id; the record keeps what the server gave.
      {{{"version", "5.8.0"}}, {{"id", "1"}, {"name", "current_user"}}, "Connected \u2014 SC 5.8.0 as current_user.",
       "5.8.0", nullptr},
      {{{"version", "5.8.0"}}, {{"id", 7}, {"username", ""}}, "Connected \u2014 SC 5.8.0 as user 7.", "5.8.0", ""},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps paths() down to this round's requests.
    ScStandin sc(ScFixture::probe(c.system, c.user));
    // Removing the log lets each round expect exactly one record. The settings saved by the
    // previous round remain, which does not matter because every form carries its own secret.
    fs::remove(home.data_dir() / "audit.jsonl");
    json ctx = save({{"url", sc.url()}, {"access_key", "test-access"}, {"secret_key", "test-secret"}});
    EXPECT_EQ(ctx["success"], c.text);
    EXPECT_EQ(sc.paths(), (std::vector<std::string>{"/rest/system", "/rest/currentUser"}));
    auto records = twtest::audit_records(home);
    ASSERT_EQ(records.size(), 1u);
    // ts is copied from the record itself because it changes from run to run. Comparing whole
    // objects means a null user must be present as null, and that no secret_key_kept appears when
    // the secret was typed.
    EXPECT_EQ(records[0],
              json({{"action", "settings_save"}, {"result", "ok"}, {"sc_version", c.sc_version},
                    {"user", c.audit_user}, {"ts", records[0]["ts"]}}));
  }
}

TEST_F(Settings, RealServerRecordsWithoutUsername) {
  // A 5.8 server's own bodies, unedited: a system record and a user record with only id and name.
  ScStandin sc(ScFixture::probe(json::object(), json::object()));
  // These replies replace the two empty records given to probe(), so the page works from the real
  // bodies.
  sc.answer("GET", "/rest/system", twtest::ScReply{200, twtest::real_reply("system.json")});
  sc.answer("GET", "/rest/currentUser", twtest::ScReply{200, twtest::real_reply("current_user.json")});
  json ctx = save({{"url", sc.url()}, {"access_key", "test-access"}, {"secret_key", "test-secret"}});
  EXPECT_EQ(ctx["success"], "Connected \u2014 SC 5.8.0 as current_user.");
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0]["user"].is_null());
}

TEST_F(Settings, FailedSaveAfterAPassingTestSaysSoAndWritesNoRecord) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  fs::create_directories(home.data_dir() / "sc.json" / "x");  // nothing can be renamed over it
  json ctx = save({{"url", sc.url()}, {"access_key", "test-access"}, {"secret_key", "test-secret"}});
  // value() below throws on a null json, so a missing reply has to stop the test here.
  ASSERT_TRUE(ctx.is_object());
  // rfind with position 0 can match only at the start, which makes this a prefix check. The reason
  // that follows is left open.
  EXPECT_EQ(ctx.value("error", "").rfind("The connection works, but the settings could not be saved: ", 0), 0u)
      << ctx.value("error", "");
  EXPECT_EQ(ctx["saved"], false);
  // The "ok" record depends on the save, not just on the passing test. A record here would claim
  // settings that were never stored.
  EXPECT_FALSE(fs::exists(home.data_dir() / "audit.jsonl"));
  // A directory in place of sc.json reads as nothing stored.
  EXPECT_FALSE(tallywick::sc::creds::load().has_value());
}

TEST_F(Settings, TurningVerificationOffAsksForTheSecretAgain) {
  ScStandin sc(ScFixture::probe({{"version", "6.4.5"}}, {{"username", "ana"}}));
  ScCreds stored{sc.url(), twtest::kSimAccessKey, twtest::kSimSecretKey, true, ""};
  tallywick::sc::creds::save(stored);
  // Same server and access key, the secret left blank, "Verify TLS" unticked.
  json ctx = save({{"url", sc.url()}, {"access_key", twtest::kSimAccessKey}, {"secret_key", ""}});
  EXPECT_EQ(ctx["error"], kIncomplete);
  EXPECT_EQ(ctx["missing"], json::array({"Secret key"}));
  // A separate flag from secret_not_kept, which marks a changed server or access key, so the page
  // can give the fitting reason.
  EXPECT_EQ(ctx["secret_not_kept_tls"], true);
  EXPECT_NE(html.find("weakens the connection"), std::string::npos);
  EXPECT_EQ(sc.request_count(), 0u) << "the kept secret went out over the weakened connection";
  expect_same(tallywick::sc::creds::load(), stored);

  // Entered again, it is tested and saved; with verification off stored, a blank secret is kept as before.
  ctx = save({{"url", sc.url()}, {"access_key", twtest::kSimAccessKey}, {"secret_key", twtest::kSimSecretKey}});
  EXPECT_EQ(ctx["saved"], true);
  // Stored and submitted settings both have verification off now, so nothing gets weaker and the
  // blank secret is filled from the store again.
  ctx = save({{"url", sc.url()}, {"access_key", twtest::kSimAccessKey}, {"secret_key", ""}});
  EXPECT_EQ(ctx["secret_kept"], true);
  EXPECT_EQ(ctx["saved"], true);
}

TEST_F(Settings, TestUsesATenSecondClient) {
  twtest::SilentListener silent;
  json ctx = save({{"url", silent.url()}, {"access_key", "test-access"}, {"secret_key", "test-secret"}});
  std::string error = ctx["error"];
  // The limit is read from the failure text, not measured, so a client set to another timeout
  // would fail here by naming another number.
  EXPECT_NE(error.find("10 seconds"), std::string::npos) << error;
}

TEST_F(Settings, ClearNeedsTheExactWord) {
  ScCreds stored{"https://sc.invalid", "test-access", "test-secret", true, ""};
  tallywick::sc::creds::save(stored);
  // The word is compared as sent, with no trimming or change of case, so even one space before or
  // after DELETE refuses it.
  httplib::Params refused[] = {{}, {{"confirm", ""}}, {{"confirm", "delete"}}, {{"confirm", " DELETE"}},
                               {{"confirm", "DELETE "}}};
  for (const auto& form : refused) {
    auto res = app.post_form("/settings/clear", form);
    ASSERT_TRUE(res);
    // Refused and accepted requests get the same redirect, so the reply cannot tell them apart.
    // The store has to be checked each time.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/settings");
    expect_same(tallywick::sc::creds::load(), stored);
  }
  EXPECT_FALSE(fs::exists(home.data_dir() / "audit.jsonl"));

  auto res = app.post_form("/settings/clear", {{"confirm", "DELETE"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings");
  EXPECT_FALSE(tallywick::sc::creds::load().has_value());
  EXPECT_FALSE(fs::exists(home.data_dir() / "sc.json"));

  // Clearing again, with nothing stored, still records it.
  ASSERT_TRUE(app.post_form("/settings/clear", {{"confirm", "DELETE"}}));
  auto records = twtest::audit_records(home);
  ASSERT_EQ(records.size(), 2u);
  auto lines = log_lines(home);
  // Both lines must match apart from their times: the record does not show whether there was
  // anything to clear.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(lines[i], R"({"action": "settings_clear", "result": "ok", "ts": ")" + ts_of(records[i]) + "\"}");
}
