// Logins against the simulator: plain and key logins of versions 100 and 200, the version-101
// challenge, and the other-trade-key logins.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "sim_test_util.h"
#include "tools/sim/data_frames.h"
#include "tools/sim/engine_crypto.h"
#include "tools/sim/login.h"

namespace msgproxy::test {
namespace {

// Plays logins against a new simulator and checks the answer code: "D1" frames with two digits and
// the key for plain, 100 and 200 logins, "SR" frames for version 101. Tables of cases cover the
// accepted and refused forms, and single tests cover the recording, the fault switches and a
// simulator without the shared secrets. The version-101 fixture works as a chain: KeyLogin builds
// the request, ChallengeOfU1 sends it and waits for the "SC", and ReplyTo checks that challenge
// and builds the "CR". A reply fits just the challenge it was made from, because the server time
// goes into its key and its hash.
struct LoginCase {
  const char* name;
  const char* refuse_code;  // the refuse_login fault, "0" for none
  const char* sent;
  const char* expected;
};

class SimLoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(SimLoginTest, AnswersWithResultCodeAndKeyEcho) {
  const LoginCase& c = GetParam();
  auto simulator = StartSim(BaseScenario());
  // The code is kept as text because it is pasted into the JSON as a number; "0" leaves the login
  // to be judged normally.
  Act(*simulator,
      std::string(R"({"do": "faults", "faults": {"refuse_login": )") + c.refuse_code + "}}");
  SimClient client;
  ASSERT_TRUE(client.Connect(simulator->push_port()));
  ASSERT_TRUE(client.SendText(c.sent));
  // Waits for the type alone, so that an unexpected code shows up in the comparison instead of as
  // a timeout.
  auto answer = client.WaitText("D1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->checksum_ok);
  EXPECT_EQ(c.expected, answer->text);
}

// The expected text is "D1", two digits and the key: fault 9 gives "D109KEY1", fault 12 gives
// "D112KEY1". The malformed login has no key to echo, so its answer stops after the 99. The case
// names become part of the test names and may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Logins, SimLoginTest,
    ::testing::Values(LoginCase{"PlainAccepted", "0", "C1{KEY1}", "D100KEY1"},
                      LoginCase{"PlainWrongKey", "0", "C1{OTHER}", "D101OTHER"},
                      LoginCase{"PlainRefusedByFault", "9", "C1{KEY1}", "D109KEY1"},
                      LoginCase{"Version100", "0", "CL{100;tag;U1;KEY1}", "D100KEY1"},
                      LoginCase{"Version200", "0", "CL{200;tag;U2;KEY1}", "D100KEY1"},
                      LoginCase{"OtherVersionAs100", "0", "CL{7;tag;U1;KEY1}", "D100KEY1"},
                      LoginCase{"KeyLoginWrongKey", "0", "CL{100;tag;U1;NOPE}", "D101NOPE"},
                      LoginCase{"KeyLoginUnknownUser", "0", "CL{200;tag;U9;KEY1}", "D104KEY1"},
                      LoginCase{"KeyLoginMalformed", "0", "CL{100;tag}", "D199"},
                      LoginCase{"KeyLoginRefusedByFault", "12", "CL{100;tag;U1;KEY1}", "D112KEY1"}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

TEST(SimLogin, RecordsWhatItReceivedInOrder) {
  auto simulator = StartSim(BaseScenario());
  SimClient client;
  LogIn(client, simulator->push_port());
  ASSERT_TRUE(client.SendText("C5{TAG-1}"));
  ASSERT_TRUE(client.SendText("C2{KEY1}"));
  ASSERT_TRUE(client.SendText("C3{KEY1}"));
  // One connection delivers in order, so once the last command is recorded the earlier ones are
  // too.
  auto logout = simulator->recorder().WaitFor(
      [](const nlohmann::json& e) { return e.value("text", "") == "C3{KEY1}"; }, SimClient::kWait);
  ASSERT_FALSE(logout.is_null());
  std::vector<std::string> texts;
  for (const auto& event : simulator->recorder().Events()) {
    // Keeps the received texts and leaves out other events such as "accept".
    if (event["type"] == "text") texts.push_back(event["text"]);
  }
  EXPECT_EQ((std::vector<std::string>{"C1{KEY1}", "C5{TAG-1}", "C2{KEY1}", "C3{KEY1}"}), texts);
  EXPECT_EQ("accept", simulator->recorder().Events().front()["type"]);
}

// The version-101 exchange, played by the test as the module plays it, with the module's
// encryption engine on both sides.
class SimLogin101Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the start, since the simulator gets its engine through the options.
    options_.crypto = &crypto_;
    simulator_ = StartSim(BaseScenario(), options_);
    // A fatal failure here keeps the test body from running without a connection.
    ASSERT_TRUE(client_.Connect(simulator_->push_port()));
  }

