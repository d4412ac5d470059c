// Market data from end to end: the simulator pushes and serves records, the module's items keep
// them and tell the host; every test ends with the host holding what the server holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "e2e_fixture.h"
#include "tools/sim/data_frames.h"

namespace msgproxy::test {
namespace {

class DataE2eTest : public E2eFixture {
 protected:
  void SetUp() override {
    E2eFixture::SetUp();
    worker_ = LogInPlain();
    ASSERT_NE(nullptr, worker_);
  }

  // Subscribes the full Key K1 and waits until its first load (the server's three records of
  // version 3) has reached the host.
  void LoadFull() {
    ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
    ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 3", kE2eWait));
  }
  // Subscribes the instance Key I1 and waits for the server's snapshot (two records, the
  // last with the last-record mark).
  void LoadInstance() {
    ASSERT_EQ(1, proxy_->AddMsg("ID1", "I1", 1));
    ASSERT_TRUE(sink_.WaitFor("instlast ID1 I1 ", kE2eWait, /*prefix=*/true));
  }
  // `count` new records of `key`, pushed to the subscribers.
  void Push(const std::string& key, int count) {
    Act(nlohmann::json{{"do", "tick"}, {"id", "ID1"}, {"key", key}, {"count", count}}.dump());
  }
  // "record ID1 K1 <i>" for i in [first, last].
  static std::vector<std::string> RecordNotices(int first, int last) {
    std::vector<std::string> notices;
    for (int i = first; i <= last; ++i) notices.push_back("record ID1 K1 " + std::to_string(i));
    return notices;
  }
  // Every notice of the host but the connection statuses, in the order they came.
  std::vector<std::string> ItemNotices() {
    std::vector<std::string> notices = sink_.Events();
    std::erase_if(notices, [](const std::string& n) { return n.rfind("status ID1  ", 0) == 0; });
    return notices;
  }
  // Waits until `count` notices start with `prefix`.
  bool WaitNotices(const std::string& prefix, size_t count,
                   std::chrono::milliseconds limit = kE2eWait) {
    return WaitUntil([&] { return sink_.CountPrefix(prefix) == count; }, limit);
  }
  // The host's records of `key` equal the server's, which holds `count`.
  void ExpectSameRecords(const std::string& key, size_t count) {
    std::vector<std::string> server = ServerRecords("ID1", key);
    EXPECT_EQ(count, server.size());
    EXPECT_EQ(server, HostRecords("ID1", key));
  }

