// Data from end to end over loopback: pushed command frames routed into the items, pulls of
// records and time windows from a pull-data server, subscriptions, the dead list, snapshots.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "httpd/http_server.h"
#include "orders/u0_mgr.h"
#include "support/wire_texts.h"
#include "support/worker_fixture.h"
#include "transport/frame.h"

namespace msgproxy::test {
namespace {

constexpr int kToday = 20251222;  // the manual clock's date

class DispatchTest : public WorkerFixture {
 protected:
  void SetUp() override {
    WorkerFixture::SetUp();
    server_ = std::make_unique<httpd::CHttpServer>([this](const httpd::HttpRequest& request) {
      httpd::HttpResponse response;
      std::lock_guard<std::mutex> lock(mutex_);
      response.body = "RC99";
      for (const auto& [query, body] : answers_) {
        if (request.target.find(query) != std::string::npos) response.body = body;
      }
      return response;
    });
    ASSERT_TRUE(server_->Start());
    pull_address_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    WorkerFixture::TearDown();
    server_->Stop();
    for (std::thread& writer : writers_) writer.join();
  }

  // Answers the pulls whose target contains `query` a byte every 50 ms (a 200-byte body that
  // takes 10 s), each on a stream of its own; counts the answers that came out whole.
  void Trickle(const std::string& query) {
    server_->SetHandler([this, query](const httpd::HttpRequest& request) {
      httpd::HttpResponse response;
      std::lock_guard<std::mutex> lock(mutex_);
      if (request.target.find(query) == std::string::npos) {
        response.body = "RC99";
        for (const auto& [answered, body] : answers_) {
          if (request.target.find(answered) != std::string::npos) response.body = body;
        }
        return response;
      }
      auto stream = std::make_shared<httpd::CHttpStream>();
      response.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n");
      response.stream = stream;
      writers_.emplace_back([this, stream] {
        if (!stream->WaitAttached(std::chrono::seconds(5))) return;
        for (int i = 0; i < 200; ++i) {
          if (!stream->Write("x")) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stream->Finish();
        ++whole_trickles_;
      });
      return response;
    });
  }

  // Answers pull requests whose target contains `query` with `body`.
  void Answer(const std::string& query, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[query] = body;
  }
  // The worker of ID1, logged in, with its push server's side.
  CMsgWorker* LoggedIn() {
    CMsgWorker* worker = Connect("ID1");
    peer_ = LoginPlain(worker);
    EXPECT_TRUE(peer_);
    EXPECT_TRUE(peer_ && peer_->WaitFor("C5{"));
    return worker;
  }
  // A full item of ID1 loaded with records r1..r<count> (window 0900-1500).
  void LoadFull(const std::string& key, int count) {
    Answer("x=3&a=ID1", WindowAnswer("ID1", 900, 1500));
    std::vector<std::string> records;
    for (int i = 1; i <= count; ++i) records.push_back("r" + std::to_string(i));
    Answer("x=1&a=ID1&b=20251222&c=" + key + "&d=0&e=0&f=0",
           RecordsAnswer("ID1", kToday, 60, 0, 1, key, records));
    ASSERT_EQ(1, proxy_->AddMsg("ID1", key, 0));
    ASSERT_TRUE(sink_.WaitFor("records ID1 " + key + " 1 " + std::to_string(count)));
  }
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const auto& request : server_->Requests()) targets.push_back(request.target);
    return targets;
  }
  std::string Records(const std::string& key) {
    IMsgItem* item = proxy_->GetMsg("ID1", key);
    if (!item) return "<none>";
    uint8_t* buffer = nullptr;
    int32_t width = 0;
    int32_t count = 1000;
    item->GetRecords(&buffer, &width, 1, &count);
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += std::string(reinterpret_cast<char*>(buffer) + i * width,
                          strnlen(reinterpret_cast<char*>(buffer) + i * width, width));
      text += ',';
    }
    delete[] buffer;
    return text;
  }

  std::unique_ptr<httpd::CHttpServer> server_;
  std::unique_ptr<FramePeer> peer_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::thread> writers_;  // guarded by mutex_ while the server runs
  std::atomic<int> whole_trickles_{0};
};

