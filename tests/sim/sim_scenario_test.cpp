// Scenarios and the msgproxy-sim program: errors that name the field, the bundled default,
// the options, the first and last lines, the record file, the run time and the signals.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim_test_util.h"
#include "support/test_support.h"
#include "tools/sim/sim_program.h"

namespace msgproxy::test {
namespace {

// Checks scenario parsing and whole runs of the simulator program inside the test process. A bad
// scenario is BaseScenario with a single field changed through a JSON pointer, and its error text
// is compared in full. The program tests call RunSimProgram with arguments and streams of their
// own, then look at the exit code and the output. The signal test runs it on a second thread and
// reads its output through SharedText meanwhile.
struct BadCase {
  const char* name;
  const char* pointer;  // the JSON pointer to change
  // A std::string, since one case builds its 901-character text at run time and a pointer into
  // that temporary would dangle.
  std::string value;    // its new value as JSON; "" removes it
  const char* error;    // the whole message
};

class SimBadScenarioTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(SimBadScenarioTest, ErrorNamesTheField) {
  const BadCase& c = GetParam();
  nlohmann::json scenario = BaseScenario();
  nlohmann::json::json_pointer pointer(c.pointer);
  if (c.value.empty()) {
    // For "/connections/0/keys/1/key" the parent is "/connections/0/keys/1" and "key" is erased
    // from it. This works for members of objects, not for array elements.
    scenario[pointer.parent_pointer()].erase(pointer.back());
  } else {
    // Writing through the pointer creates a member that does not exist, which is how the unknown
    // "/colour" gets in.
    scenario[pointer] = nlohmann::json::parse(c.value);
  }
  try {
    sim::ParseScenario(scenario, kToday);
    // Without this a parser that accepted the bad value would pass the test.
    ADD_FAILURE() << "no error";
  } catch (const sim::ScenarioError& e) {
    EXPECT_EQ(c.error, std::string(e.what()));
  }
}

// Values are JSON text, so R"("16")" is a string where 5000 is a number. The message spells the
// path its own way: "/connections/0/keys/0/width" is reported as connections[0].keys[0].width.
// Limits are tried from outside, for example 901 characters where 900 are allowed. The event cases
// rely on the ID1, K1 and I1 of BaseScenario.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SimBadScenarioTest,
    ::testing::Values(
        BadCase{"MissingAccessKey", "/access_key", "", "access_key: missing field"},
        BadCase{"WidthAsText", "/connections/0/keys/0/width", R"("16")",
                "connections[0].keys[0].width: expected an integer, got string"},
        BadCase{"WidthTooLarge", "/connections/0/keys/0/width", "5000",
                "connections[0].keys[0].width: must be between 8 and 900, got 5000"},
        BadCase{"MissingKey", "/connections/0/keys/1/key", "",
                "connections[0].keys[1].key: missing field"},
        BadCase{"BadMode", "/connections/0/keys/1/mode", R"("half")",
                "connections[0].keys[1].mode: expected \"full\" or \"instance\", got \"half\""},
        BadCase{"LongId", "/connections/0/id", R"("TOOLONGID")",
                "connections[0].id: must have 1 to 8 characters"},
        BadCase{"KeysNotArray", "/connections/0/keys", "{}",
                "connections[0].keys: expected an array, got object"},
        BadCase{"NoConnections", "/connections", "[]",
                "connections: must name at least one connection ID"},
        BadCase{"UnknownField", "/colour", R"("blue")", "colour: unknown field"},
        BadCase{"BadDate", "/date", "20241341", "date: expected a date yyyymmdd, got 20241341"},
        BadCase{"BadWindow", "/window/end", "1575", "window.end: expected a time hhmm"},
        BadCase{"BadFault", "/faults", R"({"split_writes": "half"})",
                "faults.split_writes: expected \"none\", \"byte\" or \"random\", got \"half\""},
        BadCase{"BadOrderReply", "/orders/Echo/reply", R"("maybe")",
                "orders.Echo.reply: expected \"echo\", \"fixed\" or \"none\", got \"maybe\""},
        BadCase{"BadPassPhrase", "/settings/pass_phrase", R"("not-a-guid")",
                "settings.pass_phrase: expected 36 characters 8-4-4-4-12 hexadecimal digits"},
        BadCase{"BadPrefix", "/settings/server_prefix", R"("SHORT")",
                "settings.server_prefix: expected 7 characters"},
        BadCase{"UserWithoutUid", "/users/0/uid", "", "users[0].uid: missing field"},
        BadCase{"EventWithoutTime", "/events", R"([{"do": "alive"}])",
                "events[0].at_ms: missing field"},
        BadCase{"EventUnknownAction", "/events", R"([{"at_ms": 1, "do": "dance"}])",
                "events[0].do: expected one of \"faults\", \"new_date\", \"new_day\", \"clear\", "
                "\"dynamic\", \"alive\", \"tick\", \"text\"; got \"dance\""},
        BadCase{"EventUnknownId", "/events",
                R"([{"at_ms": 1, "do": "tick", "id": "ID9", "key": "K1"}])",
                "events[0].id: unknown connection ID \"ID9\""},
        BadCase{"EventUnknownKey", "/events",
                R"([{"at_ms": 1, "do": "dynamic", "id": "ID1", "key": "K9", "text": "x"}])",
                "events[0].key: unknown Key \"K9\" of \"ID1\""},
        BadCase{"DynamicTooLong", "/events",
                R"([{"at_ms": 1, "do": "dynamic", "id": "ID1", "key": "I1", "text": ")" +
                    std::string(901, 'x') + R"("}])",
                "events[0].text: must have at most 900 characters"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(SimScenario, BundledDefaultIsValidAndLively) {
  std::ifstream file(std::string(MSGPROXY_SIM_SCENARIO_DIR) + "/default.json");
  std::stringstream text;
  text << file.rdbuf();
  // The file and the text built into the program must be identical, so an edit to one has to reach
  // the other.
  EXPECT_EQ(text.str(), sim::DefaultScenarioText());
  sim::Scenario scenario = sim::ParseScenario(nlohmann::json::parse(text.str()), kToday);
  bool instance = false;
  for (const auto& connection : scenario.connections) {
    EXPECT_EQ(kToday, connection.date);  // trades today unless told otherwise
    for (const auto& key : connection.keys) {
      EXPECT_GT(key.tick_ms, 0);
      EXPECT_LE(key.tick_ms, 2500);
      // Stays true once an instance key has been seen; at least one is required below.
      instance = instance || key.mode == sim::KeyMode::kInstance;
    }
  }
  EXPECT_TRUE(instance);
  EXPECT_GT(scenario.alive_ms, 0);
  EXPECT_FALSE(scenario.events.empty());
}