  CMsgWorker* worker_ = nullptr;
};

// ---- full items ----

TEST_F(DataE2eTest, FirstSubscriptionAsksForTheWindowAndTheRecordsThenPushedRecordsArrive) {
  LoadFull();
  EXPECT_TRUE(WaitText("C4{+ID1|K1}"));
  EXPECT_EQ((std::vector<std::string>{"/v1.qelmsg?x=3&a=ID1",
                                      "/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=0&e=0&f=0"}),
            HttpTargets());
  EXPECT_EQ((std::vector<std::string>{"version ID1 K1 3", "records ID1 K1 1 3"}), ItemNotices());
  MsgItemHeader header;
  std::memset(&header, 0, sizeof(header));
  proxy_->GetMsg("ID1", "K1")->GetHeader(&header);
  EXPECT_EQ(kE2eDate, header.date);
  EXPECT_EQ(kE2eVersion, header.version);
  EXPECT_EQ(930, header.window_start);
  EXPECT_EQ(1500, header.window_end);
  ExpectSameRecords("K1", 3);

  Push("K1", 3);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 6", kE2eWait));
  EXPECT_EQ(RecordNotices(4, 6), Notices("record "));
  ExpectSameRecords("K1", 6);
  EXPECT_TRUE(log_.Contains("CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=6 sData="));
}

TEST_F(DataE2eTest, GapInThePushedIndexesIsPulledAndFilledWithoutLossOrDuplicate) {
  LoadFull();
  Act(R"({"do": "faults", "faults": {"gap": 2}})");
  Push("K1", 5);  // 4 and 5 are held back; 6, 7 and 8 follow at once, each seeing the gap
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 4 2", kE2eWait));
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 8", kE2eWait));
  const std::vector<std::string> targets = HttpTargets();
  ASSERT_GE(targets.size(), 3u);  // the window, the first load, then the gap (perhaps again)
  for (size_t i = 2; i < targets.size(); ++i) {
    EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=3&e=4&f=2", targets[i]);
  }
  Push("K1", 2);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 10", kE2eWait));
  // Every index reached the host exactly once: 1-3 and 4-5 as blocks, the others one by one.
  EXPECT_EQ((std::vector<std::string>{"records ID1 K1 1 3", "records ID1 K1 4 2"}),
            Notices("records "));
  std::vector<std::string> singles = Notices("record ");
  std::sort(singles.begin(), singles.end());
  EXPECT_EQ((std::vector<std::string>{"record ID1 K1 10", "record ID1 K1 6", "record ID1 K1 7",
                                      "record ID1 K1 8", "record ID1 K1 9"}),
            singles);
  EXPECT_EQ(10, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  ExpectSameRecords("K1", 10);
}

TEST_F(DataE2eTest, NewVersionReloadsFromIndexOneWithTheVersionNoticeFirst) {
  LoadFull();
  const std::vector<std::string> before = HostRecords("ID1", "K1");
  sink_.Clear();
  Act(R"({"do": "new_version", "id": "ID1"})");  // nothing sent: the next record carries it
  Push("K1", 1);
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 4", kE2eWait));
  // The pushed record first, then the reload of the whole series under the new version.
  EXPECT_EQ((std::vector<std::string>{"record ID1 K1 4", "version ID1 K1 4", "records ID1 K1 1 4"}),
            sink_.Events());
  EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=3&e=4&f=0", HttpTargets().back());
  EXPECT_EQ(4, proxy_->GetMsg("ID1", "K1")->GetVersion());
  ExpectSameRecords("K1", 4);
  EXPECT_NE(before[0], HostRecords("ID1", "K1")[0]);  // the old records were replaced
}

TEST_F(DataE2eTest, NewVersionOfFewerRecordsFoundAtAReloginReplacesTheWholeSeries) {
  LoadFull();
  Push("K1", 3);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 6", kE2eWait));
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Act(R"({"do": "new_version", "id": "ID1", "records": 2})");  // the server starts over
  sink_.Clear();
  Tick(worker_);
  ASSERT_TRUE(sink_.WaitFor("version ID1 K1 4", kE2eWait));
  EXPECT_TRUE(WaitUntil([&] { return ItemNotices().size() >= 2; }, kE2eWait));
  EXPECT_EQ((std::vector<std::string>{"version ID1 K1 4", "records ID1 K1 1 2"}), ItemNotices());
  EXPECT_EQ(2, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  ExpectSameRecords("K1", 2);  // nothing of the old version is left behind
  Push("K1", 1);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 3", kE2eWait));
  ExpectSameRecords("K1", 3);
}

TEST_F(DataE2eTest, NewDateRestartsTheSeries) {
  LoadFull();
  Push("K1", 2);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 5", kE2eWait));
  sink_.Clear();
  Act(R"({"do": "new_date", "id": "ID1"})");  // "01": the next day
  ASSERT_TRUE(sink_.WaitFor("newdate ID1 K1 20251223", kE2eWait));
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  Push("K1", 2);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 2", kE2eWait));
  EXPECT_EQ(
      (std::vector<std::string>{"newdate ID1 K1 20251223", "record ID1 K1 1", "record ID1 K1 2"}),
      sink_.Events());
  MsgItemHeader header;
  proxy_->GetMsg("ID1", "K1")->GetHeader(&header);
  EXPECT_EQ(20251223, header.date);
  ExpectSameRecords("K1", 2);
}

TEST_F(DataE2eTest, ClearDropsTheRecordsOfEveryItemWithStatus300) {
  LoadFull();
  LoadInstance();
  Act(R"({"do": "clear", "id": "ID1", "kind": 3})");
  ASSERT_TRUE(sink_.WaitFor("status ID1 K1 300 3", kE2eWait));
  ASSERT_TRUE(sink_.WaitFor("status ID1 I1 300 3", kE2eWait));
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "I1")->GetRecordCount());
  Push("K1", 1);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 1", kE2eWait));
  ExpectSameRecords("K1", 1);
}

// ---- instance items and dynamic messages ----

TEST_F(DataE2eTest, InstanceItemDropsRepeatedRecordsAndReportsTheLastMark) {
  LoadInstance();
  EXPECT_TRUE(WaitText("C4{+ID1|I1}"));
  std::vector<std::string> server = ServerRecords("ID1", "I1");
  ASSERT_EQ(2u, server.size());
  EXPECT_EQ((std::vector<std::string>{"version ID1 I1 3", "inst ID1 I1 " + server[0],
                                      "instlast ID1 I1 " + server[1]}),
            ItemNotices());
  Push("I1", 1);
  ASSERT_TRUE(WaitNotices("inst ID1 I1 ", 2));
  // Subscribed again, the item gets the server's snapshot once more: three records it holds.
  proxy_->RemoveMsg("ID1", "I1");
  ASSERT_TRUE(WaitText("C4{-ID1|I1}"));
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "I1", 1));
  ASSERT_TRUE(WaitUntil([&] { return Texts("C4{+ID1|I1}").size() == 2; }, kE2eWait));
  Push("I1", 1);  // a new record after the snapshot: once it is in, the snapshot was handled
  server = ServerRecords("ID1", "I1");
  ASSERT_EQ(4u, server.size());
  ASSERT_TRUE(sink_.WaitFor("inst ID1 I1 " + server[3], kE2eWait));
  EXPECT_EQ((std::vector<std::string>{"inst ID1 I1 " + server[0], "inst ID1 I1 " + server[2],
                                      "inst ID1 I1 " + server[3]}),
            Notices("inst ID1"));
  EXPECT_EQ((std::vector<std::string>{"instlast ID1 I1 " + server[1]}), Notices("instlast"));
  EXPECT_EQ(server, HostRecords("ID1", "I1"));
}

