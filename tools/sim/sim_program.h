// The msgproxy-sim program: options, the run time, signals, the first and the last line. Kept
// in the library so that tests run it in-process; main() only calls RunSimProgram.
#ifndef MSGPROXY_TOOLS_SIM_SIM_PROGRAM_H_
#define MSGPROXY_TOOLS_SIM_SIM_PROGRAM_H_

#include <ostream>
#include <string>
#include <vector>

namespace msgproxy::sim {

inline constexpr double kDefaultDurationSeconds = 60;
inline constexpr double kMaxDurationSeconds = 86400;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a port or file could not be used
inline constexpr int kExitUsage = 2;    // bad options or a bad scenario

// The text of --help.
std::string SimUsage();

// Runs the program with `args` (without the program name): writes the listening line, then
// the summary line to `out`, errors to `err`, and returns the exit code. Returns after the
// duration, on SIGINT or SIGTERM. Installs handlers for both signals while it runs.
int RunSimProgram(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_SIM_PROGRAM_H_