// An output stream that another thread may read while the program writes.
class SharedText : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the program goes on
  // writing.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 protected:
  // No put area is set up, so single characters arrive here and longer runs in xsputn. Both have
  // to take the lock. Returning the character itself reports success to the stream.
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += static_cast<char>(c);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    // Reporting all n characters as taken keeps the stream from setting its error state.
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Returns only when the program has ended, so the arguments must include a duration, an option
// that exits at once or something that fails.
ProgramRun RunProgram(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  ProgramRun run;
  run.code = sim::RunSimProgram(args, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is used.
  std::ofstream(path) << text;
  return path;
}

TEST(SimProgram, BadScenarioExitsNamingTheField) {
  nlohmann::json wrong_type = BaseScenario();
  wrong_type["connections"][0]["keys"][0]["tick_ms"] = "fast";
  nlohmann::json missing = BaseScenario();
  missing.erase("access_key");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {wrong_type.dump(), "connections[0].keys[0].tick_ms: expected an integer, got string"},
      {missing.dump(), "access_key: missing field"},
      {"{ not json", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case overwrites the same file, which works because the run before it has already ended.
    std::string path = WriteFile("bad.json", c.text);
    ProgramRun run = RunProgram({"--scenario", path});
    EXPECT_EQ(sim::kExitUsage, run.code);
    // Nothing on standard output means that a bad scenario stops the program before it announces
    // any ports.
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find("msgproxy-sim: bad scenario: " + path + ": "));
    EXPECT_NE(std::string::npos, run.err.find(c.error)) << run.err;
  }
  ProgramRun absent = RunProgram({"--scenario", ::testing::TempDir() + "/absent.json", "--check"});
  EXPECT_EQ(sim::kExitUsage, absent.code);
  EXPECT_NE(std::string::npos, absent.err.find("absent.json: cannot be read"));
}

