#pragma once
// The program's start-up: command line, local port, server thread, then the
// native window or the default browser.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tallywick/web/app.h"

#include "tallywick/sc/fanout.h"

namespace tallywick::launcher {

inline constexpr int DEFAULT_PORT = 9977;

inline constexpr int kDefaultWarnPercent = 90;
// The check's exit statuses, as monitoring plugins give them.
inline constexpr int kCheckOk = 0;
inline constexpr int kCheckWarning = 1;
inline constexpr int kCheckCritical = 2;
inline constexpr int kCheckUnknown = 3;

enum class Command { run, check, report };

struct Options {
  bool serve = false;
  int port = DEFAULT_PORT;
  int concurrency = sc::kDefaultConcurrency;  // requests to the server side by side
  Command command = Command::run;
  int warn_percent = kDefaultWarnPercent;  // check: the warning level
  bool json = false;                       // check: one JSON object instead of the line
  std::string report_file;                 // report: where it goes
  std::string csv_dir;                     // report: where its CSVs go, empty for none
};

// Reads the command line. Gives the options to run with, or the exit status
// when the line asked for help or the version (0) or was malformed (2); the
// parser's output has then been written.
struct ParseOutcome {
  Options options;
  std::optional<int> exit_status;
};
ParseOutcome parse_command_line(int argc, const char* const* argv);

// The port to use: `preferred` when it can be bound on HOST right now,
// otherwise one the operating system picks. Throws std::system_error when
// neither bind works.
int _find_free_port(int preferred);

// Serves `app` on HOST:port until the process ends. Returns only when the
// server could not start, after saying so on standard error.
void _run_server(web::App& app, int port);

// The server thread, detached: it never keeps the process alive.
class ServerThread {
 public:
  struct State;
  // Starts _run_server(app, port) in the background; `app` must outlive the process.
  static ServerThread start(web::App& app, int port);
  // Waits up to `timeout` for the server to end; true once it has ended.
  bool wait_for_end(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

// While the server runs, looks again every second. Ctrl+C ends the process
// at once with status 0 and no output; the server ending gives 0.
int wait_for_server(const ServerThread& server);

// Hands the URL to the desktop's opener (xdg-open) without a shell.
void open_in_browser(const std::string& url);

std::string local_url(int port);

// `tallywick check`: one reading of the licence figures printed as one line
// (or a JSON object); returns the exit status (kCheckOk ... kCheckUnknown).
int run_check(const Options& options);

// `tallywick report FILE`: writes the report; 0 when written, 1 otherwise.
int run_report(const Options& options);

int main(int argc, const char* const* argv);

}  // namespace tallywick::launcher