TEST_F(DataE2eTest, DynamicMessageReachesTheHostOnce) {
  LoadInstance();
  Act(R"({"do": "dynamic", "id": "ID1", "key": "I1", "text": "hello"})");
  Act(R"({"do": "dynamic", "id": "ID1", "key": "I1", "text": "hello"})");
  ASSERT_TRUE(
      WaitUntil([&] { return log_.Count("Same Dynamic Frame! DynamicData=[") == 1; }, kE2eWait));
  const std::string frame = sim::DynamicText("ID1", "I1", "20251222 hello").substr(2);
  EXPECT_EQ((std::vector<std::string>{"dynamic ID1 I1 " + frame}), Notices("dynamic"));
  EXPECT_TRUE(log_.Contains("DynamicData=[3=ID1;4=I1;2=20251222 hello^]"));
  EXPECT_TRUE(Notices("newdate").empty());  // the message's date is the item's
  EXPECT_EQ(2, proxy_->GetMsg("ID1", "I1")->GetRecordCount());
}

// ---- snapshots ----

struct Snapshot {
  int32_t result = 1;
  char mark = 0;
  int32_t date = 0;
  int32_t width = 0;
  int32_t slots = 0;
  std::vector<std::string> records;
};

int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

TEST_F(DataE2eTest, SnapshotHoldsWhatTheHostLacksOrAllAfterADateChange) {
  LoadFull();
  Push("K1", 2);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 5", kE2eWait));
  auto query = [&](int32_t date, int32_t known) {
    uint8_t* block = nullptr;
    int32_t length = 0;
    Snapshot s;
    s.result = proxy_->ExecQuery("ID1", "K1", date, kE2eVersion, known, &block, &length);
    if (s.result != 0 || block == nullptr) return s;
    s.date = Le32(block + 12);
    s.mark = static_cast<char>(block[28]);
    s.width = Le32(block + 29);
    s.slots = Le32(block + 33);
    const int32_t n = Le32(block + 37);
    EXPECT_EQ(kMsgSnapshotHeaderSize + s.width * n, length);
    for (int32_t i = 0; i < n; ++i) {
      const char* record =
          reinterpret_cast<const char*>(block) + kMsgSnapshotHeaderSize + i * s.width;
      s.records.emplace_back(record, strnlen(record, static_cast<size_t>(s.width)));
    }
    delete[] block;
    return s;
  };
  std::vector<std::string> server = ServerRecords("ID1", "K1");
  ASSERT_EQ(5u, server.size());
  Snapshot rest = query(kE2eDate, 2);  // the host has two records of this series
  ASSERT_EQ(0, rest.result);
  EXPECT_EQ('0', rest.mark);
  EXPECT_EQ(5, rest.slots);
  EXPECT_EQ(24, rest.width);
  EXPECT_EQ(std::vector<std::string>(server.begin() + 2, server.end()), rest.records);

  Act(R"({"do": "new_date", "id": "ID1"})");
  ASSERT_TRUE(sink_.WaitFor("newdate ID1 K1 20251223", kE2eWait));
  Push("K1", 3);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 3", kE2eWait));
  Snapshot all = query(kE2eDate, 5);  // the host's series is of the day before
  ASSERT_EQ(0, all.result);
  EXPECT_EQ('1', all.mark);
  EXPECT_EQ(20251223, all.date);
  EXPECT_EQ(ServerRecords("ID1", "K1"), all.records);
  EXPECT_EQ(3u, all.records.size());
}

