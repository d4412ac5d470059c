/*
 * Parses the command line into HostOptions, and supplies the warnings and help texts that go with
 * it. ParseHostOptions runs a Parser once over the arguments: simple options are stored as they
 * are met, while --connect and --user texts are kept until the loop ends, because they depend on
 * --mode and on environment variables. Only then are the IDs used by users, subscriptions and
 * queries matched against the connections. Helpers report a mistake by throwing UsageError through
 * Fail, so the first mistake ends the parse and becomes the result's error text. The environment
 * is reached through the EnvLookup argument.
 */
#include "host/host_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

namespace msgproxy::host {
namespace {

// Thrown inside the parser only; ParseHostOptions turns it into the result.
struct UsageError {
  std::string text;
};

// Being noreturn, it lets the checks below carry on without an else branch: code after a failed
// check is never reached.
[[noreturn]] void Fail(std::string text) { throw UsageError{std::move(text)}; }

// Keeps empty parts and returns at least one part, so callers may read element 0 unchecked: "a::b"
// gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Accepts a decimal number only if it fills the whole text and lies within low and high, both
// included. On failure *value is left untouched.
bool ParseInt(std::string_view text, int64_t low, int64_t high, int64_t* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  // std::from_chars accepts a minus sign but no plus sign, so a leading '+' is stepped over here.
  if (*begin == '+') ++begin;
  int64_t parsed = 0;
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), parsed);
  // The end check refuses trailing characters such as the "x" of "12x"; the error check covers
  // text without digits and numbers too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

int32_t IntOption(const std::string& what, std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  if (!ParseInt(text, low, high, &value)) {
    Fail(what + ": '" + std::string(text) + "' is not a whole number from " + std::to_string(low) +
         " to " + std::to_string(high));
  }
  // The cast loses nothing as long as the bounds fit in 32 bits, as those of every caller here do;
  // keep that so when adding an option.
  return static_cast<int32_t>(value);
}

void CheckId(const std::string& what, const std::string& id) {
  if (id.empty()) Fail(what + ": the connection ID is empty");
  // The length is counted in bytes, so an ID with multi-byte characters reaches the limit sooner.
  if (id.size() > kMaxIdLength) {
    Fail(what + ": the connection ID '" + id + "' is longer than " + std::to_string(kMaxIdLength) +
         " characters");
  }
  // These characters have a meaning elsewhere: ',' separates the fields of --connect and joins IDs
  // in a status notification, ':' ends the ID in --sub and --query, and '=' ends it in --connect
  // and --user.
  if (id.find_first_of(",:=") != std::string::npos) {
    Fail(what + ": the connection ID '" + id + "' contains ',', ':' or '='");
  }
}

// Needs no test for ':' because ParseItemName has already split at each one, so a Key containing
// it would show up as extra parts.
void CheckKey(const std::string& what, const std::string& key) {
  if (key.empty()) Fail(what + ": the Key is empty");
  if (key.size() > kMaxKeyLength) {
    Fail(what + ": the Key '" + key + "' is longer than " + std::to_string(kMaxKeyLength) +
         " characters");
  }
}

// "HOST:PORT" (the last ':' separates the port).
void ParseHostPort(const std::string& what, const std::string& text, std::string* host,
                   int32_t* port) {
  // Searching from the right lets the host itself contain colons: "[::1]:9000" gives host "[::1]"
  // and port 9000. A colon at position 0 means an empty host and is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    Fail(what + ": expected HOST:PORT for the push server, got '" + text + "'");
  }
  *host = text.substr(0, colon);
  *port = IntOption(what + " push port", std::string_view(text).substr(colon + 1), 1, 65535);
}

