// The fault matrix: a full item against the simulator while the push link or the pull-data
// server misbehaves. Whatever the fault, once it is over and the server has pushed one more good
// record, the host holds every record the server holds, once and in order, with no empty slot,
// and was told of each index exactly once. A pull-data fault stays on into the catch-up until
// the module's pulls have met it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "tools/sim/faults.h"

namespace msgproxy::test {
namespace {

struct FaultCase {
  const char* name;
  const char* faults;  // the switches during the stream (JSON object)
  int records;         // pushed while they are on, in batches of `batch`
  int batch;
  bool drop;  // the server closes every connection halfway through the stream
  // Switches of the pull-data server (JSON object) set with `faults` and kept on into the
  // catch-up for `hold_s` seconds of the module's clock, so that its pulls meet them.
  const char* pull_faults = "{}";
  int hold_s = 0;
  // Signs that a pull met them before they went off: a text some module log line holds, and
  // whether a records pull of K1 reached the server meanwhile.
  const char* met_log = nullptr;
  bool met_at_server = false;
};

// Long enough for every answer that is not slowed on purpose; a trickling answer takes longer.
constexpr int32_t kPullDeadlineMs = 1500;
constexpr int kPullHoldSeconds = 4;

const FaultCase kFaultCases[] = {
    {"Garbage", R"({"garbage": true})", 40, 10, false},
    {"BadChecksums", R"({"bad_checksum": true})", 20, 5, false},
    {"OversizeFrames", R"({"oversize_frame": true})", 30, 10, false},
    {"OneByteWrites", R"({"split_writes": "byte"})", 30, 10, false},
    {"RandomCuts", R"({"split_writes": "random"})", 60, 20, false},
    {"ClosesAfterFrames", R"({"close_after_frames": 7})", 40, 5, false},
    {"ClosesRightAfterTheLogin", R"({"close_after_frames": 1})", 30, 5, true},
    {"ClosesMidFrame", R"({"close_mid_frame": 4})", 40, 5, false},
    {"Churn", R"({})", 40, 10, true},
    {"ChurnWhileConnectsAreRefused", R"({"refuse_connections": true})", 30, 10, true},
    {"ChurnWhileConnectionsCloseOnAccept", R"({"close_on_accept": true})", 30, 10, true},
    {"HeldRecords", R"({"gap": 12})", 30, 10, false},
    {"HeldRecordsAndHttp500", R"({"gap": 12})", 30, 10, false, R"({"http_status": 500})",
     kPullHoldSeconds, "Pull Data Error: ", true},
    {"HeldRecordsAndRefusedPulls", R"({"gap": 12})", 30, 10, false, R"({"pull_rc": true})",
     kPullHoldSeconds, "Pull Data Refused: RC99", true},
    {"HeldRecordsAndSlowPulls", R"({"gap": 12})", 30, 10, false, R"({"pull_data_delay_ms": 500})",
     kPullHoldSeconds, nullptr, true},
    {"HeldRecordsAndOvercountedPulls", R"({"gap": 12})", 30, 10, false,
     R"({"pull_data_overcount": 5})", kPullHoldSeconds,
     "ProcFull Error ID=ID1 Key=K1: 17 records declared from index 4, 12 carried (the block ends)",
     true},
    {"HeldRecordsAndTricklingPulls", R"({"gap": 12})", 30, 10, false,
     R"({"pull_data_trickle_ms": 40})", kPullHoldSeconds, "Pull Data Error: ", true},
    {"HeldRecordsAndPullConnectsRefused", R"({"gap": 12})", 30, 10, false,
     R"({"http_refuse_connections": true})", kPullHoldSeconds, "Pull Data Error: ", false},
    {"HeldRecordsAndChurn", R"({"gap": 8})", 30, 10, true},
    {"Flood", R"({})", 5000, 1000, false},
};

// The switches named in `on` (a JSON object), each set back to its value when all are off.
nlohmann::json Off(const char* on) {
  const nlohmann::json none = sim::FaultsToJson(sim::SimFaults{});
  const nlohmann::json named = nlohmann::json::parse(on);
  nlohmann::json off = nlohmann::json::object();
  for (const auto& [name, value] : named.items()) off[name] = none.at(name);
  return off;
}

class FaultMatrixE2eTest : public E2eFixture, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override {
    E2eFixture::SetUp();
    worker_options_.pull_timeout_ms = kPullDeadlineMs;
    proxy_->SetWorkerOptions(worker_options_);
  }
  void Faults(const nlohmann::json& faults) {
    Act(nlohmann::json{{"do", "faults"}, {"faults", faults}}.dump());
  }
  // Whether a records pull of K1 reached the server's port from event `from` on (the
  // fixture's own reads of the server's records come in-process, without a Host header).
  bool PulledSince(size_t from) {
    const std::vector<nlohmann::json> events = simulator_->recorder().Events();
    for (size_t i = from; i < events.size(); ++i) {
      const nlohmann::json& event = events[i];
      if (event["type"] != "http" || !event["headers"].contains("Host")) continue;
      const std::string target = event["target"];
      if (target.find("/v1.qelmsg?x=1&") != std::string::npos &&
          target.find("&c=K1&") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void Push(int count) {
    Act(nlohmann::json{{"do", "tick"}, {"id", "ID1"}, {"key", "K1"}, {"count", count}}.dump());
  }
  // How often each index was announced, from "record" and "records" notices of K1.
  std::map<int, int> Announced() {
    std::map<int, int> seen;
    for (const std::string& notice : sink_.Events()) {
      std::istringstream in(notice);
      std::string what, id, key;
      int first = 0, count = 1;
      in >> what >> id >> key >> first;
      if (id != "ID1" || key != "K1") continue;
      if (what == "records") {
        in >> count;
      } else if (what != "record") {
        continue;
      }
      for (int i = first; i < first + count; ++i) ++seen[i];
    }
    return seen;
  }
  bool Converged() {
    const std::vector<std::string> server = ServerRecords("ID1", "K1");
    const std::vector<std::string> host = HostRecords("ID1", "K1");
    return !server.empty() && server == host && Announced().size() == server.size();
  }
};

TEST_P(FaultMatrixE2eTest, EveryRecordIsStoredAndAnnouncedOnceWithNoEmptySlot) {
  const FaultCase& c = GetParam();
  CMsgWorker* worker = LogInPlain();
  ASSERT_NE(nullptr, worker);
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 3", kE2eWait));
  const size_t faults_from = simulator_->recorder().Count();
  Faults(nlohmann::json::parse(c.faults));
  const nlohmann::json pull_faults = nlohmann::json::parse(c.pull_faults);
  Faults(pull_faults);
  if (pull_faults.value("http_refuse_connections", false)) {
    // The port closes on the server's own thread, shortly after the switch.
    const uint16_t port = simulator_->http_port();
    ASSERT_TRUE(WaitUntil([&] { return !LoopbackClient(port).connected(); }, kE2eWait));
  }
  for (int sent = 0; sent < c.records; sent += c.batch) {
    Push(c.batch);
    if (c.drop && sent + c.batch >= c.records / 2 && sent < c.records / 2) Act(R"({"do": "drop"})");
    Tick(worker);  // the module's second goes on meanwhile: reconnects, pulls, supervision
  }
  Faults(Off(c.faults));
  // A second for the module at a time until the host holds the server's records: it
  // reconnects, logs in, subscribes again and pulls what it missed (a failed pull waits up to
  // 30 s of its clock). One good record shows a gap that no pushed record has shown yet.
  bool pushed_after = false;
  for (int second = 0; second < 90 && !(second > c.hold_s && pushed_after && Converged());
       ++second) {
    if (second == c.hold_s) {
      // The pull faults go off once a pull has met them (a cut or refused pull logs its line
      // when it ends).
      EXPECT_TRUE(WaitUntil(
          [&] {
            return (c.met_log == nullptr || log_.Contains(c.met_log)) &&
                   (!c.met_at_server || PulledSince(faults_from));
          },
          kE2eWait))
          << "no pull met " << c.pull_faults;
      if (c.hold_s > 0 && !c.met_at_server) {
        EXPECT_FALSE(PulledSince(faults_from)) << "a pull got through";
      }
      Faults(Off(c.pull_faults));
    }
    Tick(worker);
    if (!pushed_after && worker->IsReady() != 0) {
      Push(1);
      pushed_after = true;
    }
    WaitUntil([&] { return pushed_after && Converged(); }, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(pushed_after) << "the link never came back";
  const std::vector<std::string> server = ServerRecords("ID1", "K1");
  EXPECT_EQ(static_cast<size_t>(3 + c.records + 1), server.size());
  EXPECT_EQ(server, HostRecords("ID1", "K1"));
  size_t empty = 0;
  for (const std::string& record : HostRecords("ID1", "K1")) empty += record.empty() ? 1 : 0;
  EXPECT_EQ(0u, empty);
  const std::map<int, int> announced = Announced();
  EXPECT_EQ(server.size(), announced.size());
  for (const auto& [index, times] : announced) {
    EXPECT_EQ(1, times) << "index " << index;
    EXPECT_LE(index, static_cast<int>(server.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixE2eTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace msgproxy::test
