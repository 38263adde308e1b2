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
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::ostringstream out;
    out << "Usage: " << name;
    for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
      std::string flag = opt->get_snames().empty() ? "--" + opt->get_lnames().front() : "-" + opt->get_snames().front();
      out << " [" << flag;
      if (!opt->get_type_name().empty()) out << ' ' << opt->get_type_name();
      out << ']';
    }
    out << '\n';
    return out.str();
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
    return make_usage(app, name) + "\n" + make_description(app) + make_groups(app, mode) + "\n";
  }
};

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
         std::to_string(sc::kDefaultConcurrency) + ")";
}

// Decimal digits only (CLI11 would read 010 as 8 and 0x1F as 31), within [low, high].
std::optional<int> parse_decimal(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

int usage_error(const HelpFormatter& formatter, const CLI::App& app, const std::string& problem) {
  error_line(formatter.make_usage(&app, app.get_name()) + "tallywick: error: " + problem);
  return 2;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  CLI::App app(description(), "tallywick");
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);

  ParseOutcome outcome;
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help or --version
      app.exit(e);
      outcome.exit_status = 0;
    } else {
      outcome.exit_status = usage_error(*formatter, app, e.what());
    }
    return outcome;
  }

  std::optional<int> port = parse_decimal(port_text, 1, 65535);
  if (!port) {
    outcome.exit_status =
        usage_error(*formatter, app, "argument --port: invalid port '" + port_text + "' (a number from 1 to 65535)");
    return outcome;
  }
  outcome.options.port = *port;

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