// --connect ID=HOST:PORT[,pull=ADDR][,mode=N]
ConnectionOption ParseConnect(const std::string& value, int32_t default_mode) {
  const std::string what = "--connect";
  ConnectionOption connection;
  connection.mode = default_mode;
  // Commas are split first, then the first '=' of field 0 ends the ID. "A=h:9000,mode=2" gives ID
  // A, host h, port 9000 and mode 2.
  std::vector<std::string> fields = Split(value, ',');
  size_t equals = fields[0].find('=');
  if (equals == std::string::npos) Fail(what + ": expected ID=HOST:PORT, got '" + value + "'");
  connection.id = fields[0].substr(0, equals);
  CheckId(what, connection.id);
  ParseHostPort(what, fields[0].substr(equals + 1), &connection.push_host, &connection.push_port);
  for (size_t i = 1; i < fields.size(); ++i) {
    size_t eq = fields[i].find('=');
    // Without an '=' this takes the whole field as the name; the test below then refuses it, along
    // with an empty value such as "pull=". When a field is repeated, the last one wins.
    std::string name = fields[i].substr(0, eq);
    std::string field = eq == std::string::npos ? std::string() : fields[i].substr(eq + 1);
    if (eq == std::string::npos || field.empty()) {
      Fail(what + ": '" + fields[i] + "' is not NAME=VALUE (pull=ADDR or mode=N)");
    }
    if (name == "pull") {
      connection.pull_address = field;
    } else if (name == "mode") {
      connection.mode = IntOption(what + " mode", field, INT32_MIN, INT32_MAX);
    } else {
      Fail(what + ": unknown field '" + name + "' (expected pull or mode)");
    }
  }
  // Filled in after the loop, when it is known that no pull field was given. Only the push host is
  // copied, not its port.
  if (connection.pull_address.empty()) connection.pull_address = connection.push_host;
  return connection;
}

// --user ID=UID[,version=V][,cred1=X][,cred2=Y][,cred1-env=VAR][,cred2-env=VAR]. Values of the
// credential fields are never quoted in an error.
UserOption ParseUser(const std::string& value, const EnvLookup& env) {
  const std::string what = "--user";
  UserOption user;
  // Splitting at every comma means that neither a UID nor a credential written in this option can
  // contain one; a credential with a comma has to come from a variable.
  std::vector<std::string> fields = Split(value, ',');
  size_t equals = fields[0].find('=');
  // Unlike the matching error of --connect, this one leaves out the text, which may hold a
  // credential.
  if (equals == std::string::npos) Fail(what + ": expected ID=UID[,version=V,...]");
  user.id = fields[0].substr(0, equals);
  CheckId(what, user.id);
  // Everything after the first '=' belongs to the UID, further '=' characters included: "A=u=1"
  // gives the UID "u=1".
  user.uid = fields[0].substr(equals + 1);
  if (user.uid.empty()) Fail(what + ": the UID of user of ID '" + user.id + "' is empty");
  // Index 0 stands for cred1 and index 1 for cred2, here and in the loop that fills in the
  // defaults.
  std::string credential_env[2];
  bool credential_given[2] = {false, false};
  for (size_t i = 1; i < fields.size(); ++i) {
    size_t eq = fields[i].find('=');
    if (eq == std::string::npos) {
      // Names the field by its position, counting ID=UID as field 1, because its text could be a
      // piece of a credential.
      Fail(what + ": field " + std::to_string(i + 1) + " of user '" + user.uid +
           "' is not NAME=VALUE");
    }
    std::string name = fields[i].substr(0, eq);
    std::string field = fields[i].substr(eq + 1);
    if (name == "version") {
      if (field.empty()) Fail(what + ": empty login version for user '" + user.uid + "'");
      user.login_version = field;
    } else if (name == "cred1" || name == "cred2") {
      int n = name == "cred1" ? 0 : 1;
      (n == 0 ? user.credential1 : user.credential2) = field;
      (n == 0 ? user.credential1_source : user.credential2_source) = "option";
      // Noted separately from the value, so that an explicit empty "cred1=" still counts as given
      // and keeps the variables from being consulted.
      credential_given[n] = true;
    } else if (name == "cred1-env" || name == "cred2-env") {
      int n = name == "cred1-env" ? 0 : 1;
      if (field.empty()) Fail(what + ": " + name + " needs a variable name");
      credential_env[n] = field;
    } else {
      Fail(what + ": unknown field '" + name + "' for user '" + user.uid +
           "' (expected version, cred1, cred2, cred1-env or cred2-env)");
    }
  }
  const char* default_env[2] = {kCredential1Env, kCredential2Env};
  // Settles each credential after all fields are read, so their order in the option does not
  // matter: a value given directly comes first, then the variable named by credN-env, then the
  // default variable.
  for (int n = 0; n < 2; ++n) {
    if (credential_given[n]) continue;
    std::string& credential = n == 0 ? user.credential1 : user.credential2;
    std::string& source = n == 0 ? user.credential1_source : user.credential2_source;
    if (!credential_env[n].empty()) {
      const char* found = env(credential_env[n].c_str());
      // A variable that the user named must exist, so a missing one is an error; a missing default
      // variable merely leaves the credential as it was.
      if (!found) {
        Fail(what + ": the variable " + credential_env[n] + " (cred" + std::to_string(n + 1) +
             " of user '" + user.uid + "') is not set");
      }
      credential = found;
      // The source records where the credential came from, by variable name, without revealing its
      // value.
      source = credential_env[n];
    } else if (const char* found = env(default_env[n])) {
      credential = found;
      source = default_env[n];
    }
  }
  return user;
}

