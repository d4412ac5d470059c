/*
 * Checks how a command line and an environment become HostOptions, or an error text that tells the
 * user what is wrong. The fixture's Parse hands the arguments to ParseHostOptions with a lookup
 * into env_, so no test depends on the variables of the process that runs it; Ok adds the
 * expectation that parsing succeeds and returns the options. Further tests cover the help text and
 * the words for the connect modes, and one makes sure that errors do not repeat secrets.
 */
#include "host/host_options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace msgproxy::host {
namespace {

class HostOptionsTest : public ::testing::Test {
 protected:
  // A name that env_ lacks gives a null pointer, as getenv does. The pointer for a known name
  // points into the map's string, so env_ must not change while the parser runs.
  ParseResult Parse(const std::vector<std::string>& args) {
    return ParseHostOptions(args, [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
  }
  HostOptions Ok(const std::vector<std::string>& args) {
    ParseResult result = Parse(args);
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, so it cannot stand in a
    // function that returns HostOptions.
    EXPECT_TRUE(result.ok) << result.error;
    return result.options;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(HostOptionsTest, Defaults) {
  HostOptions options = Ok({});
  EXPECT_EQ("", options.library);
  EXPECT_EQ("msgproxy-log", options.log_dir);
  EXPECT_EQ("", options.access_key);
  EXPECT_EQ("", options.access_key_source);
  // Unset is not the same as empty: OutputAndTiming passes --client-tag an empty text and gets an
  // option that is set.
  EXPECT_FALSE(options.client_tag);
  EXPECT_FALSE(options.client_tag2);
  EXPECT_FALSE(options.time_offset);
  EXPECT_EQ(0, options.run_ms);
  EXPECT_FALSE(options.json);
  EXPECT_EQ(ViewMode::kAuto, options.view);
  EXPECT_FALSE(options.exit_on_connect_failure);
  EXPECT_EQ(20, options.query_records);
}

TEST_F(HostOptionsTest, ConnectionsWithTheirFields) {
  // Both spellings are used, --connect VALUE and --connect=VALUE. In --connect=B=localhost:9002
  // the first = ends the option name and the second one the ID.
  HostOptions options =
      Ok({"--connect", "A=10.0.0.1:9001,pull=10.0.0.2:8080,mode=3", "--connect=B=localhost:9002",
          "--mode", "1", "--connect", "C=h:1,mode=7"});
  ASSERT_EQ(3u, options.connections.size());
  const ConnectionOption& a = options.connections[0];
  EXPECT_EQ("A", a.id);
  EXPECT_EQ("10.0.0.1", a.push_host);
  EXPECT_EQ(9001, a.push_port);
  EXPECT_EQ("10.0.0.2:8080", a.pull_address);
  EXPECT_EQ(3, a.mode);
  // --mode applies to connections without mode=, wherever it stands; pull defaults to the
  // push host.
  EXPECT_EQ("localhost", options.connections[1].pull_address);
  EXPECT_EQ(1, options.connections[1].mode);
  // A connection's own mode wins over --mode 1. The parser takes 7 as well, a mode that
  // ConnectModeWords calls "no transport".
  EXPECT_EQ(7, options.connections[2].mode);
}

TEST_F(HostOptionsTest, SubscriptionsAndQueries) {
  HostOptions options = Ok({"--connect", "A=h:1", "--sub", "A:600000", "--sub", "A:NEWS:2",
                            "--query", "A:600000", "--query", "A:600000:20250102:3:240"});
  ASSERT_EQ(2u, options.subscriptions.size());
  EXPECT_EQ("600000", options.subscriptions[0].key);
  EXPECT_EQ(0, options.subscriptions[0].mode);
  EXPECT_EQ(2, options.subscriptions[1].mode);
  ASSERT_EQ(2u, options.queries.size());
  // The short form leaves the date at 0, while A:600000:20250102:3:240 fills date, version and
  // known count in that order.
  EXPECT_EQ(0, options.queries[0].date);
  EXPECT_EQ(20250102, options.queries[1].date);
  EXPECT_EQ(3, options.queries[1].version);
  EXPECT_EQ(240, options.queries[1].known_count);
}

TEST_F(HostOptionsTest, OutputAndTiming) {
  // -30 is taken as the value of --time-offset although it starts with a dash, and 1.5 seconds
  // become 1500 ms.
  HostOptions options =
      Ok({"--json", "--plain", "--seconds", "1.5", "--refresh=250", "--query-records", "0",
          "--exit-on-connect-failure", "--client-tag", "", "--client-tag2", "T2", "--time-offset",
          "-30", "--log-dir", "/tmp/x", "--library", "/opt/libmsgproxy.so"});
  EXPECT_TRUE(options.json);
  EXPECT_EQ(ViewMode::kPlain, options.view);
  EXPECT_EQ(1500, options.run_ms);
  EXPECT_EQ(250, options.refresh_ms);
  EXPECT_EQ(0, options.query_records);
  EXPECT_TRUE(options.exit_on_connect_failure);
  // Asserted, because the next line reads the value through *.
  ASSERT_TRUE(options.client_tag);
  EXPECT_EQ("", *options.client_tag);
  EXPECT_EQ("T2", *options.client_tag2);
  EXPECT_EQ(-30, *options.time_offset);
  EXPECT_EQ("/tmp/x", options.log_dir);
  EXPECT_EQ("/opt/libmsgproxy.so", options.library);
  EXPECT_TRUE(Ok({"-h"}).help);
  EXPECT_TRUE(Ok({"--version"}).version);
}

TEST_F(HostOptionsTest, SecretsFromOptionsWinOverTheEnvironment) {
  env_[kAccessKeyEnv] = "env-key";
  env_[kCredential1Env] = "env-c1";
  env_[kCredential2Env] = "env-c2";
  env_["ALICE_KEY"] = "alice-c1";
  // The first user gets credential 1 through cred1-env, which wins over the general variable, and
  // credential 2 from the general one; the second user gives both as options. Each source field
  // keeps the variable's name or the word "option", so a caller can show where a secret came from
  // without showing it.
  HostOptions options =
      Ok({"--connect", "A=h:1", "--user", "A=alice,version=101,cred1-env=ALICE_KEY", "--user",
          "A=bob,cred1=opt-c1,cred2=opt-c2"});
  EXPECT_EQ("env-key", options.access_key);
  EXPECT_EQ(kAccessKeyEnv, options.access_key_source);
  ASSERT_EQ(2u, options.users.size());
  const UserOption& alice = options.users[0];
  EXPECT_EQ("alice", alice.uid);
  EXPECT_EQ("101", alice.login_version);
  EXPECT_EQ("alice-c1", alice.credential1);
  EXPECT_EQ("ALICE_KEY", alice.credential1_source);
  EXPECT_EQ("env-c2", alice.credential2);
  EXPECT_EQ(kCredential2Env, alice.credential2_source);
  const UserOption& bob = options.users[1];
  // No version= was given for this user, so the default of 100 applies.
  EXPECT_EQ("100", bob.login_version);
  EXPECT_EQ("opt-c1", bob.credential1);
  EXPECT_EQ("option", bob.credential1_source);
  EXPECT_EQ("opt-c2", bob.credential2);

  // env_ still holds env-key here, so the option has won over it.
  HostOptions with_key = Ok({"--access-key", "opt-key"});
  EXPECT_EQ("opt-key", with_key.access_key);
  EXPECT_EQ("option", with_key.access_key_source);
}

TEST_F(HostOptionsTest, NoSecretsWithoutOptionsOrEnvironment) {
  HostOptions options = Ok({"--connect", "A=h:1", "--user", "A=alice"});
  EXPECT_EQ("", options.access_key_source);
  EXPECT_EQ("", options.users[0].credential1);
  // An empty source says that no credential was found.
  EXPECT_EQ("", options.users[0].credential1_source);
}

TEST_F(HostOptionsTest, WrongCommandLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* error_part;
  };
  // Each row pairs a wrong command line with a part of the message it must give. The length rows
  // go one past the limit: the ID has 9 characters where 8 are allowed, the Key 17 where 16 are.
  // 99999999999 does not fit into 32 bits.
  const Case kCases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--connect"}, "--connect needs a value"},
      {{"--json=1"}, "--json takes no value"},
      {{"--connect", "A"}, "expected ID=HOST:PORT"},
      {{"--connect", "A=host"}, "expected HOST:PORT"},
      {{"--connect", "A=host:0"}, "from 1 to 65535"},
      {{"--connect", "A=host:70000"}, "from 1 to 65535"},
      {{"--connect", "A=host:9x"}, "'9x' is not a whole number"},
      {{"--connect", "=host:1"}, "the connection ID is empty"},
      {{"--connect", "ABCDEFGHI=host:1"}, "longer than 8 characters"},
      {{"--connect", "A=host:1,speed=9"}, "unknown field 'speed'"},
      {{"--connect", "A=host:1,pull"}, "is not NAME=VALUE"},
      {{"--connect", "A=h:1", "--connect", "A=h:2"}, "ID 'A' given twice"},
      {{"--sub", "A:K"}, "--sub: ID 'A' has no --connect"},
      {{"--connect", "A=h:1", "--sub", "A"}, "expected ID:KEY[:MODE]"},
      {{"--connect", "A=h:1", "--sub", "A:K:3"}, "from 0 to 2"},
      {{"--connect", "A=h:1", "--sub", "A:"}, "the Key is empty"},
      {{"--connect", "A=h:1", "--sub", "A:12345678901234567"}, "longer than 16 characters"},
      {{"--connect", "A=h:1", "--query", "A:K:1"}, "expected ID:KEY[:DATE:VERSION:KNOWN]"},
      {{"--query", "B:K"}, "--query: ID 'B' has no --connect"},
      {{"--user", "B=u"}, "--user: ID 'B' has no --connect"},
      {{"--connect", "A=h:1", "--user", "A="}, "the UID of user of ID 'A' is empty"},
      {{"--connect", "A=h:1", "--user", "A=u,cred1-env=NOPE"}, "the variable NOPE"},
      {{"--connect", "A=h:1", "--user", "A=u,colour=red"}, "unknown field 'colour'"},
      {{"--seconds", "-1"}, "is not a number of seconds"},
      {{"--seconds", "soon"}, "is not a number of seconds"},
      {{"--refresh", "10"}, "from 50 to"},
      {{"--time-offset", "99999999999"}, "is not a whole number"},
      {{"--log-dir", ""}, "the directory is empty"},
  };
  for (const Case& c : kCases) {
    ParseResult result = Parse(c.args);
    EXPECT_FALSE(result.ok) << c.error_part;
    EXPECT_NE(std::string::npos, result.error.find(c.error_part))
        << "wanted '" << c.error_part << "' in: " << result.error;
  }
}

TEST_F(HostOptionsTest, ErrorsNeverQuoteSecrets) {
  // The secret stands in a different position each time: before a wrong field, as a field without
  // =, as the value of a misspelt field, and next to or inside an unknown option. A message may
  // name the field or option, but must not go on to its value.
  const std::vector<std::vector<std::string>> kCases = {
      {"--connect", "A=h:1", "--user", "A=u,cred1=TOPSECRET,cred2=TOPSECRET,oops=1"},
      {"--connect", "A=h:1", "--user", "A=u,TOPSECRET"},
      {"--connect", "A=h:1", "--user", "A=u,cred1x=TOPSECRET"},
      {"--access-key", "TOPSECRET", "--bogus"},
      {"--acces-key=TOPSECRET"},
  };
  for (const auto& args : kCases) {
    ParseResult result = Parse(args);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(std::string::npos, result.error.find("TOPSECRET")) << result.error;
  }
}

TEST_F(HostOptionsTest, HelpNamesEveryOptionAndExitStatus) {
  std::string help = HelpText("msgproxy-host");
  // A new option has to be added to this list by hand, as the loop only searches the help for the
  // names given here.
  for (const char* option : {"--library",       "--log-dir",
                             "--connect",       "--mode",
                             "--access-key",    "--user",
                             "--client-tag",    "--client-tag2",
                             "--time-offset",   "--exit-on-connect-failure",
                             "--sub",           "--query",
                             "--query-records", "--json",
                             "--plain",         "--refresh",
                             "--seconds",       "--help",
                             "--version",       kAccessKeyEnv,
                             kCredential1Env,   kCredential2Env,
                             "Exit status"}) {
    EXPECT_NE(std::string::npos, help.find(option)) << option;
  }
  // Read on an 80-column terminal without a wrapped line.
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
}

TEST_F(HostOptionsTest, ConnectModeWords) {
  EXPECT_STREQ("automatic", ConnectModeWords(0));
  EXPECT_STREQ("HTTP socket", ConnectModeWords(1));
  EXPECT_STREQ("HTTP pull", ConnectModeWords(2));
  EXPECT_STREQ("push socket only", ConnectModeWords(3));
  // A mode without a transport of its own still gets words, not a null pointer.
  EXPECT_STREQ("no transport", ConnectModeWords(7));
}

}  // namespace
}  // namespace msgproxy::host
