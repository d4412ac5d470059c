/*
 * Turns command-line arguments into one simulator run and an exit code. The arguments become a set
 * of options, the scenario is read, and the options that override it are laid on top. Help, the
 * default scenario's text and the check return before any port is opened. Otherwise the simulator
 * works on its own thread while the calling thread waits in a separate io_context for a deadline
 * or a signal. The order matters: the signal wait is set up before the listening line, and the
 * summary is taken after the simulator has stopped.
 */
#include "tools/sim/sim_program.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "runtime/clock.h"
#include "tools/sim/recorder.h"
#include "tools/sim/scenario.h"
#include "tools/sim/simulator.h"

namespace msgproxy::sim {

namespace {

// Duration and seed are optional values so that an option left out differs from one given: --seed
// 0 still replaces the scenario's seed.
struct ProgramOptions {
  bool help = false;
  bool check = false;
  bool print_default = false;
  std::string scenario_path;  // empty: the bundled default
  SimOptions sim;
  std::optional<double> duration;
  std::optional<uint64_t> seed;
};

// Carries a complaint about the arguments out of the parsing helpers; RunSimProgram catches it and
// returns kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number must fill the whole text: for "80x" strtol stops at the x, so *end is not the
// terminator and the text is refused. Empty text needs its own test, because there end already
// points at the terminator. 0 passes and asks for a free port.
uint16_t ReadPort(const std::string& option, const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) {
    throw UsageError(option + ": expected a port number 0-65535, got \"" + text + "\"");
  }
  return static_cast<uint16_t>(value);
}

ProgramOptions ReadOptions(const std::vector<std::string>& args) {
  ProgramOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound to the element rather than to i, so error messages still name the option after value()
    // has moved i on.
    const std::string& arg = args[i];
    // Takes the next argument and steps over it: for "--seed 5" i goes from 0 to 1 here and the
    // loop then moves on to 2, so "5" is not read as an option.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + ": missing value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--print-default") {
      options.print_default = true;
    } else if (arg == "--scenario") {
      options.scenario_path = value();
    } else if (arg == "--push-port") {
      options.sim.push_port = ReadPort(arg, value());
    } else if (arg == "--http-port") {
      options.sim.http_port = ReadPort(arg, value());
    } else if (arg == "--control-port") {
      options.sim.control = true;
      options.sim.control_port = ReadPort(arg, value());
    } else if (arg == "--bind") {
      options.sim.bind_address = value();
    } else if (arg == "--record") {
      options.sim.record_path = value();
    } else if (arg == "--duration") {
      const std::string& text = value();
      char* end = nullptr;
      double seconds = std::strtod(text.c_str(), &end);
      // Written as !(seconds > 0) so that "nan", which strtod accepts, is refused too; "inf" fails
      // the upper limit.
      if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > kMaxDurationSeconds) {
        throw UsageError("--duration: expected seconds above 0 and at most 86400, got \"" + text +
                         "\"");
      }
      options.duration = seconds;
    } else if (arg == "--seed") {
      const std::string& text = value();
      char* end = nullptr;
      unsigned long long seed = std::strtoull(text.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps the value round, so "-1" would become the largest
      // seed; the leading minus is therefore tested separately.
      if (text.empty() || *end != '\0' || text[0] == '-') {
        throw UsageError("--seed: expected a non-negative integer, got \"" + text + "\"");
      }
      options.seed = seed;
    } else {
      throw UsageError("unknown option \"" + arg + "\" (see --help)");
    }
  }
  return options;
}

// Failures in the bundled text, whether in its JSON or its content, leave as a ScenarioError with
// a prefix, so the caller needs one handler and the message tells them from errors in a user's
// file.
Scenario ReadScenario(const ProgramOptions& options, int today) {
  if (!options.scenario_path.empty()) return LoadScenarioFile(options.scenario_path, today);
  try {
    return ParseScenario(nlohmann::json::parse(DefaultScenarioText()), today);
  } catch (const nlohmann::json::parse_error& e) {
    throw ScenarioError(std::string("the bundled default scenario: ") + e.what());
  } catch (const ScenarioError& e) {
    throw ScenarioError(std::string("the bundled default scenario: ") + e.what());
  }
}

}  // namespace