// ID:KEY, then the extra numbers; `extra` lists the counts of extra fields allowed.
std::vector<std::string> ParseItemName(const std::string& what, const std::string& value,
                                       const std::set<size_t>& extra, const char* form) {
  std::vector<std::string> parts = Split(value, ':');
  // The size test must come first: with a single part, the unsigned subtraction would wrap to a
  // huge number. For --query the set {0, 3} admits 2 or 5 parts, so "A:K:1" is refused.
  if (parts.size() < 2 || !extra.count(parts.size() - 2)) {
    Fail(what + ": expected " + form + ", got '" + value + "'");
  }
  CheckId(what, parts[0]);
  CheckKey(what, parts[1]);
  return parts;
}

// Converts seconds to whole milliseconds, rounding to the nearest: "1.5" gives 1500 and "0.0004"
// gives 0.
int64_t ParseSeconds(const std::string& what, const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end pointer must reach the end of
  // the text. It also accepts "inf" and "nan", which isfinite refuses; the upper limit keeps the
  // result at 1e12 ms or less, well inside 64 bits.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 1e9) {
    Fail(what + ": '" + text + "' is not a number of seconds (0 or more)");
  }
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

// Works through the arguments once, collecting into options_. It keeps references to the arguments
// and the lookup, so both must outlive it, and Run is meant to be called once per object because
// next_ and options_ are not reset.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, const EnvLookup& env) : args_(args), env_(env) {}

  HostOptions Run() {
    // Held as text until the loop ends: a connection needs the final --mode, which may come later
    // on the command line.
    std::vector<std::string> connects;
    std::vector<std::string> users;
    std::optional<int32_t> mode;
    while (next_ < args_.size()) {
      std::string arg = args_[next_++];
      if (arg == "-h" || arg == "--help") {
        // Parsing goes on after --help, so a mistake later on the line is still reported as an
        // error.
        options_.help = true;
        continue;
      }
      // The rfind from position 0 is a prefix test. Plain words, single-dash options other than -h
      // and a bare "--" all end here.
      if (arg.rfind("--", 0) != 0 || arg == "--") {
        Fail("unexpected argument '" + arg + "'");
      }
      std::string name = arg;
      std::optional<std::string> inline_value;
      // Only the first '=' separates name and value, so "--connect=A=h:9000" gives the name
      // "--connect" and the value "A=h:9000".
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
      if (name == "--json" || name == "--plain" || name == "--version" ||
          name == "--exit-on-connect-failure") {
        // Tests whether a value was attached, not whether it has text, so "--json=" is refused
        // too.
        if (inline_value) Fail(name + " takes no value");
        if (name == "--json") options_.json = true;
        if (name == "--plain") options_.view = ViewMode::kPlain;
        if (name == "--version") options_.version = true;
        if (name == "--exit-on-connect-failure") options_.exit_on_connect_failure = true;
        continue;
      }
      // Checked before a value is taken, so an unknown option is reported by its own name even
      // when it is the last argument. A name added to IsValued also needs a branch below, or its
      // value would be read and silently ignored.
      if (!IsValued(name)) Fail("unknown option " + name + " (see --help)");
      std::string value = inline_value ? *inline_value : TakeValue(name);
      if (name == "--library") {
        options_.library = value;
      } else if (name == "--log-dir") {
        if (value.empty()) Fail("--log-dir: the directory is empty");
        options_.log_dir = value;
      } else if (name == "--access-key") {
        options_.access_key = value;
        // Setting the source, even for an empty key, is what stops the environment variable from
        // being used after the loop.
        options_.access_key_source = "option";
      } else if (name == "--client-tag") {
        options_.client_tag = value;
      } else if (name == "--client-tag2") {
        options_.client_tag2 = value;
      } else if (name == "--time-offset") {
        options_.time_offset = IntOption(name, value, INT32_MIN, INT32_MAX);
      } else if (name == "--mode") {
        mode = IntOption(name, value, INT32_MIN, INT32_MAX);
      } else if (name == "--connect") {
        connects.push_back(value);
      } else if (name == "--user") {
        users.push_back(value);
      } else if (name == "--sub") {
        // The set gives the permitted number of fields after ID:KEY: none, or one for the mode.
        auto parts = ParseItemName(name, value, {0, 1}, "ID:KEY[:MODE]");
        SubscriptionOption sub{parts[0], parts[1], 0};
        if (parts.size() == 3) sub.mode = IntOption(name + " mode", parts[2], 0, 2);
        options_.subscriptions.push_back(sub);
      } else if (name == "--query") {
        auto parts = ParseItemName(name, value, {0, 3}, "ID:KEY[:DATE:VERSION:KNOWN]");
        QueryOption query{parts[0], parts[1]};
        // The three numbers come together or not at all: "A:K:0:3:10" sets date 0, version 3 and
        // known count 10, while "A:K" keeps the defaults of QueryOption.
        if (parts.size() == 5) {
          query.date = IntOption(name + " date", parts[2], 0, INT32_MAX);
          query.version = IntOption(name + " version", parts[3], INT32_MIN, INT32_MAX);
          query.known_count = IntOption(name + " known count", parts[4], 0, INT32_MAX);
        }
        options_.queries.push_back(query);
      } else if (name == "--seconds") {
        options_.run_ms = ParseSeconds(name, value);
      } else if (name == "--expect-login") {
        options_.expect_login_ms = ParseSeconds(name, value);
      } else if (name == "--expect-records") {
        options_.expect_records = IntOption(name, value, 0, INT32_MAX);
      } else if (name == "--refresh") {
        options_.refresh_ms = IntOption(name, value, 50, 3600000);
      } else if (name == "--query-records") {
        options_.query_records = IntOption(name, value, 0, INT32_MAX);
      }
    }
    // --mode applies to every --connect without its own, wherever it stands.
    for (const std::string& text : connects) {
      ConnectionOption connection = ParseConnect(text, mode.value_or(0));
      // The other options refer to a connection by its ID alone, so two connections with the same
      // ID could not be told apart.
      for (const ConnectionOption& other : options_.connections) {
        if (other.id == connection.id) Fail("--connect: ID '" + connection.id + "' given twice");
      }
      options_.connections.push_back(connection);
    }
    // Users keep their command-line order, which matters because the first user of an ID is
    // treated differently from later ones, as the help text explains.
    for (const std::string& text : users) options_.users.push_back(ParseUser(text, env_));
    if (options_.access_key_source.empty()) {
      // The lookup returns null for an unset variable; one that is set but empty still counts as
      // found and is recorded as the source.
      if (const char* key = env_(kAccessKeyEnv)) {
        options_.access_key = key;
        options_.access_key_source = kAccessKeyEnv;
      }
    }
    // Has to wait until every connection is stored, which allows --sub, --query or --user to stand
    // before the --connect they refer to.
    CheckIdsConnected();
    return options_;
  }

 private:
  static bool IsValued(const std::string& name) {
    static const std::set<std::string> kValued = {
        "--library",     "--log-dir",       "--access-key",   "--client-tag",
        "--client-tag2", "--time-offset",   "--mode",         "--connect",
        "--user",        "--sub",           "--query",        "--seconds",
        "--refresh",     "--query-records", "--expect-login", "--expect-records"};
    return kValued.count(name) > 0;
  }

  std::string TakeValue(const std::string& name) {
    // Takes the next argument whatever it looks like, so "--library --json" uses "--json" as the
    // path. The error arises only when the arguments have run out.
    if (next_ >= args_.size()) Fail(name + " needs a value");
    return args_[next_++];
  }

  bool IsConnected(const std::string& id) const {
    for (const ConnectionOption& connection : options_.connections) {
      if (connection.id == id) return true;
    }
    return false;
  }

  void CheckIdsConnected() const {
    // Stops at the first ID without a connection, looking at users, then subscriptions, then
    // queries, whatever their order on the command line.
    auto check = [this](const char* what, const std::string& id) {
      if (!IsConnected(id)) {
        Fail(std::string(what) + ": ID '" + id + "' has no --connect ID=HOST:PORT");
      }
    };
    for (const UserOption& user : options_.users) check("--user", user.id);
    for (const SubscriptionOption& sub : options_.subscriptions) check("--sub", sub.id);
    for (const QueryOption& query : options_.queries) check("--query", query.id);
  }

  const std::vector<std::string>& args_;
  const EnvLookup& env_;
  // Index of the next unread argument. Both Run and TakeValue advance it, which is how a separate
  // value is skipped by the option loop.
  size_t next_ = 0;
  HostOptions options_;
};

}  // namespace