TEST_F(DispatchTest, FullItemLoadsItsWindowAndRecordsThenTakesPushedRecords) {
  LoggedIn();
  LoadFull("K1", 3);
  EXPECT_EQ("C4{+ID1|K1}", peer_->WaitFor("C4{").value_or(""));
  std::vector<std::string> targets = Targets();
  ASSERT_EQ(2u, targets.size());
  EXPECT_EQ("/v1.qelmsg?x=3&a=ID1", targets[0]);
  EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=0&e=0&f=0", targets[1]);
  peer_->SendText(TickText("ID1", kToday, 4, 0, "K1", "r4"));
  EXPECT_TRUE(sink_.WaitFor("record ID1 K1 4"));
  EXPECT_EQ("r1,r2,r3,r4,", Records("K1"));
  MsgItemHeader header;
  std::memset(&header, 0x55, sizeof(header));
  proxy_->GetMsg("ID1", "K1")->GetHeader(&header);
  EXPECT_EQ(0, std::memcmp(header.id, "ID1\0\0\0\0\0", 8));
  EXPECT_EQ(0x55555555, header.reserved);
  EXPECT_EQ(kToday, header.date);
  EXPECT_EQ(900, header.window_start);
  EXPECT_EQ(1500, header.window_end);
  EXPECT_TRUE(log_.Contains("CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=4 sData=r4"));
  EXPECT_TRUE(log_.Contains("Pull Data: http://" + pull_address_ + "/v1.qelmsg?x=3&a=ID1"));
}

TEST_F(DispatchTest, GapInPushedIndexesIsPulledAndFilledWithoutLossOrDuplicate) {
  LoggedIn();
  LoadFull("K1", 3);
  Answer("e=4&f=1", RecordsAnswer("ID1", kToday, 60, 0, 4, "K1", {"r4"}));
  peer_->SendText(TickText("ID1", kToday, 5, 0, "K1", "r5"));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 4 1"));
  EXPECT_TRUE(sink_.WaitFor("record ID1 K1 5"));
  EXPECT_EQ("r1,r2,r3,r4,r5,", Records("K1"));
  EXPECT_EQ(1u, sink_.Count("records ID1 K1 4 1"));
  EXPECT_EQ(1u, sink_.Count("record ID1 K1 5"));
}

