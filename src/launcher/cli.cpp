// Command line of `tallywick`.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "launcher/launcher.h"
#include "tallywick/build_identity.h"
#include "tallywick/console.h"

namespace tallywick::launcher {
namespace {

// Usage line that names every option ("[--port PORT]") instead of CLI11's
// "[OPTIONS]", and help laid out as usage, description, options.
class HelpFormatter : public CLI::Formatter {
 public:
  // Builds the usage text, calling itself for each command. Options come first, in brackets, then
  // positional arguments without them, as in "[--csv DIR] FILE". For an app without commands the
  // result is a single line.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::ostringstream out;
    out << "Usage: " << name;
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
      // The short name wins when there is one, so an option known as both -h and --help shows as
      // "[-h]".
      std::string flag = opt->get_snames().empty() ? "--" + opt->get_lnames().front() : "-" + opt->get_snames().front();
      out << " [" << flag;
      // A flag takes no value and has no type name, so it shows as "[--serve]" beside "[--port
      // PORT]".
      if (!opt->get_type_name().empty()) out << ' ' << opt->get_type_name();
      out << ']';
    }
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
      out << ' ' << opt->get_name();
    out << '\n';
    // The commands, each on a line of its own, so the first line stays the window's.
    const std::string indent(7, ' ');  // under the name, after "Usage: "
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
      // The inner call returns "Usage: check ..." with its line end. Cutting from the command's
      // name drops "Usage: ", and the parent's name goes in front, giving "tallywick check ..."
      // under the first line.
      std::string line = make_usage(sub, sub->get_name());
      out << indent << name << ' ' << line.substr(line.find(sub->get_name()));
    }
    return out.str();
  }

  // Replaces the layout for an app's own help; the Sub mode, used when a command is expanded
  // inside its parent's help, stays with CLI11. The footer gets an empty line before it only when
  // there is one.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
    std::string footer = app->get_footer().empty() ? "" : "\n" + app->get_footer() + "\n";
    return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) +
           make_subcommands(app, mode) + footer + "\n";
  }
};

// The defaults come from the constants, but the range "1 to 16" is written out here, in the
// option's help and in its error message. Those texts must change along with kMinConcurrency and
// kMaxConcurrency, which the parser uses.
std::string description() {
  const std::string port = std::to_string(DEFAULT_PORT);
  return std::string(PRODUCT) + " entry point.\n"
         "\n"
         "Starts the local web application and, by default, opens a native\n"
         "window showing it on 127.0.0.1:" + port + ".\n"
         "\n"
         "Flags:\n"
         "  --serve    open the web interface in the default browser instead\n"
         "             of a native window\n"
         "  --port N   bind a different port (default " + port + ")\n"
         "  --concurrency N\n"
         "             requests to the server side by side (1 to 16, default " +
         std::to_string(sc::kDefaultConcurrency) + ")\n"
         "\n"
         "Commands, for cron, timers and monitoring (no window, no port):\n"
         "  check      read the licence figures once, print one line (or\n"
         "             --json) and exit 0 within the licence, 1 at the\n"
         "             warning level, 2 over the licence, 3 unknown\n"
         "  report FILE\n"
         "             write the licence report, one self-contained HTML file";
}

// Set as the command's footer, so make_help prints it after the options. The exit statuses listed
// have to stay in step with the kCheck values and with the choice made in weigh.
std::string check_description() {
  return "One reading of the licence figures, as the licence page makes it, for\n"
         "cron, a systemd timer or a monitoring system. It prints one line:\n"
         "a status word, the figures, a forecast, and performance data after '|'.\n"
         "\n"
         "Exit status: 0 within the licence and below the warning level,\n"
         "1 at or above the warning level, 2 over the licence, 3 unknown\n"
         "(no settings, server unreachable, a count failed, or a malformed\n"
         "line after 'check'). The reading is added to the audit log, so the\n"
         "licence page's trend and forecast grow with every run.";
}

std::string report_description() {
  return "Writes the licence report to FILE: one self-contained HTML file (no\n"
         "outside resources, it opens from a mail attachment) with the licence\n"
         "figures, the trend and forecast, the breakdown's causes and the top\n"
         "Reclaim candidates, each with the time it was read. Exit status 0\n"
         "when written, 1 when it could not be, 2 for a malformed line.";
}

// Decimal digits only (CLI11 would read 010 as 8 and 0x1F as 31), within [low, high].
std::optional<int> parse_decimal(const std::string& text, int low, int high) {
  // The length limit counts leading zeros too: "0080" gives 80, but eleven characters are refused
  // whatever their value. Signs and blanks fail the digit test, so "+80" and "-1" are refused as
  // well.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

// Prints the usage of the app it is given, which already ends in a line break, and then the
// problem. The returned 2 is the usual status for a malformed line; the check command gives 2
// another meaning, so its callers may have to replace it.
int usage_error(const HelpFormatter& formatter, const CLI::App& app, const std::string& problem) {
  error_line(formatter.make_usage(&app, app.get_name()) + "tallywick: error: " + problem);
  return 2;
}

}  // namespace