// ---- subscriptions across logins and disconnects ----

TEST_F(DataE2eTest, AfterAReloginEveryItemResubscribes) {
  LoadFull();
  LoadInstance();
  const size_t dropped_at = simulator_->recorder().Count();
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Push("K1", 2);  // while nobody listens
  sink_.Clear();
  Tick(worker_);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  ASSERT_TRUE(WaitText("C4{+ID1|K1}", dropped_at));
  ASSERT_TRUE(WaitText("C4{+ID1|I1}", dropped_at));
  EXPECT_EQ(1u, Texts("C4{+ID1|K1}", dropped_at).size());
  EXPECT_EQ(1u, Texts("C4{+ID1|I1}", dropped_at).size());
  // The full item asks for what it lacks and gets the two records it missed, one notice each;
  // the instance item starts again from the server's snapshot.
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 5", kE2eWait));
  EXPECT_EQ((std::vector<std::string>{"/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=3&e=4&f=0"}),
            HttpTargets(dropped_at));
  EXPECT_EQ(RecordNotices(4, 5), Notices("record "));
  ExpectSameRecords("K1", 5);
  ASSERT_TRUE(sink_.WaitFor("instlast ID1 I1 ", kE2eWait, /*prefix=*/true));
  EXPECT_EQ(ServerRecords("ID1", "I1"), HostRecords("ID1", "I1"));
}