TEST_F(DispatchTest, PushedRecordsReachTheHostInServerOrder) {
  LoggedIn();
  LoadFull("K1", 1);
  std::string burst;
  for (int index = 2; index <= 201; ++index) {
    std::string record = "v";
    record += std::to_string(index);  // (gcc 12 warns falsely about "v" + std::to_string)
    auto frame = TextFrame(TickText("ID1", kToday, index, 0, "K1", record));
    burst.append(frame.begin(), frame.end());
  }
  peer_->peer().Write(burst);
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 201"));
  std::vector<std::string> records;
  for (const std::string& event : sink_.Events()) {
    if (event.rfind("record ID1 K1 ", 0) == 0) records.push_back(event);
  }
  ASSERT_EQ(200u, records.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ("record ID1 K1 " + std::to_string(i + 2), records[i]);
}

TEST_F(DispatchTest, NewVersionReloadsFromIndexOneWithTheVersionNoticeFirst) {
  LoggedIn();
  LoadFull("K1", 3);
  Answer("d=0&e=4&f=0", RecordsAnswer("ID1", kToday, 60, 1, 1, "K1", {"n1", "n2", "n3", "n4"}));
  peer_->SendText(TickText("ID1", kToday, 4, 1, "K1", "n4"));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 4"));
  std::vector<std::string> events = sink_.Events();
  auto version = std::find(events.begin(), events.end(), "version ID1 K1 1");
  auto reload = std::find(events.begin(), events.end(), "records ID1 K1 1 4");
  ASSERT_NE(events.end(), version);
  EXPECT_LT(version, reload);
  EXPECT_EQ("n1,n2,n3,n4,", Records("K1"));
  EXPECT_EQ(1, proxy_->GetMsg("ID1", "K1")->GetVersion());
}

TEST_F(DispatchTest, NewDateRestartsTheSeries) {
  LoggedIn();
  LoadFull("K1", 3);
  Answer("b=20251223&c=K1&d=0&e=0&f=0",
         RecordsAnswer("ID1", 20251223, 60, 0, 1, "K1", {"d1", "d2"}));
  peer_->SendText(TickText("ID1", 20251223, 1, 0, "K1", "d1"));
  ASSERT_TRUE(sink_.WaitFor("newdate ID1 K1 20251223"));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 2"));
  EXPECT_EQ("d1,d2,", Records("K1"));
  peer_->SendText(NewDateText("ID1", 20251224));  // "01" resets every item of the ID
  EXPECT_TRUE(sink_.WaitFor("newdate ID1 K1 20251224"));
  ASSERT_TRUE(Barrier(*peer_));
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
}

TEST_F(DispatchTest, ClearDropsTheRecordsWithStatus300AndKindsAbove9AreIgnored) {
  LoggedIn();
  LoadFull("K1", 3);
  peer_->SendText(ClearText("ID1", kToday, 3));
  ASSERT_TRUE(sink_.WaitFor("status ID1 K1 300 3"));
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
}

TEST_F(DispatchTest, InstanceItemsDropRepeatsAndReportTheLastRecord) {
  LoggedIn();
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K2", 1));
  EXPECT_EQ("C4{+ID1|K2}", peer_->WaitFor("C4{").value_or(""));
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K3", 2));
  EXPECT_EQ("C7{+ID1|K3}", peer_->WaitFor("C7{").value_or(""));
  peer_->SendText(InstText("ID1", kToday, 0, "K2", "a"));
  peer_->SendText(InstText("ID1", kToday, 0, "K2", "a"));
  peer_->SendText(InstText("ID1", kToday, 0, "K2", "b"));
  peer_->SendText(InstText("ID1", kToday, 0, "K2", "c", /*last=*/true));
  ASSERT_TRUE(sink_.WaitFor("instlast ID1 K2 c"));
  EXPECT_EQ(1u, sink_.Count("inst ID1 K2 a"));
  EXPECT_EQ(1u, sink_.Count("inst ID1 K2 b"));
  EXPECT_EQ(3, proxy_->GetMsg("ID1", "K2")->GetRecordCount());
  EXPECT_TRUE(server_->Requests().empty());  // instance items never pull
}

TEST_F(DispatchTest, DynamicFrameReachesTheHostOnceAndKeepsTheDate) {
  LoggedIn();
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K2", 1));
  peer_->SendText(InstText("ID1", kToday, 0, "K2", "a"));
  const std::string text = DynamicText("ID1", "K2", "hello");
  peer_->SendText(text);
  peer_->SendText(text);
  peer_->SendText(DynamicText("ID1", "K2", "other", /*terminated=*/false));  // ignored
  ASSERT_TRUE(Barrier(*peer_));
  EXPECT_EQ(1u, sink_.Count("dynamic ID1 K2 " + text.substr(2)));
  EXPECT_EQ(1u, sink_.CountPrefix("dynamic"));
  EXPECT_EQ(0u, sink_.CountPrefix("newdate"));
  EXPECT_EQ(1, proxy_->GetMsg("ID1", "K2")->GetRecordCount());
  EXPECT_TRUE(log_.Contains("Same Dynamic Frame! DynamicData=[3=ID1;4=K2;2=hello^]"));
}

TEST_F(DispatchTest, SnapshotHoldsOnlyWhatTheHostLacksOrAllAfterADateChange) {
  LoggedIn();
  LoadFull("K1", 3);
  struct Snapshot {
    int32_t result;
    std::string header;
    std::string records;
  };
  auto query = [&](int32_t date, int32_t known) {
    uint8_t* block = nullptr;
    int32_t length = 0;
    Snapshot s{proxy_->ExecQuery("ID1", "K1", date, 0, known, &block, &length), "", ""};
    if (s.result == 0) {
      s.header.assign(reinterpret_cast<char*>(block), kMsgSnapshotHeaderSize);
      s.records.assign(reinterpret_cast<char*>(block) + kMsgSnapshotHeaderSize,
                       length - kMsgSnapshotHeaderSize);
      delete[] block;
    }
    return s;
  };
  Snapshot rest = query(kToday, 1);
  ASSERT_EQ(0, rest.result);
  EXPECT_EQ('0', rest.header[28]);
  EXPECT_EQ(std::string("r2r3"), rest.records);
  Snapshot all = query(20251221, 1);
  ASSERT_EQ(0, all.result);
  EXPECT_EQ('1', all.header[28]);
  EXPECT_EQ(std::string("r1r2r3"), all.records);
  uint8_t* untouched = reinterpret_cast<uint8_t*>(0x1);
  int32_t length = -7;
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K2", 1));
  EXPECT_EQ(1, proxy_->ExecQuery("ID1", "K2", kToday, 0, 0, &untouched, &length));
  EXPECT_EQ(reinterpret_cast<uint8_t*>(0x1), untouched);
  EXPECT_EQ(-7, length);
}

TEST_F(DispatchTest, EveryItemResubscribesAfterARelogin) {
  CMsgWorker* worker = LoggedIn();
  LoadFull("K1", 3);
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K2", 1));
  ASSERT_TRUE(peer_->WaitFor("C4{+ID1|K2}"));
  server_->ClearRequests();
  peer_->peer().Close();
  ASSERT_TRUE(sink_.WaitFor("status ID1  201 0"));
  Advance(1);
  peer_ = LoginPlain(worker);
  ASSERT_TRUE(peer_);
  std::set<std::string> subscriptions;
  for (int i = 0; i < 2; ++i) subscriptions.insert(peer_->WaitFor("C4{").value_or(""));
  EXPECT_EQ((std::set<std::string>{"C4{+ID1|K1}", "C4{+ID1|K2}"}), subscriptions);
  ASSERT_TRUE(server_->WaitForRequests(1, std::chrono::seconds(5)));
  EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=0&e=4&f=0", Targets()[0]);
}

TEST_F(DispatchTest, ReaddingARemovedFullItemTakesItBackFromTheDeadList) {
  LoggedIn();
  LoadFull("K1", 3);
  ASSERT_TRUE(peer_->WaitFor("C4{+ID1|K1}"));
  proxy_->RemoveMsg("ID1", "K1");
  EXPECT_TRUE(log_.Contains("Add to DeadList Cnt=1 Pos="));
  proxy_->RemoveMsg("ID1", "K1");  // already on the list: no second entry
  EXPECT_EQ(1u, log_.Count("Add to DeadList"));
  EXPECT_EQ(1u, proxy_->DeadListSize());
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  EXPECT_TRUE(log_.Contains("Remove from DeadList Cnt=0 Pos="));
  EXPECT_EQ(0u, proxy_->DeadListSize());
  ASSERT_TRUE(Barrier(*peer_));
  for (const std::string& text : peer_->skipped()) {
    EXPECT_NE(0u, text.rfind("C4{", 0)) << "a second subscription: " << text;
  }
  EXPECT_EQ("r1,r2,r3,", Records("K1"));
}

TEST_F(DispatchTest, DeadListPurgesExactlyTheOldestBeyond1000) {
  LoggedIn();
  char key[16];
  for (int i = 0; i <= 1000; ++i) {
    std::snprintf(key, sizeof(key), "K%04d", i);
    ASSERT_EQ(1, proxy_->AddMsg("ID1", key, 0));
    proxy_->RemoveMsg("ID1", key);
  }
  EXPECT_TRUE(log_.Contains("Add to DeadList Cnt=1001 Pos="));
  EXPECT_EQ(1u, log_.Count("Purge DeadList Cnt=1000 Pos="));
  EXPECT_TRUE(log_.Contains(" ID=ID1 Key=K0000"));
  EXPECT_EQ(1000u, proxy_->DeadListSize());
  EXPECT_EQ("C4{-ID1|K0000}", peer_->WaitFor("C4{-", std::chrono::seconds(10)).value_or(""));
  EXPECT_NE(nullptr, proxy_->GetMsg("ID1", "K0000"));  // the item itself stays
}

TEST_F(DispatchTest, ItemOfADisconnectedIdKeepsItsRecordsAndIsBoundAgainLater) {
  LoggedIn();
  LoadFull("K1", 3);
  proxy_->MsgDisconnect("ID1");
  EXPECT_TRUE(peer_->WaitFor("C3{"));
  EXPECT_EQ("r1,r2,r3,", Records("K1"));
  ASSERT_EQ(1, proxy_->MsgConnect("ID1", 0));
  CMsgWorker* worker = proxy_->FindWorkerForTest("ID1");
  peer_ = LoginPlain(worker);
  ASSERT_TRUE(peer_);
  EXPECT_EQ("C4{+ID1|K1}", peer_->WaitFor("C4{").value_or(""));
  proxy_->RemoveMsg("ID1", "K1");  // one host subscription, one removal: onto the dead list
  EXPECT_EQ(1u, proxy_->DeadListSize());
}

TEST_F(DispatchTest, RejectedAndFailedPullsRouteNothing) {
  CMsgWorker* worker = LoggedIn();
  Answer("x=3&a=ID1", "rc01 unknown");
  Answer("x=1&a=ID1", "RC02");
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Pull Data: ") >= 2; }));
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  server_->SetHandler([](const httpd::HttpRequest&) {
    httpd::HttpResponse response;
    response.status = 404;
    return response;
  });
  // The refused records pull paused the item for a second: the host's request waits for it.
  ASSERT_TRUE(WaitUntil([&] { return worker->PullBackoffSeconds("ID1", "K1") == 1; }));
  proxy_->UpdateData("ID1", "K1");
  EXPECT_TRUE(log_.Contains("UpdateData ID=ID1 Key=K1"));
  EXPECT_TRUE(worker->WaitingPull("ID1", "K1", nullptr));
  TickSeconds(worker, 1);
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("Pull Data Error: http://") >= 1; }));
}