ParseResult ParseHostOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  ParseResult result;
  try {
    // Assigned only when Run returns normally, so after a mistake no half-filled options reach the
    // caller. Exceptions other than UsageError, such as a failed allocation, pass through.
    result.options = Parser(args, env).Run();
    result.ok = true;
  } catch (const UsageError& error) {
    result.error = error.text;
  }
  return result;
}

// Reports settings that parse correctly but are likely to make a login fail; the caller gets text
// to show and the options stay unchanged.
std::vector<std::string> OptionWarnings(const HostOptions& options, const EnvLookup& env) {
  std::vector<std::string> warnings;
  if (!options.connections.empty() && options.access_key.empty()) {
    warnings.push_back(std::string("no access key (--access-key or $") + kAccessKeyEnv +
                       "): servers refuse a login without one");
  }
  std::string users;
  for (const UserOption& user : options.users) {
    // Collects the UIDs as "u1, u2" for the messages below. The version is compared as text, so
    // only exactly "101" counts.
    if (user.login_version == "101") users += (users.empty() ? "" : ", ") + user.uid;
  }
  // The variables checked below matter to version-101 logins alone, so without such a user they
  // are not looked at.
  if (users.empty()) return warnings;
  // The module's own check, in short: set, and of the right length.
  const struct {
    const char* name;
    size_t length;
    const char* form;
  } kSettings[] = {{"MSGPROXY_PASS_PHRASE", 36, "36 characters (GUID form)"},
                   {"MSGPROXY_SERVER_PREFIX", 7, "7 characters"},
                   {"MSGPROXY_CLIENT_PREFIX", 7, "7 characters"}};
  for (const auto& setting : kSettings) {
    const char* value = env(setting.name);
    std::string problem;
    // An empty variable is reported as not set, and this test also keeps a null pointer from
    // reaching the string_view below.
    if (value == nullptr || *value == '\0') {
      problem = " is not set";
    } else if (std::string_view(value).size() != setting.length) {
      problem = std::string(" is not ") + setting.form;
    }
    if (!problem.empty()) {
      // The message names the variable and the expected form but not the value found, so a pass
      // phrase does not end up in the output.
      warnings.push_back(std::string(setting.name) + problem + ": the version-101 login of " +
                         users + " cannot be built");
    }
  }
  return warnings;
}

