// The `tallywick` executable: command line, console lines, port choice,
// browser and fallback paths. Every case runs the real program with HOME in a
// temporary directory and a stand-in `xdg-open` first on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/test_env.h"
#include "tallywick/build_identity.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kUnset = "\x01unset";
// Compared with the whole of standard error, so wording and line end must match the program
// exactly.
const std::string kNotice = "Native window component not available; falling back to browser mode.\n";

std::string version_line() {
  const auto& id = tallywick::build_identity();
  return id.product + " " + id.version;
}

// The three escaped bytes are the UTF-8 form of the right arrow.
std::string arrow_line(int port) {
  return version_line() + " \xe2\x86\x92 http://127.0.0.1:" + std::to_string(port) + "/\n";
}

// Wall-clock time, because the opener script stamps its call with date; a steady clock could not
// be compared with that.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A HOME of its own and a bin directory whose `xdg-open` records when it was
// called and its arguments (count first, then one per line).
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = twtest::make_temp_dir("tw-launch-");
    fs::create_directories(home());
    // The script writes to a temporary name and then renames it, so a polling test sees either no
    // log or a complete one. It also prints noise on both streams, which the exact output
    // comparisons would catch if it reached the console.
    twtest::write_file(root_ / "bin" / "xdg-open",
                       "#!/bin/sh\n"
                       "log=\"" + (root_ / "xdg-open.log").string() + "\"\n"
                       "{ date +%s%N; echo \"$#\"; printf '%s\\n' \"$@\"; } > \"$log.tmp\"\n"
                       "mv \"$log.tmp\" \"$log\"\n"
                       "echo 'opener noise'; echo 'opener noise' >&2\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    // The error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path home() const { return root_ / "home"; }

  std::map<std::string, std::string> env(bool with_display = true) const {
    std::map<std::string, std::string> e{{"HOME", home().string()},
                                         {"PATH", (root_ / "bin").string() + ":" + std::getenv("PATH")},
                                         {"SEMBREL_PORTABLE", kUnset},
                                         {"TALLYWICK_PORTABLE", kUnset}};
    if (!with_display) {
      e["DISPLAY"] = kUnset;
      e["WAYLAND_DISPLAY"] = kUnset;
    }
    return e;
  }

  // Used as the sign that a run got as far as touching the user's home.
  bool data_dir_created() const { return fs::exists(home() / ".sembrel"); }

  // Time of the call and the arguments, once the stand-in opener ran.
  struct Opened {
    long long at_ns = 0;
    std::vector<std::string> args;
  };
  // Polls because the opener runs in another process. An empty result means it was not called in
  // time.
  std::optional<Opened> wait_for_opener(std::chrono::milliseconds timeout = 10s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(root_ / "xdg-open.log")) {
        std::istringstream in(twtest::read_file(root_ / "xdg-open.log"));
        Opened o;
        int count = 0;
        in >> o.at_ns >> count;
        // Skips the line end after the count; otherwise the first getline would return an empty
        // argument.
        in.ignore();
        for (std::string line; std::getline(in, line);) o.args.push_back(line);
        // An argument containing a line break would come back as two, and the count written by the
        // script shows it.
        EXPECT_EQ(static_cast<size_t>(count), o.args.size());
        return o;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Returns once the child has printed at least this many lines. After the timeout it returns
  // whatever there is, so callers still have to compare the text.
  static std::string wait_for_output(const twtest::Child& child, size_t lines, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (std::chrono::steady_clock::now() < end) {
      out = child.out();
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(Launcher, VersionPrintsIdentityAndTouchesNothing) {
  auto r = twtest::run(TALLYWICK_EXE, {"--version"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, version_line() + "\n");
  EXPECT_EQ(r.out.rfind(tallywick::PRODUCT, 0), 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(data_dir_created());
}

TEST_F(Launcher, HelpListsOptionsAndDescription) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = twtest::run(TALLYWICK_EXE, {flag}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: tallywick [-h] [--serve] [--port PORT] [--concurrency N] [--version]\n", 0), 0u) << r.out;
    for (const char* text : {"Quorvant Tallywick entry point", "native\nwindow showing it on 127.0.0.1:9977",
                             "--serve", "Open in the default browser instead of native window",
                             "--port PORT", "Local port (default 9977)", "--concurrency N",
                             "Requests to the server side by side (1 to 16, default 4)", "--version", "-h,--help"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_FALSE(data_dir_created());
  }
}

TEST_F(Launcher, MalformedLinesEndWithStatusTwo) {
  // Covers the ends of the ranges, number forms a lenient parser might accept such as "0x1F" and
  // "1e3", an empty and a missing value, an unknown option and stray words.
  const std::vector<std::vector<std::string>> lines = {
      {"--port", "abc"}, {"--port", "0"},  {"--port", "70000"}, {"--port", "-5"},   {"--port", "0x1F"},
      {"--port", "1e3"}, {"--port", ""},   {"--port"},          {"--bogus"},        {"extra"},
      {"--concurrency", "0"}, {"--concurrency", "17"}, {"--concurrency", "x"}, {"--concurrency", "-1"},
      {"--serve", "extra"}};
  for (const auto& args : lines) {
    std::string shown;
    for (auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto r = twtest::run(TALLYWICK_EXE, args, env());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage: tallywick", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\ntallywick: error: "), std::string::npos) << r.err;
    EXPECT_FALSE(data_dir_created());
  }
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.log"));
}

TEST_F(Launcher, BrowserModeOpensUrlAndPrintsTwoLines) {
  // Leading zeros are decimal digits: "0" + port names the same port.
  for (bool leading_zero : {false, true}) {
    SCOPED_TRACE(leading_zero);
    // A log from the previous round would satisfy wait_for_opener at once with the old address.
    fs::remove(root_ / "xdg-open.log");
    int port = twtest::free_port();
    std::string arg = (leading_zero ? "0" : "") + std::to_string(port);
    long long started = now_ns();
    twtest::Child child(TALLYWICK_EXE, {"--serve", "--port", arg}, env());
    auto opened = wait_for_opener();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->args, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"});
    // The server gets a fixed head start before the browser is asked.
    EXPECT_GE(opened->at_ns - started, 400'000'000LL);

    std::string out = wait_for_output(child, 2);
    EXPECT_EQ(out, arrow_line(port) + "Press Ctrl+C to stop.\n");
    EXPECT_FALSE(child.wait(200ms)) << "browser mode must keep serving";
    EXPECT_TRUE(twtest::wait_for_port(port, 1s));
  }
}

TEST_F(Launcher, BusyPreferredPortIsReplacedByAServingPort) {
  // Keeps the port taken for the whole test, so the program cannot get the one it is asked to use.
  twtest::SilentListener held;
  int busy = held.port();

  twtest::Child child(TALLYWICK_EXE, {"--serve", "--port", std::to_string(busy)}, env());
  std::string out = wait_for_output(child, 2);
  const std::string prefix = version_line() + " \xe2\x86\x92 http://127.0.0.1:";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  // atoi stops at the slash after the port. The full text is then rebuilt from that number and
  // compared.
  int port = std::atoi(out.c_str() + prefix.size());
  EXPECT_NE(port, busy);
  EXPECT_EQ(out, arrow_line(port) + "Press Ctrl+C to stop.\n");
  auto opened = wait_for_opener();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->args, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"});

  // A real request shows that the announced port belongs to this program and not just to something
  // that accepts connections.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30s);
  auto res = client.Get("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(std::string(tallywick::PRODUCT)), std::string::npos);
}

TEST_F(Launcher, CtrlCEndsBrowserModeQuietlyWithStatusZero) {
  twtest::Child child(TALLYWICK_EXE, {"--serve", "--port", std::to_string(twtest::free_port())}, env());
  // Both lines must be out before the signal, so that the later comparison shows whether the
  // interrupt printed anything more.
  std::string before = wait_for_output(child, 2);
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 2) << before;
  child.signal(SIGINT);
  // wait gives no value if the child is still running after 5 s, and that fails the comparison
  // with 0 as well.
  EXPECT_EQ(child.wait(5s), 0);
  EXPECT_EQ(child.out(), before);
  EXPECT_EQ(child.err(), "");
}

TEST_F(Launcher, MissingWindowComponentFallsBackToBrowserSilently) {
  // No display to open a window on; and a copy of the program with no window
  // module beside it.
  fs::path lone = root_ / "lone" / "tallywick";
  fs::create_directories(lone.parent_path());
  fs::copy_file(TALLYWICK_EXE, lone);
  struct Case {
    std::string exe;
    bool with_display;
  };
  // Two separate reasons for having no window: the usual program without a display, and the lone
  // copy with the display settings left alone. Both must end in the same fallback.
  for (const Case& c : {Case{TALLYWICK_EXE, false}, Case{lone.string(), true}}) {
    SCOPED_TRACE(c.exe);
    fs::remove(root_ / "xdg-open.log");
    int port = twtest::free_port();
    long long started = now_ns();
    twtest::Child child(c.exe, {"--port", std::to_string(port)}, env(c.with_display));
    auto opened = wait_for_opener();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->args, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"});
    EXPECT_GE(opened->at_ns - started, 400'000'000LL);
    EXPECT_TRUE(twtest::wait_for_port(port, 1s));
    EXPECT_FALSE(child.wait(200ms)) << "the fallback must keep serving";

    child.signal(SIGINT);
    EXPECT_EQ(child.wait(5s), 0);
    // The fallback prints no address or Ctrl+C line, unlike --serve; the notice on standard error
    // is all the user sees.
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), kNotice);
  }
}

}  // namespace