// Turns the arguments into options, or into an exit status when the run should end here.
// exit_status is assigned for help, version and malformed input, and left untouched on success.
// CLI11 sorts the words first; numbers are then checked by parse_decimal.
ParseOutcome parse_command_line(int argc, const char* const* argv) {
  CLI::App app(description(), "tallywick");
  auto formatter = std::make_shared<HelpFormatter>();
  // Must come before the commands are added, because a CLI11 subcommand takes over its parent's
  // formatter when it is created.
  app.formatter(formatter);

  ParseOutcome outcome;
  // Numbers are bound as text, so that CLI11 does not convert them and parse_decimal sees exactly
  // what was typed. The default is filled in as text too and goes through the same test.
  std::string port_text = std::to_string(DEFAULT_PORT);
  app.add_flag("--serve", outcome.options.serve, "Open in the default browser instead of native window");
  app.add_option("--port", port_text, "Local port (default " + std::to_string(DEFAULT_PORT) + ")")
      ->type_name("PORT");
  std::string concurrency_text = std::to_string(sc::kDefaultConcurrency);
  app.add_option("--concurrency", concurrency_text,
                 "Requests to the server side by side (1 to 16, default " + std::to_string(sc::kDefaultConcurrency) + ")")
      ->type_name("N");
  const BuildIdentity& id = build_identity();
  app.set_version_flag("--version", id.product + " " + id.version);

  CLI::App* check = app.add_subcommand("check", "Read the licence figures once, for cron and monitoring");
  check->footer(check_description());
  std::string warn_text = std::to_string(kDefaultWarnPercent);
  check->add_option("--warn", warn_text,
                    "Warning level in percent of the licence (1 to 100, default " +
                        std::to_string(kDefaultWarnPercent) + ")")
      ->type_name("PERCENT");
  check->add_flag("--json", outcome.options.json, "Print one JSON object instead of the line");
  CLI::App* report = app.add_subcommand("report", "Write the licence report to FILE");
  report->footer(report_description());
  report->add_option("FILE", outcome.options.report_file, "Where to write the report (replaced when it exists)")
      ->required();
  report->add_option("--csv", outcome.options.csv_dir, "Also write the breakdown and Reclaim CSVs into DIR")
      ->type_name("DIR");
  // No command means the web application; more than one on a line is an error.
  app.require_subcommand(0, 1);

  // A malformed check is unknown to a monitoring system, never "critical".
  bool checking = false;
  // Looks at the arguments themselves, because after a failed parse the parser's own record of the
  // command may be incomplete.
  for (int i = 1; i < argc; ++i) checking = checking || std::string(argv[i]) == "check";
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help or the version by throwing too, with exit code 0; app.exit
    // then prints the text.
    if (e.get_exit_code() == 0) {  // --help or --version
      app.exit(e);
      outcome.exit_status = 0;
    } else {
      outcome.exit_status = usage_error(*formatter, app, e.what());
      // The 2 from usage_error would tell a monitoring system that the licence is exceeded.
      if (checking) outcome.exit_status = kCheckUnknown;
    }
    return outcome;
  }
  // With neither command parsed, options.command keeps its initial value.
  if (check->parsed()) {
    outcome.options.command = Command::check;
    std::optional<int> warn = parse_decimal(warn_text, 1, 100);
    if (!warn) {
      // Called for its message; the status it returns is replaced on the next line for the same
      // reason as above.
      outcome.exit_status = usage_error(*formatter, app,
                                        "argument --warn: invalid value '" + warn_text + "' (a whole number from 1 to 100)");
      outcome.exit_status = kCheckUnknown;
      return outcome;
    }
    outcome.options.warn_percent = *warn;
  } else if (report->parsed()) {
    outcome.options.command = Command::report;
  }

  // Zero is refused because binding to it would let the system pick a port nobody was told about.
  std::optional<int> port = parse_decimal(port_text, 1, 65535);
  if (!port) {
    outcome.exit_status =
        usage_error(*formatter, app, "argument --port: invalid port '" + port_text + "' (a number from 1 to 65535)");
    return outcome;
  }
  outcome.options.port = *port;

  // Also matters to the check command, which passes the number on to read_license_counts.
  std::optional<int> concurrency = parse_decimal(concurrency_text, sc::kMinConcurrency, sc::kMaxConcurrency);
  if (!concurrency) {
    outcome.exit_status = usage_error(*formatter, app,
                                      "argument --concurrency: invalid value '" + concurrency_text +
                                          "' (a whole number from 1 to 16)");
    return outcome;
  }
  outcome.options.concurrency = *concurrency;
  return outcome;
}

}  // namespace tallywick::launcher