TEST(SimProgram, OptionsAndChecks) {
  // Bad options give kExitUsage, while an address that fails at start gives kExitFailure. That
  // last case also sets a duration, so the run would end even if the address were accepted.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // a part of standard output
    const char* err;  // a part of standard error
  } cases[] = {
      {{"--help"}, sim::kExitOk, "Usage: msgproxy-sim", ""},
      {{"--check"}, sim::kExitOk, "scenario \"default\" is valid", ""},
      {{"--print-default"}, sim::kExitOk, "\"access_key\"", ""},
      {{"--frobnicate"}, sim::kExitUsage, "", "unknown option \"--frobnicate\""},
      {{"--push-port", "70000"}, sim::kExitUsage, "", "--push-port: expected a port number"},
      {{"--duration", "0"}, sim::kExitUsage, "", "--duration: expected seconds above 0"},
      {{"--duration"}, sim::kExitUsage, "", "--duration: missing value"},
      {{"--bind", "nowhere", "--duration", "1"}, sim::kExitFailure, "", "not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramRun run = RunProgram(c.args);
    EXPECT_EQ(c.code, run.code);
    // An empty expected text is found in any output, so "" means that the stream is not checked,
    // not that it must be empty.
    EXPECT_NE(std::string::npos, run.out.find(c.out)) << run.out;
    EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
  }
}

TEST(SimProgram, RunsForItsDurationWithPortsFirstAndSummaryLast) {
  std::string record = ::testing::TempDir() + "/sim_record.jsonl";
  // Control port 0 asks for a free port; the first line then has to report the real one, which is
  // why it is checked to be above 0.
  ProgramRun run = RunProgram({"--duration", "0.2", "--record", record, "--control-port", "0"});
  ASSERT_EQ(sim::kExitOk, run.code) << run.err;
  std::istringstream lines(run.out);
  std::string first, last, line;
  // The first line is taken on its own; the loop below overwrites last until the final line is
  // left.
  std::getline(lines, first);
  while (std::getline(lines, line)) last = line;
  auto listening = nlohmann::json::parse(first);
  EXPECT_EQ("listening", listening["event"]);
  EXPECT_EQ("127.0.0.1", listening["host"]);
  EXPECT_GT(listening["push_port"].get<int>(), 0);
  EXPECT_GT(listening["http_port"].get<int>(), 0);
  EXPECT_GT(listening["control_port"].get<int>(), 0);
  auto summary = nlohmann::json::parse(last);
  EXPECT_EQ("summary", summary["event"]);
  EXPECT_EQ("duration", summary["reason"]);
  EXPECT_TRUE(std::ifstream(record).good());
}

TEST(SimProgram, RecordFileHoldsEveryEventAsJsonLines) {
  std::string path = ::testing::TempDir() + "/sim_events.jsonl";
  sim::SimOptions options;
  options.record_path = path;
  auto simulator = StartSim(BaseScenario(), options);
  SimClient client;
  LogIn(client, simulator->push_port());
  ASSERT_TRUE(client.SendText("C5{TAG}"));
  // Stopping before the tag has been recorded could leave it out of both the file and the list.
  ASSERT_FALSE(
      simulator->recorder()
          .WaitFor([](const nlohmann::json& e) { return e.value("text", "") == "C5{TAG}"; },
                   SimClient::kWait)
          .is_null());
  // Stops the simulator before the file is read, so no event is added between reading the file and
  // comparing the two.
  simulator->Stop();
  std::ifstream file(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
  EXPECT_EQ(simulator->recorder().Events(), lines);
  // Keeps the sequence check below from passing on a file with next to no lines.
  ASSERT_GE(lines.size(), 3u);
  // Sequence numbers start at 1 and have no gaps, so line i holds i + 1.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(i + 1, lines[i]["seq"].get<size_t>());
}

TEST(SimProgram, StopsOnSigterm) {
  SharedText out_text;
  std::ostream out(&out_text);
  std::ostringstream err;
  int code = -1;
  // The 60 seconds are only an upper limit. The lambda uses the locals by reference, so they must
  // outlive the thread.
  std::thread program([&]() { code = sim::RunSimProgram({"--duration", "60"}, out, err); });
  // The first output line shows that the program is up. A SIGTERM raised before it handles the
  // signal would end the whole test process.
  ASSERT_TRUE(WaitUntil([&]() { return out_text.Text().find('\n') != std::string::npos; }));
  std::raise(SIGTERM);
  // code and the output are complete only after the join.
  program.join();
  EXPECT_EQ(sim::kExitOk, code);
  EXPECT_NE(std::string::npos, out_text.Text().find("\"reason\":\"SIGTERM\""));
}

TEST(SimProgram, PortInUseFails) {
  // Has to stay alive through the run, since it holds the port that the program is then told to
  // use.
  auto simulator = StartSim(BaseScenario());
  ProgramRun run =
      RunProgram({"--push-port", std::to_string(simulator->push_port()), "--duration", "1"});
  EXPECT_EQ(sim::kExitFailure, run.code);
  EXPECT_NE(std::string::npos, run.err.find("cannot listen on 127.0.0.1:")) << run.err;
}

}  // namespace
}  // namespace msgproxy::test