TEST_F(DataE2eTest, ARecordMadeWhileACatchUpPullIsOutComesWithTheNextReloginsPull) {
  LoadFull();
  // The first relogin's catch-up pull is answered late: the server makes its answer (nothing
  // new) at once and sends it 1.5 s later.
  Act(R"({"do": "faults", "faults": {"pull_data_delay_ms": 1500}})");
  const size_t first_drop = simulator_->recorder().Count();
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  sink_.Clear();
  Tick(worker_);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  ASSERT_TRUE(WaitEvent("http", first_drop));
  // While it is out the link goes again and record 4 is made for nobody. The second relogin's
  // catch-up pull cannot be the one still out, whose answer predates record 4.
  Act(R"({"do": "faults", "faults": {"pull_data_delay_ms": 0}})");
  sink_.Clear();
  Act(R"({"do": "drop"})");
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0", kE2eWait));
  Push("K1", 1);
  Tick(worker_);
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 1", kE2eWait));
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 4", kE2eWait));
  ExpectSameRecords("K1", 4);
  EXPECT_EQ(1u, sink_.CountPrefix("record ID1 K1 4"));
}

TEST_F(DataE2eTest, ARecordNoPushShowedArrivesWithTheSecondCatchUpPull) {
  LoadFull();
  // The server makes record 4 but pushes it to nobody, as a server does that made it between
  // answering the catch-up pull and taking the subscription; no later record shows the gap.
  Act(R"({"do": "faults", "faults": {"gap": 1}})");
  Push("K1", 1);
  const size_t from = simulator_->recorder().Count();
  for (int second = 0; second < CMsgWorker::kSecondCatchUpSeconds; ++second) Tick(worker_);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 4", kE2eWait));
  ExpectSameRecords("K1", 4);
  std::vector<std::string> pulls = HttpTargets(from);
  std::erase_if(pulls, [](const std::string& t) { return t.find("b=20251222") == t.npos; });
  EXPECT_EQ((std::vector<std::string>{"/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=3&e=4&f=0"}), pulls);
  EXPECT_EQ(1u, sink_.CountPrefix("record ID1 K1 4"));
}

TEST_F(DataE2eTest, ReaddedFullItemComesBackFromTheDeadListWithoutANewSubscription) {
  LoadFull();
  ASSERT_TRUE(WaitText("C4{+ID1|K1}"));
  proxy_->RemoveMsg("ID1", "K1");
  EXPECT_TRUE(log_.Contains("Add to DeadList Cnt=1 Pos="));
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  EXPECT_EQ(1u, log_.Count("Remove from DeadList Cnt=0 Pos="));
  EXPECT_TRUE(log_.Contains(" ID=ID1 Key=K1"));
  ASSERT_TRUE(RoundTrip());
  EXPECT_EQ((std::vector<std::string>{"C4{+ID1|K1}"}), Texts("C4{"));
  EXPECT_EQ(2u, HttpTargets().size());  // no second load either
  Push("K1", 1);                        // it stayed subscribed at the server all along
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 4", kE2eWait));
  ExpectSameRecords("K1", 4);
}

TEST_F(DataE2eTest, DeadListBeyond1000PurgesExactlyTheOldestWhichIsUnsubscribed) {
  char key[16];
  for (int i = 0; i <= 1000; ++i) {
    std::snprintf(key, sizeof(key), "P%04d", i);
    ASSERT_EQ(1, proxy_->AddMsg("ID1", key, 0));
    proxy_->RemoveMsg("ID1", key);
  }
  EXPECT_EQ(1u, log_.Count("Add to DeadList Cnt=1001 Pos="));
  EXPECT_EQ(1u, log_.Count("Purge DeadList "));
  EXPECT_EQ(1u, log_.Count("Purge DeadList Cnt=1000 Pos="));
  EXPECT_TRUE(log_.Contains(" ID=ID1 Key=P0000"));
  EXPECT_EQ(1000u, proxy_->DeadListSize());
  ASSERT_TRUE(WaitText("C4{-ID1|P0000}"));
  ASSERT_TRUE(RoundTrip());
  EXPECT_EQ((std::vector<std::string>{"C4{-ID1|P0000}"}), Texts("C4{-"));
  EXPECT_EQ(1001u, Texts("C4{+").size());
  EXPECT_NE(nullptr, proxy_->GetMsg("ID1", "P0000"));  // the item itself stays
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "P0000", 0));     // and is subscribed again at the server
  EXPECT_TRUE(WaitUntil([&] { return Texts("C4{+ID1|P0000}").size() == 2; }, kE2eWait));
  EXPECT_EQ(1000u, proxy_->DeadListSize());
}