// The default case is needed because --mode and mode= accept any 32-bit number, not just 0 to 3.
const char* ConnectModeWords(int32_t mode) {
  switch (mode) {
    case 0:
      return "automatic";
    case 1:
      return "HTTP socket";
    case 2:
      return "HTTP pull";
    case 3:
      return "push socket only";
    default:
      return "no transport";
  }
}

std::string HelpText(const std::string& program) {
  std::string text = "Usage: " + program + " [options]\n";
  // The raw literal starts with a line break, which leaves an empty line after the usage line. A
  // closing parenthesis directly followed by a double quote would end the literal, so the help
  // text must not contain that pair.
  text += R"(
Loads the msgproxy module (libmsgproxy.so), connects it to message servers as a
trading host does, subscribes Keys and shows what arrives: connection status
and, per item, the date, version, records held, last index and last record,
refreshed in place.

Module and log:
  --library PATH        the module to load. Default: libmsgproxy.so next to
                        this program, in its parent directory or in ../lib,
                        then the loader's search path (LD_LIBRARY_PATH, the
                        system directories).
  --log-dir DIR         directory of the module's log (Init). Default:
                        msgproxy-log

Connections (repeat --connect for several IDs):
  --connect ID=HOST:PORT[,pull=ADDR][,mode=N]
                        a connection record (AddConnectInfo) and its
                        MsgConnect. HOST:PORT is the push server; pull=ADDR the
                        pull-data server (host or host:port; default: the push
                        host); mode=N the connect mode.
  --mode N              connect mode of every --connect without mode=: 0
                        automatic (push socket, falling back to HTTP), 1 HTTP
                        socket, 2 HTTP pull, 3 push socket only. Default: 0
  --access-key KEY      the access key sent at login. Default:
                        $MSGPROXY_HOST_ACCESS_KEY
  --user ID=UID[,version=V][,cred1=X][,cred2=Y][,cred1-env=VAR][,cred2-env=VAR]
                        a user of connection ID: the first user of an ID is
                        given to MsgConnect, further ones to AddUser. version
                        is the login version (default 100; 101 sends encrypted
                        credentials). cred1 is the trade key and cred2 the
                        second credential; cred1-env/cred2-env name variables
                        that hold them. Default: $MSGPROXY_HOST_CREDENTIAL1 and
                        $MSGPROXY_HOST_CREDENTIAL2.
  --client-tag TAG      SetClientTag (sent after every login)
  --client-tag2 TAG     SetClientTag2 (last field of version-101 logins)
  --time-offset SEC     SetTimeOffset: seconds subtracted from the local clock
                        for logins
  --exit-on-connect-failure
                        stop (exit status 1) when a MsgConnect fails; by
                        default the failure is shown and the run goes on

