// The command line of msgproxy-host: what to load, which connections, users and Keys to drive,
// and how to show what arrives. Parsing is pure (the environment comes through a lookup
// function) so that every rule can be tested without a module.
#ifndef MSGPROXY_TOOLS_HOST_HOST_OPTIONS_H_
#define MSGPROXY_TOOLS_HOST_HOST_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace msgproxy::host {

// Exit statuses of msgproxy-host.
enum ExitCode : int {
  kExitOk = 0,             // a clean run
  kExitFailure = 1,        // Init or AddConnectInfo failed, or a connect failed and the
                           // options asked to stop then, or stdout went away unexpectedly
  kExitUsage = 2,          // the command line is wrong
  kExitLoadFailed = 3,     // the module library cannot be loaded
  kExitNoSymbol = 4,       // the library has no QelMsgProxyFactory
  kExitNoFrontEnd = 5,     // the factory returned no front end
  kExitNotLoggedIn = 6,    // --expect-login: a connection ID was not logged in in time
  kExitTooFewRecords = 7,  // --expect-records: a Key received fewer records by the end
  kExitInterrupted = 130   // a second Ctrl-C while the module was shutting down
};

// Environment variables read for secrets (the options win over them).
inline constexpr const char* kAccessKeyEnv = "MSGPROXY_HOST_ACCESS_KEY";
inline constexpr const char* kCredential1Env = "MSGPROXY_HOST_CREDENTIAL1";
inline constexpr const char* kCredential2Env = "MSGPROXY_HOST_CREDENTIAL2";

// The limits of the module's item names: longer ones would be cut and no longer match.
inline constexpr size_t kMaxIdLength = 8;
inline constexpr size_t kMaxKeyLength = 16;

// One --connect: a connection record and the mode its MsgConnect uses.
struct ConnectionOption {
  std::string id;
  std::string push_host;
  int32_t push_port = 0;
  std::string pull_address;  // host or host:port; the push host when not given
  int32_t mode = 0;          // 0 automatic, 1 HTTP socket, 2 HTTP pull, 3 push socket only
};

// One --user of a connection ID. The credentials are secrets: never print them.
struct UserOption {
  std::string id;
  std::string uid;
  std::string credential1;         // the trade key
  std::string credential2;         // the second credential
  std::string credential1_source;  // where it came from ("option", a variable name, or "")
  std::string credential2_source;
  std::string login_version = "100";
};

// One --sub: a Key subscribed on a connection ID with AddMsg.
struct SubscriptionOption {
  std::string id;
  std::string key;
  int32_t mode = 0;  // 0 full, 1 or 2 instance
};

// One --query: an ExecQuery snapshot with the host's date, version and known record count.
struct QueryOption {
  std::string id;
  std::string key;
  int32_t date = 0;
  int32_t version = 0;
  int32_t known_count = 0;
};

enum class ViewMode { kAuto, kPlain };

struct HostOptions {
  std::string library;  // empty: search next to the executable, then the loader's path
  std::string log_dir = "msgproxy-log";
  std::string access_key;         // secret
  std::string access_key_source;  // "option", kAccessKeyEnv, or "" when not set
  std::optional<std::string> client_tag;
  std::optional<std::string> client_tag2;
  std::optional<int32_t> time_offset;
  std::vector<ConnectionOption> connections;
  std::vector<UserOption> users;
  std::vector<SubscriptionOption> subscriptions;
  std::vector<QueryOption> queries;
  int64_t run_ms = 0;          // 0: until Ctrl-C
  int32_t refresh_ms = 0;      // 0: the view's default (500 ms live, 5000 ms plain)
  int32_t query_records = 20;  // records printed per snapshot, the last ones; 0 = all
  bool json = false;
  ViewMode view = ViewMode::kAuto;
  bool exit_on_connect_failure = false;
  std::optional<int64_t> expect_login_ms;  // every --connect ID logged in within this time
  std::optional<int64_t> expect_records;   // every --sub Key received at least this many
  bool help = false;
  bool version = false;
};

// Reads an environment variable: the value, or null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

struct ParseResult {
  bool ok = false;
  std::string error;  // one line for the user; never contains a secret
  HostOptions options;
};

// Parses the arguments after the program name. Both "--name value" and "--name=value" are
// accepted. Secrets missing from the options are taken from the environment through `env`.
// On failure `ok` is false and `error` says what is wrong without quoting secret values.
ParseResult ParseHostOptions(const std::vector<std::string>& args, const EnvLookup& env);

// The --help text (every option, the environment and the exit statuses).
std::string HelpText(const std::string& program);
// The short usage shown when the tool is started without arguments.
std::string UsageText(const std::string& program);

// What the options leave out that the run needs, one sentence each, without a secret: no access
// key for the connections, or shared settings (read through `env`, as the module reads them)
// missing or malformed for a user of login version 101.
std::vector<std::string> OptionWarnings(const HostOptions& options, const EnvLookup& env);

// The text of a connect mode: "automatic", "HTTP socket", "HTTP pull", "push socket only" or
// "no transport" for any other value.
const char* ConnectModeWords(int32_t mode);

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_HOST_OPTIONS_H_