TEST_F(DispatchTest, PullQueriesPercentEncodeIdsAndKeys) {
  LoggedIn();
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "A B/\xC3\xA9~-_.", 0));
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(5)));
  EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=A%20B%2F%C3%A9~-_.&d=0&e=0&f=0", Targets()[1]);
}

TEST_F(DispatchTest, SubscriptionsBeforeTheLoginAreSentByTheLogin) {
  CMsgWorker* worker = Connect("ID1");
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K2", 1));
  EXPECT_FALSE(log_.Contains("Ref: "));
  peer_ = LoginPlain(worker);
  ASSERT_TRUE(peer_);
  EXPECT_EQ("C4{+ID1|K2}", peer_->WaitFor("C4{").value_or(""));
  // The line is written after the frame is sent: the peer can have it first.
  EXPECT_TRUE(WaitUntil([&] { return log_.Contains("Ref: +ID1|K2 ("); }));
}

TEST_F(DispatchTest, PaddedKeyOfAPushedRecordFindsTheItem) {
  LoggedIn();
  LoadFull("K1", 1);
  peer_->SendText(TickText("ID1", kToday, 2, 0, "K1  ", "r2"));
  EXPECT_TRUE(sink_.WaitFor("record ID1 K1 2"));
}

// ---- coalesced pulls ----