TEST_F(DataE2eTest, ItemOfADisconnectedIdKeepsItsRecordsAndIsBoundAndResubscribedLater) {
  LoadFull();
  proxy_->MsgDisconnect("ID1");
  ASSERT_TRUE(WaitText("C3{" + std::string(kTestAccessKey) + "}"));
  EXPECT_EQ(nullptr, proxy_->FindWorkerForTest("ID1"));
  ExpectSameRecords("K1", 3);
  Push("K1", 2);  // while the ID is disconnected
  sink_.Clear();
  const size_t reconnected_at = simulator_->recorder().Count();
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  ASSERT_NE(nullptr, worker);
  worker->OnTimer();
  ASSERT_TRUE(sink_.WaitFor("status ID1  100 0", kE2eWait));
  ASSERT_TRUE(WaitText("C4{+ID1|K1}", reconnected_at));
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 5", kE2eWait));
  EXPECT_EQ(RecordNotices(4, 5), Notices("record "));
  ExpectSameRecords("K1", 5);
  proxy_->RemoveMsg("ID1", "K1");  // still one host subscription: onto the dead list
  EXPECT_EQ(1u, proxy_->DeadListSize());
}

// ---- order ----

TEST_F(DataE2eTest, RecordsAndNoticesReachTheHostInServerOrderUnderAFastStream) {
  LoadFull();
  LoadInstance();
  Act(R"({"do": "faults", "faults": {"split_writes": "random"}})");
  sink_.Clear();
  Push("K1", 400);
  Push("I1", 50);
  Act(R"({"do": "dynamic", "id": "ID1", "key": "I1", "text": "burst"})");
  Act(R"({"do": "clear", "id": "ID1", "kind": 1})");
  Push("K1", 300);
  Push("I1", 20);
  ASSERT_TRUE(sink_.WaitCount("record ID1 K1 300", 2, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitNotices("inst ID1 I1 ", 70, std::chrono::seconds(20)));
  // The server's order: K1 4-403, 50 instance records, the dynamic message, the clear of both
  // items, K1 1-300, 20 instance records.
  std::vector<std::string> expected = RecordNotices(4, 403);
  std::vector<std::string> instance = ServerRecords("ID1", "I1");
  ASSERT_EQ(20u, instance.size());  // held since the clear
  std::vector<std::string> events = sink_.Events();
  ASSERT_EQ(400u + 50u + 1u + 2u + 300u + 20u, events.size());
  EXPECT_EQ(expected, std::vector<std::string>(events.begin(), events.begin() + 400));
  for (size_t i = 400; i < 450; ++i) EXPECT_EQ(0u, events[i].rfind("inst ID1 I1 ", 0)) << i;
  EXPECT_EQ(0u, events[450].rfind("dynamic ID1 I1 ", 0));
  EXPECT_EQ((std::vector<std::string>{"status ID1 I1 300 1", "status ID1 K1 300 1"}),
            (std::vector<std::string>{std::min(events[451], events[452]),
                                      std::max(events[451], events[452])}));
  EXPECT_EQ(RecordNotices(1, 300),
            std::vector<std::string>(events.begin() + 453, events.begin() + 753));
  std::vector<std::string> last_instances;
  for (const std::string& record : instance) last_instances.push_back("inst ID1 I1 " + record);
  EXPECT_EQ(last_instances, std::vector<std::string>(events.begin() + 753, events.end()));
  ExpectSameRecords("K1", 300);
  EXPECT_EQ(instance, HostRecords("ID1", "I1"));
}

}  // namespace
}  // namespace msgproxy::test