  // "CL{...}" of a user with its credentials.
  std::string KeyLogin(const std::string& uid, const std::string& trade_key,
                       const std::string& credential, const std::string& key = "KEY1") {
    // The time goes into the seed and the hash and is also sent in clear, so that the simulator
    // can derive the same values. All three must agree.
    const std::string time = "20240105-093000";
    std::string seed = Seed(time + kPassPhrase);
    // The trade key travels encrypted under the seed, the credential just as a hash together with
    // the time.
    std::string encrypted = Encrypt(seed, trade_key);
    std::string hash = HashOf(credential + time);
    return "CL{101;tag;" + uid + ";" + key + ";" + encrypted + ";" + hash + ";" + time + ";tag2}";
  }

  // Sends U1's key login; the "SC" challenge that answers it (none when none came).
  std::optional<WireFrame> ChallengeOfU1() {
    if (!client_.SendText(KeyLogin("U1", "TK1", "CR1"))) return {};
    return client_.WaitText("SC");
  }

  // With the fault switch `fault` on, the fields of the challenge to U1's key login: version,
  // server time, encrypted phrase and hash (none when no challenge came).
  std::vector<std::string> ChallengeFieldsWith(const std::string& fault) {
    // The name is pasted between quotes and set to true, so this works for boolean switches only.
    Act(*simulator_, R"({"do": "faults", "faults": {")" + fault + R"(": true}})");
    auto challenge = ChallengeOfU1();
    if (!challenge) return {};
    // Drops the type "SC", so that the version becomes field 0.
    return sim::SplitFields(challenge->text.substr(2));
  }

  // Checks the "SC" as the module does and builds the "CR{...}" reply.
  std::string ReplyTo(const std::string& challenge) {
    auto fields = sim::SplitFields(challenge.substr(2));
    EXPECT_EQ(4u, fields.size());
    // The check above does not stop the function, so this return keeps the indexing below in
    // range.
    if (fields.size() != 4) return "";
    EXPECT_EQ("101", fields[0]);
    const std::string& server_time = fields[1];
    // The hash covers the first three fields joined with commas, although the frame separates them
    // with semicolons.
    EXPECT_EQ(HashOf("101," + server_time + "," + fields[2]), fields[3]);
    // The two directions use different seeds: the phrase is decrypted with the server prefix and
    // sent back encrypted with the client prefix. Both prefixes must be the ones the simulator
    // runs with.
    auto phrase = crypto_.Decrypt(Seed("SRVPREF-" + server_time), fields[2]);
    EXPECT_TRUE(phrase.has_value());
    std::string encrypted = Encrypt(Seed("CLIPREF-" + server_time), phrase.value_or(""));
    std::string hash = HashOf("101," + server_time + "," + encrypted);
    return "CR{101;" + server_time + ";" + encrypted + ";" + hash + "}";
  }

  // The engine's operations, which must succeed here (an empty text and a failure otherwise).
  static std::string Must(const std::optional<std::string>& value) {
    // Reports the failure and goes on with an empty text, because a function that returns a value
    // cannot hold a fatal check.
    EXPECT_TRUE(value.has_value());
    return value.value_or("");
  }
  std::string Seed(const std::string& text) { return Must(crypto_.GenSeed(text)); }
  std::string Encrypt(const std::string& key, const std::string& text) {
    return Must(crypto_.Encrypt(key, text));
  }
  std::string HashOf(const std::string& text) { return Must(crypto_.Hash(text)); }

