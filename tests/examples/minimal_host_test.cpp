// The example host (examples/minimal_host.cpp) run as a program against the simulator: it logs
// in, prints the records its Key holds and those pushed after them, and shuts down cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "tools/sim/simulator.h"

namespace msgproxy::test {
namespace {

// The servers' four fields (the automatic mode's HTTP socket takes its connect CID from it).
constexpr const char* kAccessKey = "Ex:Cid-5d2e:Example-Key-5d2e:1";

nlohmann::json Scenario() {
  nlohmann::json scenario = nlohmann::json::parse(R"({
    "name": "example", "alive_ms": 1000,
    "connections": [{"id": "EX1", "keys": [
      {"key": "600001", "mode": "full", "width": 32, "tick_ms": 100, "initial": 5}]}]
  })");
  scenario["access_key"] = kAccessKey;
  return scenario;
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the example in `dir` with `args`, the access key in its environment; killed after 30 s.
Outcome RunExample(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> text = {MSGPROXY_MINIMAL_HOST_PATH};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string out_path = dir + "/out.txt";
  const std::string err_path = dir + "/err.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    setenv("MSGPROXY_HOST_ACCESS_KEY", kAccessKey, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome outcome;
  if (pid <= 0) return outcome;
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the example did not end within 30 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = ReadFile(out_path);
  outcome.err = ReadFile(err_path);
  return outcome;
}

TEST(MinimalHostTest, PrintsTheHeldAndThePushedRecordsOfItsKey) {
  sim::CSimulator simulator(sim::ParseScenario(Scenario(), 20251222));
  std::string error;
  ASSERT_TRUE(simulator.Start(sim::SimOptions{}, &error)) << error;
  TempDir dir;
  const std::string pull = "127.0.0.1:" + std::to_string(simulator.http_port());
  Outcome outcome = RunExample(
      dir.path(), {"127.0.0.1", std::to_string(simulator.push_port()), pull, "EX1", "600001", "3"});
  simulator.Stop();
  EXPECT_EQ(0, outcome.exit_code) << outcome.out << outcome.err;
  EXPECT_NE(std::string::npos, outcome.out.find("EX1: status 100, logged in")) << outcome.out;
  // Every index from 1 on, each once and in order: the held ones, then the pushed ones.
  std::regex record(R"(^600001 \[(\d+)\] \S)");
  int expected = 1;
  for (const std::string& line : SplitLines(outcome.out)) {
    std::smatch match;
    if (!std::regex_search(line, match, record)) continue;
    EXPECT_EQ(expected, std::stoi(match[1])) << line;
    expected = std::stoi(match[1]) + 1;
  }
  EXPECT_GT(expected, 6) << "the 5 held records and at least one pushed one\n" << outcome.out;
  EXPECT_NE(std::string::npos, outcome.out.find(" records of EX1:600001")) << outcome.out;
  EXPECT_EQ(std::string::npos, outcome.out.find(kAccessKey));
}

TEST(MinimalHostTest, WithoutItsArgumentsSaysHowToRunIt) {
  TempDir dir;
  Outcome outcome = RunExample(dir.path(), {});
  EXPECT_EQ(2, outcome.exit_code);
  EXPECT_NE(std::string::npos, outcome.err.find("usage: ")) << outcome.err;
}

}  // namespace
}  // namespace msgproxy::test
