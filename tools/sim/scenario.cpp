/*
 * Turns a JSON document into a Scenario, refusing bad input with an error that names the field's
 * path. ParseScenario reads the top level and hands nested objects, with their paths, to smaller
 * parsers, which wrap the object in JsonFields, read its fields and end with Finish. The order
 * counts: the top-level date, version and window become the defaults of connections, and
 * connections must be in place before events can be checked against them. ParseAction can also be
 * called on its own; it then leaves IDs and Keys unchecked.
 */
#include "tools/sim/scenario.h"

#include <fstream>
#include <set>
#include <sstream>

#include "crypto/shared_settings.h"
#include "tools/sim/json_fields.h"

namespace msgproxy::sim {

namespace {

// One day, 86,400,000 ms. It fits a 32-bit int, so the casts of values checked against this limit
// lose nothing.
constexpr int64_t kMaxMs = 24LL * 3600 * 1000;

std::string Indexed(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// `value` must not be null: callers deal with a missing field first, since only they know whether
// it is optional.
const nlohmann::json& ArrayAt(const nlohmann::json* value, const std::string& path) {
  if (!value->is_array()) FailAt(path, "expected an array, got " + JsonTypeName(*value));
  return *value;
}

// A name on the wire: 1..max characters, printable, no blanks or the separators of the
// subscribe and dynamic texts.
std::string WireName(JsonFields& fields, const char* name, size_t max) {
  std::string text = fields.Text(name, std::nullopt);
  if (text.empty() || text.size() > max) {
    FailAt(fields.PathOf(name), "must have 1 to " + std::to_string(max) + " characters");
  }
  // The bytes are read as unsigned so that those from 0x80 up fail the upper limit instead of
  // turning negative where char is signed.
  for (unsigned char c : text) {
    if (c <= ' ' || c >= 0x7f || c == '|' || c == '{' || c == '}') {
      FailAt(fields.PathOf(name), "must be printable ASCII without blanks, '|', '{' or '}'");
    }
  }
  return text;
}

// The number is taken apart by decimal places: 20240315 / 100 % 100 gives month 3 and 20240315 %
// 100 gives day 15. Only the ranges 1-12 and 1-31 are checked, not the length of the month.
int ReadDate(JsonFields& fields, const char* name, std::optional<int64_t> fallback) {
  int date = static_cast<int>(fields.Int(name, fallback, 19700101, 99991231));
  int month = date / 100 % 100;
  int day = date % 100;
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    FailAt(fields.PathOf(name), "expected a date yyyymmdd, got " + std::to_string(date));
  }
  return date;
}

// The upper limit of 2359 bounds the hours and the remainder bounds the minutes: 1275 lies in
// range but is refused for its 75 minutes.
int ReadHourMinute(JsonFields& fields, const char* name, std::optional<int64_t> fallback) {
  int hhmm = static_cast<int>(fields.Int(name, fallback, 0, 2359));
  if (hhmm % 100 > 59) FailAt(fields.PathOf(name), "expected a time hhmm");
  return hhmm;
}

// Without a "window" field *start and *end stay as they are, so the caller must fill them with
// defaults beforehand. When the field is present both ends are required.
void ReadWindow(JsonFields& fields, int* start, int* end) {
  const nlohmann::json* window = fields.Find("window");
  if (window == nullptr) return;
  JsonFields w(*window, fields.PathOf("window"));
  *start = ReadHourMinute(w, "start", std::nullopt);
  *end = ReadHourMinute(w, "end", std::nullopt);
  w.Finish();
}

KeySpec ParseKey(const nlohmann::json& object, const std::string& path) {
  JsonFields fields(object, path);
  KeySpec setup;
  setup.key = WireName(fields, "key", 16);
  std::string mode = fields.Text("mode", "full");
  if (mode == "full") {
    setup.mode = KeyMode::kFull;
  } else if (mode == "instance") {
    setup.mode = KeyMode::kInstance;
  } else {
    FailAt(fields.PathOf("mode"), "expected \"full\" or \"instance\", got \"" + mode + "\"");
  }
  setup.width = static_cast<int>(fields.Int("width", 32, 8, 900));
  setup.tick_ms = static_cast<int>(fields.Int("tick_ms", 0, 0, kMaxMs));
  setup.initial = static_cast<int>(fields.Int("initial", 0, 0, 100000));
  fields.Finish();
  return setup;
}

// Starts from a copy of `defaults`, so a connection that gives no date, version or window keeps
// the top-level one. `defaults` must come without Keys, because the Keys read here are appended to
// the copy.
ConnectionSpec ParseConnection(const nlohmann::json& object, const std::string& path,
                               const ConnectionSpec& defaults) {
  JsonFields fields(object, path);
  ConnectionSpec setup = defaults;
  setup.id = WireName(fields, "id", 8);
  setup.date = ReadDate(fields, "date", defaults.date);
  setup.version = static_cast<int>(fields.Int("version", defaults.version, 0, 9999));
  ReadWindow(fields, &setup.window_start, &setup.window_end);
  const nlohmann::json* keys = fields.Find("keys");
  if (keys == nullptr) FailAt(fields.PathOf("keys"), "missing field");
  const nlohmann::json& list = ArrayAt(keys, fields.PathOf("keys"));
  // The set lives for one connection, so two connections may each have a Key of the same name.
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string key_path = Indexed(fields.PathOf("keys"), i);
    setup.keys.push_back(ParseKey(list[i], key_path));
    if (!seen.insert(setup.keys.back().key).second) {
      FailAt(key_path + ".key", "duplicate Key \"" + setup.keys.back().key + "\"");
    }
  }
  fields.Finish();
  return setup;
}

UserSpec ParseUser(const nlohmann::json& object, const std::string& path) {
  JsonFields fields(object, path);
  UserSpec user;
  user.uid = fields.Text("uid", std::nullopt);
  if (user.uid.empty() || user.uid.find(';') != std::string::npos) {
    FailAt(fields.PathOf("uid"), "must be a non-empty text without ';'");
  }
  user.trade_key = fields.Text("trade_key", "");
  user.credential = fields.Text("credential", "");
  fields.Finish();
  return user;
}

// Builds the answer rule for one API. An empty object is valid and gives an immediate echo with
// error code 0. The texts that go into name=value pairs are refused when they hold a separator,
// since that would split the pair in two.
OrderReply ParseOrderReply(const nlohmann::json& object, const std::string& path) {
  JsonFields fields(object, path);
  OrderReply reply;
  std::string kind = fields.Text("reply", "echo");
  if (kind == "echo") {
    reply.kind = OrderReply::Kind::kEcho;
  } else if (kind == "fixed") {
    reply.kind = OrderReply::Kind::kFixed;
  } else if (kind == "none") {
    reply.kind = OrderReply::Kind::kNone;
  } else {
    FailAt(fields.PathOf("reply"),
           "expected \"echo\", \"fixed\" or \"none\", got \"" + kind + "\"");
  }
  reply.err_code = static_cast<int>(fields.Int("err_code", 0, INT32_MIN, INT32_MAX));
  reply.err_desc = fields.Text("err_desc", "");
  reply.delay_ms = static_cast<int>(fields.Int("delay_ms", 0, 0, 600000));
  reply.body = fields.Text("body", "");
  if (const nlohmann::json* extra = fields.Find("fields")) {
    JsonFields pairs(*extra, fields.PathOf("fields"));
    // nlohmann::json keeps object members sorted by name, so the extra pairs come out in
    // alphabetical order, not in the order of the document. A value may hold '=' while a name may
    // not.
    for (auto it = extra->begin(); it != extra->end(); ++it) {
      std::string name = it.key();
      if (name.empty() || name.find_first_of(";=\r\n") != std::string::npos) {
        FailAt(pairs.PathOf(name), "a field name must not be empty or hold ';', '=' or CR/LF");
      }
      std::string value = pairs.Text(name.c_str(), std::nullopt);
      if (value.find_first_of(";\r\n") != std::string::npos) {
        FailAt(pairs.PathOf(name), "a field value must not hold ';' or CR/LF");
      }
      reply.fields.emplace_back(name, value);
    }
  }
  if (reply.err_desc.find_first_of(";\r\n") != std::string::npos) {
    FailAt(fields.PathOf("err_desc"), "must not hold ';' or CR/LF");
  }
  fields.Finish();
  return reply;
}

// The result points into scenario.connections and stays valid only until that vector changes. Null
// means that no connection has this ID.
const ConnectionSpec* FindConnection(const Scenario& scenario, const std::string& id) {
  for (const auto& connection : scenario.connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// Checks that an event names an ID (and Key) that the scenario serves.
void CheckActionTargets(const Scenario& scenario, const SimAction& action,
                        const std::string& path) {
  using Kind = SimAction::Kind;
  // These kinds act on the simulator or on its sessions as a whole and name no connection. The
  // others need a known ID, and of those just tick and dynamic go on to the Key check.
  if (action.kind == Kind::kFaults || action.kind == Kind::kAlive || action.kind == Kind::kText ||
      action.kind == Kind::kDrop) {
    return;
  }
  const ConnectionSpec* connection = FindConnection(scenario, action.id);
  if (connection == nullptr) FailAt(path + ".id", "unknown connection ID \"" + action.id + "\"");
  if (action.kind != Kind::kTick && action.kind != Kind::kDynamic) return;
  for (const auto& key : connection->keys) {
    if (key.key == action.key) return;
  }
  FailAt(path + ".key", "unknown Key \"" + action.key + "\" of \"" + action.id + "\"");
}

}  // namespace

// The "do" field selects which further fields are read, so a field that belongs to another action
// is not picked up here. Optional numbers left out take a default that the core resolves later,
// such as date 0 for the next day.
SimAction ParseAction(const nlohmann::json& object, const std::string& path) {
  JsonFields fields(object, path);
  // Scheduling fields belong to the event around the action.
  fields.Find("at_ms");
  fields.Find("repeat_ms");
  SimAction action;
  std::string what = fields.Text("do", std::nullopt);
  using Kind = SimAction::Kind;
  if (what == "faults") {
    action.kind = Kind::kFaults;
    const nlohmann::json* patch = fields.Find("faults");
    if (patch == nullptr) FailAt(fields.PathOf("faults"), "missing field");
    // The patch is tried on a throwaway set of switches, so a bad one fails now and not when the
    // event is due. The patch itself is stored, because it must be laid over whatever switches are
    // in force at that time.
    SimFaults probe;
    ApplyFaultPatch(*patch, fields.PathOf("faults"), &probe);  // validates
    action.faults = *patch;
  } else if (what == "new_date") {
    action.kind = Kind::kNewDate;
    action.id = fields.Text("id", std::nullopt);
    // Zero has to pass here as "the next day", which is why ReadDate, whose lowest value is
    // 19700101, is not used.
    action.date = static_cast<int>(fields.Int("date", 0, 0, 99991231));
  } else if (what == "new_day") {
    action.kind = Kind::kNewDay;
    action.id = fields.Text("id", std::nullopt);
    action.date = static_cast<int>(fields.Int("date", 0, 0, 99991231));
    action.version = static_cast<int>(fields.Int("version", 0, 0, 9999));
  } else if (what == "clear") {
    action.kind = Kind::kClear;
    action.id = fields.Text("id", std::nullopt);
    action.clear_kind = static_cast<int>(fields.Int("kind", 0, 0, 9));
  } else if (what == "dynamic") {
    action.kind = Kind::kDynamic;
    action.id = fields.Text("id", std::nullopt);
    action.key = fields.Text("key", std::nullopt);
    action.text = fields.Text("text", std::nullopt);
    if (action.text.size() > 900) FailAt(fields.PathOf("text"), "must have at most 900 characters");
  } else if (what == "alive") {
    action.kind = Kind::kAlive;
  } else if (what == "tick") {
    action.kind = Kind::kTick;
    action.id = fields.Text("id", std::nullopt);
    action.key = fields.Text("key", std::nullopt);
    action.count = static_cast<int>(fields.Int("count", 1, 1, 100000));
  } else if (what == "text") {
    action.kind = Kind::kText;
    action.text = fields.Text("text", std::nullopt);
  } else if (what == "drop") {
    action.kind = Kind::kDrop;
  } else if (what == "new_version") {
    action.kind = Kind::kNewVersion;
    action.id = fields.Text("id", std::nullopt);
    action.version = static_cast<int>(fields.Int("version", 0, 0, 9999));
    // The number of records travels in `count`, the field that ticks use too. When it is left out
    // the value is -1, which no real count can be.
    action.count = static_cast<int>(fields.Int("records", -1, -1, 100000));
  } else {
    FailAt(fields.PathOf("do"),
           "expected one of \"faults\", \"new_date\", \"new_day\", \"clear\", \"dynamic\", "
           "\"alive\", \"tick\", \"text\", \"new_version\", \"drop\"; got \"" +
               what + "\"");
  }
  fields.Finish();
  return action;
}

Scenario ParseScenario(const nlohmann::json& document, int today) {
  JsonFields fields(document, "");
  Scenario scenario;
  scenario.name = fields.Text("name", scenario.name);
  // The reader works with signed 64-bit integers, so the largest seed is INT64_MAX and the cast to
  // unsigned keeps the value.
  scenario.seed = static_cast<uint64_t>(fields.Int("seed", 1, 0, INT64_MAX));
  scenario.access_key = fields.Text("access_key", std::nullopt);
  if (scenario.access_key.empty()) FailAt("access_key", "must not be empty");
  scenario.alive_ms = static_cast<int>(fields.Int("alive_ms", scenario.alive_ms, 0, kMaxMs));
  scenario.pull_seconds =
      static_cast<int>(fields.Int("pull_seconds", scenario.pull_seconds, 0, 9999));
  scenario.duration_s = static_cast<int>(fields.Int("duration_s", 0, 0, 86400));

  // These defaults must be complete before the connections are read, since ParseConnection copies
  // them. Without a "window" the whole day from 0000 to 2359 applies.
  ConnectionSpec defaults;
  defaults.date = ReadDate(fields, "date", today);
  defaults.version = static_cast<int>(fields.Int("version", 1, 0, 9999));
  defaults.window_start = 0;
  defaults.window_end = 2359;
  ReadWindow(fields, &defaults.window_start, &defaults.window_end);

  if (const nlohmann::json* settings = fields.Find("settings")) {
    JsonFields s(*settings, "settings");
    scenario.secrets.pass_phrase = s.Text("pass_phrase", "");
    // An empty phrase passes the format check because it means that the setting from the
    // environment is to be used; the prefixes below follow the same rule.
    if (!scenario.secrets.pass_phrase.empty() && !IsGuidText(scenario.secrets.pass_phrase)) {
      FailAt(s.PathOf("pass_phrase"), "expected 36 characters 8-4-4-4-12 hexadecimal digits");
    }
    auto prefix = [&s](const char* name) {
      std::string text = s.Text(name, "");
      if (!text.empty() && text.size() != kPrefixLength)
        FailAt(s.PathOf(name), "expected 7 characters");
      return text;
    };
    scenario.secrets.server_prefix = prefix("server_prefix");
    scenario.secrets.client_prefix = prefix("client_prefix");
    s.Finish();
  }

  if (const nlohmann::json* users = fields.Find("users")) {
    const nlohmann::json& list = ArrayAt(users, "users");
    for (size_t i = 0; i < list.size(); ++i) {
      scenario.users.push_back(ParseUser(list[i], Indexed("users", i)));
    }
  }

  const nlohmann::json* connections = fields.Find("connections");
  if (connections == nullptr) FailAt("connections", "missing field");
  const nlohmann::json& list = ArrayAt(connections, "connections");
  if (list.empty()) FailAt("connections", "must name at least one connection ID");
  for (size_t i = 0; i < list.size(); ++i) {
    std::string path = Indexed("connections", i);
    scenario.connections.push_back(ParseConnection(list[i], path, defaults));
    // Compares the connection just added with those before it. After the third one the size is 3,
    // so j takes the values 0 and 1 and the new entry is not compared with itself.
    for (size_t j = 0; j + 1 < scenario.connections.size(); ++j) {
      if (scenario.connections[j].id == scenario.connections.back().id) {
        FailAt(path + ".id", "duplicate connection ID \"" + scenario.connections[j].id + "\"");
      }
    }
  }

  if (const nlohmann::json* orders = fields.Find("orders")) {
    JsonFields apis(*orders, "orders");
    for (auto it = orders->begin(); it != orders->end(); ++it) {
      // The names here are API names chosen by the scenario, so there is no fixed list to read.
      // Each one is looked up just to have been asked for, and its value is taken from the
      // iterator.
      apis.Find(it.key().c_str());
      scenario.orders[it.key()] = ParseOrderReply(it.value(), apis.PathOf(it.key()));
    }
  }

  if (const nlohmann::json* faults = fields.Find("faults")) {
    ApplyFaultPatch(*faults, "faults", &scenario.faults);
  }

  if (const nlohmann::json* events = fields.Find("events")) {
    const nlohmann::json& list = ArrayAt(events, "events");
    for (size_t i = 0; i < list.size(); ++i) {
      std::string path = Indexed("events", i);
      // The same object is read twice: here for its schedule, then by ParseAction for the action.
      // Finish is left to ParseAction, which also looks up the two schedule fields, as this reader
      // knows nothing of the action's own fields.
      JsonFields event(list[i], path);
      ScheduledAction scheduled;
      scheduled.at_ms = static_cast<int>(event.Int("at_ms", std::nullopt, 0, kMaxMs));
      scheduled.repeat_ms = static_cast<int>(event.Int("repeat_ms", 0, 0, kMaxMs));
      scheduled.action = ParseAction(list[i], path);
      // Needs scenario.connections to be filled. Checking now makes a misspelt ID or Key a load
      // error instead of an event that fails while the simulator runs.
      CheckActionTargets(scenario, scheduled.action, path);
      scenario.events.push_back(std::move(scheduled));
    }
  }
  fields.Finish();
  return scenario;
}

// Both failures, bad JSON and a bad field, leave as ScenarioError with the file name in front, as
// in "a.json: connections[0].keys[1].width: expected an integer, got string".
Scenario LoadScenarioFile(const std::string& path, int today) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw ScenarioError(path + ": not valid JSON: " + e.what());
  }
  try {
    return ParseScenario(document, today);
  } catch (const ScenarioError& e) {
    throw ScenarioError(path + ": " + e.what());
  }
}

}  // namespace msgproxy::sim