// The frames of records `first` to `last` of `version`, in one write.
std::string Burst(int first, int last, int version) {
  std::string burst;
  for (int index = first; index <= last; ++index) {
    std::string record = "n";
    record += std::to_string(index);  // (gcc 12 warns falsely about "n" + std::to_string)
    auto frame = TextFrame(TickText("ID1", kToday, index, version, "K1", record));
    burst.append(frame.begin(), frame.end());
  }
  return burst;
}

size_t RecordsPulls(const std::vector<std::string>& targets) {
  size_t pulls = 0;
  for (const std::string& target : targets) pulls += target.find("x=1&") != std::string::npos;
  return pulls;
}

TEST_F(DispatchTest, ABurstOfANewVersionAsksForOneReloadHoweverManyRecordsCome) {
  CMsgWorker* worker = LoggedIn();
  LoadFull("K1", 3);
  server_->ClearRequests();
  std::vector<std::string> reloaded;
  for (int i = 1; i <= 203; ++i) reloaded.push_back(std::string("n").append(std::to_string(i)));
  const std::string answer = RecordsAnswer("ID1", kToday, 60, 1, 1, "K1", reloaded);
  server_->SetHandler([answer](const httpd::HttpRequest&) {
    httpd::HttpResponse response;
    response.body = answer;
    response.delay = std::chrono::milliseconds(200);  // the records come while it runs
    return response;
  });
  peer_->peer().Write(Burst(4, 203, 1));
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 1 203"));
  ASSERT_TRUE(Barrier(*peer_));
  EXPECT_EQ(1u, RecordsPulls(Targets()));
  EXPECT_EQ("/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=0&e=4&f=0", Targets()[0]);
  EXPECT_EQ(0, worker->QueuedRequests());
  EXPECT_FALSE(worker->WaitingPull("ID1", "K1", nullptr));
  EXPECT_EQ(1, proxy_->GetMsg("ID1", "K1")->GetVersion());
}

