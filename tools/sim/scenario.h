// A simulator scenario: the market it serves (connection IDs, Keys, dates, time windows), the
// accounts it accepts, how it answers orders, its scripted events and its initial faults.
// Scenarios are JSON documents; tools/sim/README.md describes the format.
#ifndef MSGPROXY_TOOLS_SIM_SCENARIO_H_
#define MSGPROXY_TOOLS_SIM_SCENARIO_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/faults.h"

namespace msgproxy::sim {

// A scenario (or an action) that cannot be used. what() names the field, as in
// "connections[0].keys[1].width: expected an integer, got string".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class KeyMode {
  kFull,      // a gap-free series pushed as "02" with consecutive indexes
  kInstance,  // a set of distinct records pushed as "04", the subscribe snapshot ending in "07"
};

struct KeySpec {
  std::string key;  // 1-16 characters, no blanks
  KeyMode mode = KeyMode::kFull;
  int width = 32;   // record width in bytes, 8-900
  int tick_ms = 0;  // a new record every tick_ms (0: only on demand)
  int initial = 0;  // records held when the simulator starts
};

struct ConnectionSpec {
  std::string id;  // 1-8 characters, no blanks
  int date = 0;    // trading date yyyymmdd
  int version = 1;
  int window_start = 0;  // hhmm
  int window_end = 0;    // hhmm
  std::vector<KeySpec> keys;
};

struct UserSpec {
  std::string uid;
  std::string trade_key;   // the first credential
  std::string credential;  // the second credential
};

// How the simulator answers the orders of one API.
struct OrderReply {
  enum class Kind { kEcho, kFixed, kNone };
  Kind kind = Kind::kEcho;  // echo: the request's pairs and data come back
  int err_code = 0;
  std::string err_desc;
  int delay_ms = 0;
  std::string body;                                         // kind fixed: the answer's body
  std::vector<std::pair<std::string, std::string>> fields;  // extra name=value pairs
};

// The three secrets shared with the module; empty fields fall back to the MSGPROXY_* settings.
struct SharedSecrets {
  std::string pass_phrase;
  std::string server_prefix;
  std::string client_prefix;
};

// One thing the simulator can be told to do (a scripted event, a control command, an API call).
struct SimAction {
  enum class Kind {
    kFaults,   // patch the fault switches
    kNewDate,  // "01"
    kNewDay,   // "03" (date and version)
    kClear,    // "05"
    kDynamic,  // "SD"
    kAlive,    // "D2"
    kTick,     // new records for one Key now
    kText,     // an arbitrary text frame to every connection
  };
  Kind kind = Kind::kAlive;
  nlohmann::json faults;  // kFaults: the validated patch
  std::string id;
  std::string key;
  int date = 0;     // kNewDate, kNewDay: 0 = the next day
  int version = 0;  // kNewDay: 0 = the current version + 1
  int clear_kind = 0;
  int count = 1;     // kTick
  std::string text;  // kDynamic: the message; kText: the frame text
};

struct ScheduledAction {
  int at_ms = 0;      // after the start
  int repeat_ms = 0;  // > 0: again every repeat_ms
  SimAction action;
};

struct Scenario {
  std::string name = "unnamed";
  uint64_t seed = 1;
  std::string access_key;
  int alive_ms = 5000;    // "D2" period; 0 = none
  int pull_seconds = 30;  // "seconds to the next pull" of record answers
  int duration_s = 0;     // default run time of the program (0: its own default)
  SharedSecrets secrets;
  std::vector<UserSpec> users;
  std::vector<ConnectionSpec> connections;
  std::map<std::string, OrderReply> orders;  // by API name; "*" answers any other API
  SimFaults faults;
  std::vector<ScheduledAction> events;
};

// Reads a scenario. `today` is the date that connections without one trade on. Throws
// ScenarioError naming the field on any error.
Scenario ParseScenario(const nlohmann::json& document, int today);
// Reads and parses a file; the error message starts with the file name. Throws ScenarioError.
Scenario LoadScenarioFile(const std::string& path, int today);
// The bundled default scenario (tools/sim/scenarios/default.json, compiled in).
const char* DefaultScenarioText();

// Reads one action object; `path` names it in error messages. Throws ScenarioError.
SimAction ParseAction(const nlohmann::json& object, const std::string& path);

// The name of a JSON value's type as error messages show it.
std::string JsonTypeName(const nlohmann::json& value);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_SCENARIO_H_
