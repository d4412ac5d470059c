// Every failure a host would otherwise have to guess at is one error-level line of the log, with
// the connection ID and the reason and without a secret: seen here in the log file of a run
// against the simulator.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "log/pax_log.h"
#include "support/log_texts.h"

namespace msgproxy::test {
namespace {

// Declared ahead because the two types need each other: FailureCase holds a function that takes
// the fixture by reference, while the fixture's base class takes FailureCase as its parameter
// type.
class FailureLinesE2eTest;

struct FailureCase {
  // Becomes the last part of the test's name, so it must be unique and use only letters and
  // digits.
  const char* name;
  std::function<void(FailureLinesE2eTest&)> provoke;  // makes the failure happen
  // Matched as a substring, first anywhere in the captured log and then among the error lines of
  // the file.
  const char* line;                                   // the error line's reason, in full
};

// The cases' lambdas are not members, so the using-declarations below make the inherited protected
// members public for them.
class FailureLinesE2eTest : public E2eFixture, public ::testing::WithParamInterface<FailureCase> {
 public:
  // The cases' actions use these.
  using E2eFixture::Act;
  using E2eFixture::ConnectSim;
  using E2eFixture::LogInPlain;
  using WorkerFixture::proxy_;

  // The module's error lines that contain `text`, from the daily log file.
  std::vector<std::string> ErrorLines(const std::string& text) {
    // Comes before the read, so that what was logged up to here is in the file.
    CPaxLog::Instance().Flush();
    std::vector<std::string> found;
    for (const std::string& line : SplitLines(ReadFile(DailyLogFile(log_dir_, day_)))) {
      // The level is recognised by its letter between two spaces; a warning with the same text is
      // not collected.
      if (line.find(" E ") != std::string::npos && line.find(text) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }
  // MsgConnect of ID1 with a version-101 user and `trade_key`, then the connect step.
  void ConnectKeyUser(const std::string& trade_key) {
    AddSimRecord("ID1");
    // A failed ASSERT leaves only this helper, which also skips the lookup and the timer step
    // below.
    ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0, "Trader1", trade_key, "PasswordSecret1", "101"));
    proxy_->FindWorkerForTest("ID1")->OnTimer();
  }
  // MsgConnect of ID1 in `mode` with `access_key` in its connection record.
  void ConnectWithKey(const std::string& access_key, int32_t mode) {
    proxy_->AddConnectInfo(access_key, "ID1", "127.0.0.1", pull_address_, simulator_->push_port());
    // A result of 0 means the failure happens inside MsgConnect itself, so no timer step follows.
    EXPECT_EQ(0, proxy_->MsgConnect("ID1", mode));
  }
  // Swaps in a settings loader that lacks just the pass phrase, so the error can name that one
  // variable. It has to run before the connect that is meant to fail.
  void WithoutPassPhrase() {
    WorkerOptions options;
    // Keeps the worker on the manual clock: OnTimer runs only when a test calls it.
    options.run_timer = false;
    options.load_settings = [](SharedSettings* settings, std::string* error) {
      return LoadSharedSettings(
          [](const char* name) -> const char* {
            // Null stands for an unset variable; both prefixes keep their valid test values.
            return std::string(name) == kPassPhraseVariable     ? nullptr
                   : std::string(name) == kServerPrefixVariable ? kTestServerPrefix
                                                                : kTestClientPrefix;
          },
          settings, error);
    };
    // Hides the environment of the machine running the test.
    options.getenv = [](const char*) -> const char* { return nullptr; };
    proxy_->SetWorkerOptions(options);
  }

  // Fixed when the fixture object is built, so every read in a test opens the same day's file.
  const std::string day_ = LocalDayText();
};

// Provokes the failure, waits for its text, then checks the level and the address. All cases
// connect ID1, because the expected address names it.
TEST_P(FailureLinesE2eTest, IsOneErrorLineWithTheIdAndTheReason) {
  GetParam().provoke(*this);
  // The simulator answers in real time, so the line may appear only after the action has returned.
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains(GetParam().line); }, kE2eWait))
      << "no line with: " << GetParam().line;
  // The wait above ignores the level; this search proves that the line was logged as an error.
  std::vector<std::string> lines = ErrorLines(GetParam().line);
  ASSERT_FALSE(lines.empty()) << "not an error line: " << GetParam().line;
  const std::string address =
      "(127.0.0.1 : " + std::to_string(simulator_->push_port()) + " : ID1 : TagOne)";
  EXPECT_NE(std::string::npos, lines.front().find(address)) << lines.front();
}

// The failures arise at different steps. With ONE-FIELD-KEY in mode 1, MsgConnect returns 0,
// whereas mode 7 is accepted with 1 and shows its failure only in the log.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureLinesE2eTest,
    ::testing::Values(
        FailureCase{"PlainLoginRefused",
                    [](FailureLinesE2eTest& t) {
                      // Switched on before connecting, so that the login started by OnTimer
                      // already meets it.
                      t.Act(R"({"do": "faults", "faults": {"refuse_login": 1}})");
                      t.ConnectSim("ID1")->OnTimer();
                    },
                    "Login refused by the server: D1 result 01 (a wrong access key or user?)"},
        FailureCase{"KeyLoginRefusedWithItsCode",
                    [](FailureLinesE2eTest& t) { t.ConnectKeyUser("NotTheTradeKey"); },
                    "Login refused by the server: SR result 5 (SC_E_TRADEKEY)"},
        FailureCase{"ChallengeThatCannotBeChecked",
                    [](FailureLinesE2eTest& t) {
                      t.Act(R"({"do": "faults", "faults": {"wrong_challenge_hash": true}})");
                      // The trade key is the scenario's own for Trader1, which leaves the altered
                      // hash as the only reason to fail.
                      t.ConnectKeyUser("TradeKeySecret1");
                    },
                    "Login challenge failed: the challenge's hash does not match"},
        FailureCase{"KeyLoginWithoutTheSharedSettings",
                    [](FailureLinesE2eTest& t) {
                      t.WithoutPassPhrase();
                      t.ConnectKeyUser("TradeKeySecret1");
                    },
                    "Key login of UID=Trader1 cannot be built: shared settings unusable: "
                    "MSGPROXY_PASS_PHRASE is not set"},
        FailureCase{"PullRefusedWithItsCode",
                    [](FailureLinesE2eTest& t) {
                      ASSERT_NE(nullptr, t.LogInPlain());
                      // The scenario has no such Key, yet AddMsg returns 1: the refusal comes
                      // later, with the pull's answer, and needs the completed login above.
                      ASSERT_EQ(1, t.proxy_->AddMsg("ID1", "NOKEY", 0));
                    },
                    "Pull Data Refused: RC02 unknown Key, kind 1 ID=ID1 Key=NOKEY"},
        FailureCase{"HttpSocketThatCannotBeSetUp",
                    [](FailureLinesE2eTest& t) { t.ConnectWithKey("ONE-FIELD-KEY", 1); },
                    "Worker Start Fail: the HTTP socket cannot be set up"},
        FailureCase{"ConnectModeWithoutATransport",
                    [](FailureLinesE2eTest& t) { ASSERT_NE(nullptr, t.ConnectSim("ID1", 7)); },
                    "No transport for connect mode 7 (0 automatic, 1 HTTP socket, 2 HTTP pull, 3 "
                    "push socket only)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace msgproxy::test