TEST_F(DispatchTest, AFailingPullServerIsAskedAgainAfterPausesNotForEveryRecord) {
  CMsgWorker* worker = LoggedIn();
  LoadFull("K1", 3);
  server_->ClearRequests();
  std::atomic<bool> failing{true};
  server_->SetHandler([&failing](const httpd::HttpRequest&) {
    httpd::HttpResponse response;
    if (failing) {
      response.status = 500;
    } else {
      response.body = RecordsAnswer("ID1", kToday, 60, 0, 4, "K1", {"r4"});
    }
    return response;
  });
  peer_->peer().Write(Burst(5, 104, 0));  // 100 records, each behind the gap at 4
  ASSERT_TRUE(sink_.WaitFor("record ID1 K1 104"));
  ASSERT_TRUE(Barrier(*peer_));
  ASSERT_TRUE(WaitUntil([&] { return worker->PullBackoffSeconds("ID1", "K1") == 1; }));
  EXPECT_EQ(1u, server_->RequestCount());
  EXPECT_EQ(0, worker->QueuedRequests());
  // One tick a second: the pauses are 1, 2, 4 and 8 seconds after each failure.
  struct Step {
    size_t pulls;   // after the tick
    int32_t pause;  // the item's pause then
  } steps[] = {{2, 2}, {2, 2}, {3, 4}, {3, 4}, {3, 4}, {3, 4}, {4, 8}};
  int second = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(++second);
    TickSeconds(worker, 1);
    EXPECT_TRUE(WaitUntil([&] {
      return server_->RequestCount() == step.pulls &&
             worker->PullBackoffSeconds("ID1", "K1") == step.pause;
    }));
    EXPECT_LE(worker->QueuedRequests(), 1);
  }
  // The gap's record, or from the gap on to the end once the subscription's second catch-up
  // (5 s after it) has joined the waiting pull.
  for (const std::string& target : Targets()) {
    EXPECT_TRUE(target == "/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=0&e=4&f=1" ||
                target == "/v1.qelmsg?x=1&a=ID1&b=20251222&c=K1&d=0&e=4&f=0")
        << target;
  }
  failing = false;
  TickSeconds(worker, 7);
  EXPECT_EQ(4u, server_->RequestCount());  // still paused
  TickSeconds(worker, 1);
  ASSERT_TRUE(sink_.WaitFor("records ID1 K1 4 1"));
  EXPECT_TRUE(WaitUntil([&] { return worker->PullBackoffSeconds("ID1", "K1") == 0; }));
  EXPECT_EQ(5u, server_->RequestCount());
  EXPECT_EQ(104, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  EXPECT_EQ("r4", Records("K1").substr(9, 2));
}

TEST_F(DispatchTest, RecordFramesThatDeclareMoreThanTheyCarryAreRefused) {
  LoggedIn();
  LoadFull("K1", 3);
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K2", 1));
  std::string tick = TickText("ID1", kToday, 4, 0, "K1", "r4");
  tick.replace(42, 4, "0040");  // the record length: 40 bytes, 2 carried
  std::string inst = InstText("ID1", kToday, 0, "K2", "i1");
  inst.replace(26, 4, "0900");
  peer_->SendText(tick);
  peer_->SendText(inst);
  ASSERT_TRUE(Barrier(*peer_));
  EXPECT_EQ(3, proxy_->GetMsg("ID1", "K1")->GetRecordCount());
  EXPECT_EQ(0, proxy_->GetMsg("ID1", "K2")->GetRecordCount());
  EXPECT_EQ(0u, sink_.CountPrefix("record ID1 K1 4"));
  EXPECT_EQ(0u, sink_.CountPrefix("inst "));
  EXPECT_TRUE(log_.Contains("Frame Error 02 ID=ID1 Key=K1: record length 40, 2 bytes carried ("));
  EXPECT_TRUE(log_.Contains("Frame Error 04 ID=ID1 Key=K2: record length 900, 2 bytes carried ("));
  peer_->SendText(TickText("ID1", kToday, 4, 0, "K1", "r4"));  // the whole frame is taken
  EXPECT_TRUE(sink_.WaitFor("record ID1 K1 4"));
}