  // The code is the last of exactly three fields. Any other shape gives "?", which equals no
  // expected code.
  static std::string Code(const WireFrame& result) {
    auto fields = sim::SplitFields(result.text.substr(2));
    return fields.size() == 3 ? fields[2] : "?";
  }

  // Must be the pass phrase the simulator runs with, as both sides derive the seed of the key
  // login from it.
  static constexpr const char* kPassPhrase = "01234567-89ab-cdef-0123-456789abcdef";
  // Declared before simulator_, so it is destroyed after the simulator that was given its address.
  sim::CEngineCrypto crypto_;
  sim::SimOptions options_;
  std::unique_ptr<sim::CSimulator> simulator_;
  SimClient client_;
};

TEST_F(SimLogin101Test, WholeChallengeThenOtherTradeKeys) {
  auto challenge = ChallengeOfU1();
  ASSERT_TRUE(challenge.has_value());
  ASSERT_TRUE(client_.SendText(ReplyTo(challenge->text)));
  auto result = client_.WaitText("SR");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ("0", Code(*result));
  EXPECT_EQ(1u, simulator_->stats().logins_accepted);

  // Logged in: subscriptions are served.
  SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  ASSERT_TRUE(client_.WaitText("02").has_value());

  // On a connection that is already logged in, another user's key login is answered by an "SR" at
  // once, without a challenge: 6 for the right trade key, 7 for a wrong one.
  ASSERT_TRUE(client_.SendText(KeyLogin("U2", "TK2", "CR2")));
  auto other = client_.WaitText("SR");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ("6", Code(*other));
  ASSERT_TRUE(client_.SendText(KeyLogin("U2", "WRONG", "CR2")));
  other = client_.WaitText("SR");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ("7", Code(*other));
}

// Each row changes one value of the valid login U1, TK1, CR1, KEY1, so the code can be traced to
// that value.
struct Refusal101 {
  const char* name;
  const char* uid;
  const char* trade_key;
  const char* credential;
  const char* key;
  const char* code;
};

// Takes the parameter through WithParamInterface, because TestWithParam would bring in a second
// Test base beside the fixture's.
class SimLogin101RefusalTest : public SimLogin101Test,
                               public ::testing::WithParamInterface<Refusal101> {};

TEST_P(SimLogin101RefusalTest, AnswersSrWithTheCode) {
  const Refusal101& c = GetParam();
  ASSERT_TRUE(client_.SendText(KeyLogin(c.uid, c.trade_key, c.credential, c.key)));
  // Takes the very first frame, so a challenge sent ahead of the refusal would fail the test.
  auto result = client_.Next();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ("SR", result->text.substr(0, 2));
  EXPECT_EQ(c.code, Code(*result));
}

// A wrong trade key and a wrong credential both give 5, so the answer does not tell which one was
// wrong.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SimLogin101RefusalTest,
    ::testing::Values(Refusal101{"WrongAccessKey", "U1", "TK1", "CR1", "NOPE", "1"},
                      Refusal101{"UnknownUser", "U9", "TK1", "CR1", "KEY1", "4"},
                      Refusal101{"WrongTradeKey", "U1", "TK2", "CR1", "KEY1", "5"},
                      Refusal101{"WrongCredential", "U1", "TK1", "CR2", "KEY1", "5"}),
    [](const ::testing::TestParamInfo<Refusal101>& info) { return info.param.name; });

TEST_F(SimLogin101Test, WrongChallengeReplyIsRefused) {
  auto challenge = ChallengeOfU1();
  ASSERT_TRUE(challenge.has_value());
  std::string reply = ReplyTo(challenge->text);
  // The reply ends in "}", so this is the last but one character of the hash. Flipping the lowest
  // bit turns '4' into '5', for example, while upper and lower case differ in another bit.
  reply[reply.size() - 3] ^= 1;  // spoil the hash (never into the same letter of the other case)
  ASSERT_TRUE(client_.SendText(reply));
  auto result = client_.WaitText("SR");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ("99", Code(*result));
  // Not logged in: a subscription is ignored.
  SendHandled(*simulator_, client_, "C4{+ID1|K1}");
  Act(*simulator_, R"({"do": "tick", "id": "ID1", "key": "K1"})");
  // The tick would reach a logged-in client, so its absence shows that the "C4" had no effect.
  ExpectNothingBeforeMark(*simulator_, client_);
}

TEST_F(SimLogin101Test, WrongChallengeHashFault) {
  auto fields = ChallengeFieldsWith("wrong_challenge_hash");
  ASSERT_EQ(4u, fields.size());
  // Recomputed from the fields as sent, so the difference lies in the hash and not in the time or
  // phrase.
  EXPECT_NE(HashOf("101," + fields[1] + "," + fields[2]), fields[3]);
}

TEST_F(SimLogin101Test, ChallengeHashCaseFaultSwapsTheLettersOfAValidHash) {
  auto fields = ChallengeFieldsWith("challenge_hash_case");
  ASSERT_EQ(4u, fields.size());
  const std::string hash = HashOf("101," + fields[1] + "," + fields[2]);
  // Fatal, because the loop below indexes both strings up to this length.
  ASSERT_EQ(hash.size(), fields[3].size());
  // Also makes sure that the hash holds at least one letter; with digits alone the swap would not
  // show.
  EXPECT_NE(hash, fields[3]);
  for (size_t i = 0; i < hash.size(); ++i) {
    const bool letter = std::isalpha(static_cast<unsigned char>(hash[i])) != 0;
    // A position differs exactly when it holds a letter: 'a' against 'A' must differ, '7' against
    // '7' must not.
    EXPECT_EQ(letter, hash[i] != fields[3][i]) << i;
    EXPECT_EQ(std::tolower(static_cast<unsigned char>(hash[i])),
              std::tolower(static_cast<unsigned char>(fields[3][i])));
  }
}

TEST(SimLogin, KeyEchoCaseFaultSwapsTheLettersOfTheEcho) {
  auto simulator = StartSim(BaseScenario());
  Act(*simulator, R"({"do": "faults", "faults": {"key_echo_case": true}})");
  // Both login forms run against one simulator with the switch left on, each over a new
  // connection.
  for (const char* login : {"C1{KEY1}", "CL{100;tag;U1;KEY1}"}) {
    SimClient client;
    ASSERT_TRUE(client.Connect(simulator->push_port()));
    ASSERT_TRUE(client.SendText(login));
    auto answer = client.WaitText("D1");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ("D100key1", answer->text) << login;  // accepted, the echo in the other case
  }
}

TEST(SimLogin101, WithoutTheSharedSecretsTheVersionIsNotServed) {
  // The secrets can come from the environment as well as from the scenario's settings, so both
  // have to be cleared. The removal lasts for the rest of the process.
  for (const char* name :
       {"MSGPROXY_PASS_PHRASE", "MSGPROXY_SERVER_PREFIX", "MSGPROXY_CLIENT_PREFIX"}) {
    ::unsetenv(name);
  }
  nlohmann::json scenario = BaseScenario();
  scenario.erase("settings");
  auto simulator = StartSim(scenario);
  // The simulator states at its start whether it serves the version, before a client has tried it.
  EXPECT_FALSE(simulator->ListeningLine()["version_101"].get<bool>());
  SimClient client;
  ASSERT_TRUE(client.Connect(simulator->push_port()));
  // Here x and y are no real encrypted key and hash, yet the answer is 2, the code for the
  // version, and not the 5 of wrong credentials.
  ASSERT_TRUE(client.SendText("CL{101;tag;U1;KEY1;x;y;20240105-093000;t2}"));
  auto result = client.WaitText("SR");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ("2", sim::SplitFields(result->text.substr(2)).back());
}

}  // namespace
}  // namespace msgproxy::test