Subscriptions and snapshots:
  --sub ID:KEY[:MODE]   AddMsg of KEY on connection ID; MODE 0 full (default),
                        1 or 2 instance. Repeat for several Keys.
  --query ID:KEY[:DATE:VERSION:KNOWN]
                        print an ExecQuery snapshot of the full item at the end
                        (and on SIGUSR1). DATE, VERSION and KNOWN are the
                        host's date, version and count of records it holds
                        (default 0:0:0, which asks for all).
  --query-records N     records printed per snapshot, the last ones (default
                        20; 0 all)

Output:
  --json                one JSON object per line on stdout for every
                        notification (and one per snapshot), flushed per line;
                        messages go to stderr
  --plain               plain periodic lines even on a terminal (the default
                        when stdout is not a terminal)
  --refresh MS          view refresh period (default 500 ms live, 5000 ms
                        plain)
  --seconds N           stop after N seconds (fractions allowed); default: run
                        until Ctrl-C or SIGTERM
  --expect-login SEC    stop with exit status 6 when a --connect ID has not
                        logged in (status 100) within SEC seconds of the start
                        (or by the end of a shorter run)
  --expect-records N    exit status 7 when a --sub Key has received fewer than
                        N records by the end of the run (--seconds, Ctrl-C or
                        SIGTERM)
  -h, --help            this text
  --version             the tool's version

Secrets (the access key, the credentials) are never printed: they are shown
masked. Prefer the environment variables to the options, which other users can
see in the process list. The module's error lines (from its log in --log-dir)
are shown as they come: in the messages, on stderr, or as JSON lines of kind
"module_error".

Exit status:
  0    a clean run, and every expectation met
  1    Init or AddConnectInfo failed, a connect failed with
       --exit-on-connect-failure, or stdout was closed
  2    a wrong command line, or no arguments
  3    the module library cannot be loaded
  4    the library has no QelMsgProxyFactory
  5    the factory returned no front end
  6    --expect-login: a connection ID did not log in in time
  7    --expect-records: a Key received too few records
  130  a second Ctrl-C during shutdown

Example against the bundled simulator (it prints its ports as it starts):
)";
  // Added outside the raw literal because the program name has to be inserted. The escaped
  // backslashes print as shell line continuations, so the example can be pasted as one command.
  text += "  MSGPROXY_HOST_ACCESS_KEY=SIM:DEMO-0001:ACCESS-KEY:1 " + program +
          " \\\n"
          "      --connect SIM1=127.0.0.1:PUSH_PORT,pull=127.0.0.1:HTTP_PORT \\\n"
          "      --sub SIM1:600001 --sub SIM1:NEWS:1 --seconds 20\n";
  return text;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " --connect ID=HOST:PORT[,pull=ADDR][,mode=N]\n"
         "         --sub ID:KEY[:MODE] [options]\n"
         "Connects the msgproxy module to message servers and shows what arrives.\n"
         "Try '" +
         program + " --help' for every option and the exit statuses.\n";
}

}  // namespace msgproxy::host