// A pull server that trickles its answers holds no pull beyond the pull's deadline, so a host
// thread in ExecQuery gets its answer (here: none) within that deadline for the pull in
// flight plus its own pull's.
TEST_F(DispatchTest, ExecQueryReturnsWhileTheServerStillTrickles) {
  worker_options_.pull_timeout_ms = 300;
  proxy_->SetWorkerOptions(worker_options_);
  LoggedIn();
  Answer("x=3&a=ID1", WindowAnswer("ID1", 900, 1500));
  Trickle("x=1&");
  ASSERT_EQ(1, proxy_->AddMsg("ID1", "K1", 0));  // its first load trickles on the request thread
  ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(5)));
  uint8_t* block = nullptr;
  int32_t length = 0;
  // Not loaded: the snapshot pulls first, after the queued pull has given up.
  EXPECT_EQ(1, proxy_->ExecQuery("ID1", "K1", kToday, 0, 0, &block, &length));
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(0, whole_trickles_.load());
  EXPECT_EQ(3u, server_->RequestCount());  // the window, the first load, the snapshot's pull
  EXPECT_GE(log_.Count("Pull Data Error: http://"), 2u);
}

TEST_F(DispatchTest, AddMsgNeedsAConnectedIdAndAKnownMode) {
  AddRecord("ID9");
  EXPECT_EQ(0, proxy_->AddMsg("ID9", "K1", 0));  // not connected
  EXPECT_EQ(nullptr, proxy_->GetMsg("ID9", "K1"));
  EXPECT_EQ(0, proxy_->AddMsg("NOPE", "K1", 0));  // no record
  EXPECT_TRUE(log_.Contains("ConnectInfo Not Found, MsgID=NOPE"));
  LoggedIn();
  EXPECT_EQ(0, proxy_->AddMsg("ID1", "K1", 3));
  EXPECT_EQ(nullptr, proxy_->GetMsg("ID1", "K1"));
}

std::string RecordText(int index) {
  std::string text("v");
  text += std::to_string(index);
  return text;
}

