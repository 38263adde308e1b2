// The causes of the client's own failures, provoked for real on loopback, and
// the one line of advice each gets.
#include <string>

#include <gtest/gtest.h>

#include "support/sc_standin.h"
#include "support/test_env.h"
#include "tallywick/sc/client.h"
#include "tallywick/sc/error_hint.h"

using tallywick::sc::ErrorCause;
using tallywick::sc::ScCreds;
using tallywick::sc::TenableScClient;
using tallywick::sc::classify_error;
using tallywick::sc::error_hint;
using twtest::ScReply;
using twtest::ScStandin;

namespace {

// Both keys are distinctive texts, so a hint that contains either one must have taken it from the
// credentials.
const std::string kAccess = "AKEY-hint-fake-7731";
const std::string kSecret = "SKEY-hint-fake-0942";

// Makes a client for the URL, lets its system() call fail and hands back the error text.
// Verification and time-out are parameters because some cases need to get past the certificate
// check or to give up sooner than five seconds.
std::string failure_of(const std::string& url, bool verify_tls = true, double timeout = 5.0) {
  TenableScClient client(ScCreds{url, kAccess, kSecret, verify_tls, ""}, timeout);
  return twtest::sc_error_of([&] { client.system(); });
}

// A stand-in whose every request gets one fixed reply.
std::string reply_failure(int status, const std::string& body, const std::string& type = "application/json") {
  ScStandin sc(twtest::fixed(status, body, type));
  return failure_of(sc.url());
}

}  // namespace

TEST(ErrorHint, TheClientsOwnFailuresFindTheirCause) {
  ScStandin plain;
  // The certificate vouches for itself, so a client that verifies must refuse this server even
  // though the address is right.
  ScStandin tls(twtest::ScFixture{}, &twtest::self_signed_cert());
  twtest::SilentListener silent;
  // Each server is also addressed with the other one's scheme. For the plain server verification
  // is switched off, so the failure can't come from a certificate.
  const std::string plain_https = "https://127.0.0.1:" + std::to_string(plain.port());
  const std::string tls_http = "http://127.0.0.1:" + std::to_string(tls.port());
  // Messages are owned strings because the failures are provoked while the array is being filled.
  // The three servers above must therefore be declared first and stay alive until it is complete.
  struct Case {
    const char* what;
    std::string message;
    ErrorCause want;
  } cases[] = {
      {"no scheme", failure_of("sc.example"), ErrorCause::bad_url},
      {"other scheme", failure_of("ftp://127.0.0.1"), ErrorCause::bad_url},
      {"name that does not resolve", failure_of("https://sc-hint-test.invalid"), ErrorCause::wrong_address},
      {"refused", failure_of("http://127.0.0.1:" + std::to_string(twtest::free_port())), ErrorCause::unreachable},
      {"self-signed, verified", failure_of(tls.url()), ErrorCause::tls},
      {"https to a plain server", failure_of(plain_https, false), ErrorCause::wrong_scheme},
      {"http to a TLS server", failure_of(tls_http), ErrorCause::wrong_scheme},
      {"no answer", failure_of(silent.url(), true, 1.0), ErrorCause::timeout},
      {"401", reply_failure(401, "{}"), ErrorCause::unauthorized},
      {"403", reply_failure(403, "{}"), ErrorCause::forbidden},
      {"404", reply_failure(404, "<html>Not Found</html>", "text/html"), ErrorCause::not_found},
      {"a web page, not the API", reply_failure(200, "<html>Welcome</html>", "text/html"), ErrorCause::wrong_scheme},
      {"the server's own fault", reply_failure(500, "oops", "text/plain"), ErrorCause::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.message);
    ErrorCause got = classify_error(c.message);
    EXPECT_EQ(got, c.want);
    std::string hint(error_hint(got));
    // Advice is missing exactly when the cause is other. In this table that is the 500 reply
    // alone; the remaining rows must each get a non-empty hint.
    EXPECT_EQ(hint.empty(), got == ErrorCause::other);
    EXPECT_EQ(hint.find(kAccess), std::string::npos);
    EXPECT_EQ(hint.find(kSecret), std::string::npos);
  }
}

// No server is needed here, since the classifier works on text alone. Near misses guard the
// matching: "HTTP 4040" begins like "HTTP 404" but has to stay other, and "Timeout:" counts for
// nothing when it follows another prefix.
TEST(ErrorHint, MessagesFromElsewhereAreNotMistaken) {
  struct Case {
    const char* message;
    ErrorCause want;
  } cases[] = {
      // Copied from audit records or other texts: only the client's own forms count.
      {"", ErrorCause::other},
      {"HTTP 4040 from repository: x", ErrorCause::other},
      {"HTTP 404 from repository: ", ErrorCause::not_found},
      {"HTTP 500 from analysis: InvalidURL: not ours", ErrorCause::other},
      {"Connection failed: Timeout: x", ErrorCause::other},
      {"ReplyTooLarge: the reply is larger than 64 MiB", ErrorCause::other},
      {"TLSError: error:0A00010B:SSL routines::wrong version number", ErrorCause::wrong_scheme},
      {"ConnectionFailed: Failed to connect to 10.0.0.1 port 443: No route to host", ErrorCause::unreachable},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_error(c.message), c.want) << c.message;
}