std::string SimUsage() {
  return R"(Usage: msgproxy-sim [options]

A message server for msgproxy on loopback: push server (TCP frames, logins, market data,
orders), pull-data server (HTTP), scripted events and faults on demand.

Options:
  --scenario FILE      the scenario (JSON, see tools/sim/README.md); default: the bundled
                       default scenario (tools/sim/scenarios/default.json)
  --push-port N        TCP port of the push server; 0 (default) picks a free port
  --http-port N        TCP port of the HTTP server (the HTTP socket's and the pull pages, pull
                       data); 0 (default) picks a free port
  --control-port N     open a control port (one JSON command per line); 0 picks a free port
  --bind ADDR          the address to listen on (default 127.0.0.1)
  --duration S         stop after S seconds (default: the scenario's duration_s, else 60;
                       at most 86400)
  --record FILE        write everything received as JSON lines to FILE
  --seed N             replace the scenario's seed
  --check              read the scenario, report the first error, and exit
  --print-default      print the bundled default scenario and exit
  --help               this text

Output: the first line is a JSON object with the chosen ports
  {"event":"listening","host":...,"push_port":...,"http_port":...,...}
and the last a JSON summary {"event":"summary",...}. Errors go to standard error.
The simulator stops after the duration and on SIGINT or SIGTERM.
Exit codes: 0 done, 1 a port or file could not be used, 2 bad options or scenario.
)";
}

// All arguments are parsed before any is acted on, so a bad option fails the run even next to
// --help. After that help wins over --print-default, and that over --check, whatever their order
// on the command line.
int RunSimProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ProgramOptions options;
  try {
    options = ReadOptions(args);
  } catch (const UsageError& e) {
    err << "msgproxy-sim: " << e.what() << "\n";
    return kExitUsage;
  }
  if (options.help) {
    out << SimUsage();
    return kExitOk;
  }
  if (options.print_default) {
    out << DefaultScenarioText();
    return kExitOk;
  }

  Scenario scenario;
  try {
    scenario = ReadScenario(options, LocalDate(SystemClock().Now()));
  } catch (const ScenarioError& e) {
    err << "msgproxy-sim: bad scenario: " << e.what() << "\n";
    return kExitUsage;
  }
  if (options.seed) scenario.seed = *options.seed;
  if (options.check) {
    out << "scenario \"" << scenario.name << "\" is valid\n";
    return kExitOk;
  }
  // The option wins, then a scenario duration above 0, then the default: without the option, a
  // duration_s of 30 gives 30 seconds and a duration_s of 0 gives 60.
  double duration = options.duration.value_or(scenario.duration_s > 0 ? scenario.duration_s
                                                                      : kDefaultDurationSeconds);

  // The signal handlers are in place before the first line, so a supervisor that reads it
  // can stop the simulator at once.
  boost::asio::io_context control_io;
  // This io_context is run by the calling thread and holds only the signal and deadline waits, so
  // stopping the simulator does not happen on the simulator's own I/O thread.
  boost::asio::signal_set signals(control_io, SIGINT, SIGTERM);
  boost::asio::steady_timer deadline(control_io);
  std::string reason = "duration";
  // The two waits cancel each other, so whichever ends first leaves control_io without work and
  // run() returns. When the deadline comes first, this handler gets an error and the reason stays
  // "duration".
  signals.async_wait([&](const boost::system::error_code& error, int number) {
    if (error) return;
    reason = number == SIGINT ? "SIGINT" : "SIGTERM";
    deadline.cancel();
  });
  // The time starts here, before the simulator does, so its start-up counts towards the duration.
  // 1.5 seconds become 1500 ms; fractions of a millisecond are dropped.
  deadline.expires_after(std::chrono::milliseconds(static_cast<int64_t>(duration * 1000)));
  deadline.async_wait([&](const boost::system::error_code&) { signals.cancel(); });

  // The scenario is moved away here, so whatever is needed from it, such as the duration, has to
  // be read above.
  CSimulator simulator(std::move(scenario));
  std::string error;
  if (!simulator.Start(options.sim, &error)) {
    err << "msgproxy-sim: " << error << "\n";
    return kExitFailure;
  }
  // std::endl flushes, so a program reading the ports through a pipe gets the line now and not
  // when the buffer fills.
  out << EventLine(simulator.ListeningLine()) << std::endl;
  control_io.run();
  simulator.Stop();
  // Read after Stop, when the I/O thread has been joined, so the counts no longer change.
  nlohmann::ordered_json summary = simulator.SummaryLine();
  summary["reason"] = reason;
  out << EventLine(summary) << std::endl;
  return kExitOk;
}

}  // namespace msgproxy::sim