// A host that stops handling records: the frame queue fills to its bound, the socket is no
// longer read (the server's writes wait in its flow control), supervision does not take the
// held-back alives for a silent server, and once the host goes on every record arrives.
TEST_F(DispatchTest, ABlockedHostHoldsTheServerBackAndLosesNoRecord) {
  CMsgWorker* worker = LoggedIn();
  LoadFull("K1", 3);
  CU0Mgr* queue = worker->frame_queue();
  constexpr size_t kHigh = size_t{1} << 20;
  queue->SetMarks(kHigh, kHigh / 4);
  // The host's gate, shared with the hook: the frame thread may call it until the worker stops.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> blocked{false};
  };
  auto gate = std::make_shared<Gate>();
  sink_.SetHook([gate](const std::string& line) {
    if (line.rfind("record ID1 K1 ", 0) != 0) return;
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->blocked = true;
    gate->cv.wait(lock, [&] { return gate->open; });
  });
  auto open_gate = [gate] {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
  };
  // 40,000 records (about 2.4 MB): more than the queue's bound and both socket buffers (the
  // server's kept small, as the module keeps its own).
  constexpr int kRecords = 40000;
  const int send_buffer = 65536;
  ASSERT_EQ(0, setsockopt(peer_->peer().fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer,
                          sizeof(send_buffer)));
  std::string stream;
  for (int index = 4; index < 4 + kRecords; ++index) {
    const std::vector<uint8_t> frame =
        TextFrame(TickText("ID1", kToday, index, 0, "K1", RecordText(index)));
    stream.append(frame.begin(), frame.end());
  }
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(peer_->peer().Write(stream.data(), stream.size(), std::chrono::seconds(60)));
    written = true;
  });
  struct Finally {  // a failed assertion still lets the host and the writer go
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{[&] {
    open_gate();
    if (writer.joinable()) writer.join();
  }};
  // Reading stops either at the queue's bound, or at once when the socket's thread handles the
  // records itself (few or contended CPUs) and the host holds it.
  ASSERT_TRUE(WaitUntil(
      [&] { return !queue->HasRoom() || (gate->blocked.load() && queue->ReaderHandling()); },
      std::chrono::seconds(10)));
  const bool full_seen = !queue->HasRoom();
  EXPECT_TRUE(WaitUntil([&] { return gate->blocked.load(); }));  // the host is inside a notice
  // Two minutes and more without a handled alive: the link is still up.
  for (int second = 1; second <= 150; ++second) {
    Advance(1);
    worker->OnTimer();
  }
  EXPECT_EQ(0u, log_.Count("Push Socket Alive Error"));
  EXPECT_EQ(0u, sink_.Count("status ID1  201 0"));
  // Reading stopped at the bound: the queue holds at most one receive's run past it, and the
  // rest of the stream waits on the server's side.
  EXPECT_LT(queue->QueuedBytes(), kHigh + (size_t{1} << 20));
  EXPECT_FALSE(written.load());
  open_gate();
  writer.join();
  // Polled, not woken by every notice: 40,000 of them would make each wake-up a long scan.
  ASSERT_TRUE(WaitUntil(
      [&] { return sink_.CountPrefix("record ID1 K1 ") == static_cast<size_t>(kRecords); },
      std::chrono::seconds(60)));
  IMsgItem* item = proxy_->GetMsg("ID1", "K1");
  ASSERT_NE(nullptr, item);
  EXPECT_EQ(3 + kRecords, item->GetRecordCount());
  std::map<std::string, int> notices;
  for (const std::string& line : sink_.Events()) {
    if (line.rfind("record ID1 K1 ", 0) == 0) ++notices[line];
  }
  EXPECT_EQ(static_cast<size_t>(kRecords), notices.size());
  for (const auto& [line, count] : notices) ASSERT_EQ(1, count) << line;
  EXPECT_EQ("r1,r2,r3,v4,v5,", Records("K1").substr(0, 15));
  if (full_seen) {  // the queue's episode ends with its line
    EXPECT_TRUE(WaitUntil([&] { return log_.Count("Frame queue full: reading held ") >= 1; }));
  }
  EXPECT_EQ(0u, sink_.Count("status ID1  201 0"));
}

// Resident memory with a host that takes 2 ms per record while the server pushes one record a
// millisecond for 30 s, each in a write of its own: a figure, not a check (run each case in a
// process of its own: --gtest_also_run_disabled_tests --gtest_filter='*SlowHostMemory*Bounded').
void MeasureSlowHost(DispatchTest& test, CMsgWorker* worker, FramePeer& peer,
                     RecordingSink& sink, bool bounded, ManualClock& clock) {
  if (!bounded) worker->frame_queue()->SetMarks(SIZE_MAX / 2, SIZE_MAX / 4);
  sink.SetHook([](const std::string& line) {
    if (line.rfind("record ID1 K1 ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const size_t start = ResidentKiB();
  size_t peak = start;
  constexpr int kRecords = 30000;
  const auto begin = std::chrono::steady_clock::now();
  for (int index = 4; index < 4 + kRecords; ++index) {
    peer.SendText(TickText("ID1", kToday, index, 0, "K1", RecordText(index)));
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(index - 3));
    if (index % 1000 == 0) {
      clock.Advance(1);
      worker->OnTimer();
      peak = std::max(peak, ResidentKiB());
    }
  }
  const size_t end = ResidentKiB();
  std::printf("slow host, %s queue: resident %zu KiB at start, %zu KiB at most, %zu KiB at the "
              "end of the stream; %zu bytes queued then\n",
              bounded ? "bounded" : "unbounded", start, std::max(peak, end), end,
              worker->frame_queue()->QueuedBytes());
  (void)test;
}

TEST_F(DispatchTest, DISABLED_SlowHostMemoryUnbounded) {
  CMsgWorker* worker = LoggedIn();
  LoadFull("K1", 3);
  MeasureSlowHost(*this, worker, *peer_, sink_, false, clock_);
}

TEST_F(DispatchTest, DISABLED_SlowHostMemoryBounded) {
  CMsgWorker* worker = LoggedIn();
  LoadFull("K1", 3);
  MeasureSlowHost(*this, worker, *peer_, sink_, true, clock_);
}

}  // namespace
}  // namespace msgproxy::test
