/*
 * Checks the sink that turns the module's notifications into host events, without loading a
 * module: the tests call the IMsgNotify methods of a CHostSink themselves and take the events with
 * Drain. They fix the JSON text of each kind, the counting and dropping at a limit, the single
 * wake-up byte per drain and the order kept under many threads. NotifyEveryKind feeds the first
 * two tests, and its call order has to match the order of the kinds checked there.
 */
#include "host/host_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

// Sends one notification of every kind, in slot order.
void NotifyEveryKind(IMsgNotify* sink) {
  MsgAddressRecord address;
  address.push_host = "push.example";
  address.push_port = 9001;
  address.pull_address = "pull.example:8080";
  address.connect_mode = 2;
  address.client_tag = "tag";
  address.conn_ids = {MsgConnId{"A", 2}, MsgConnId{"B", 1}};
  sink->OnMsgStatus("A,B", "", kMsgStatusRetrying, 0);
  sink->OnMsgNewDate("A", "K", 20250102);
  sink->OnMsgRecord("A", "K", 17);
  sink->OnMsgRecords("A", "K", 1, 16);
  sink->OnMsgVersion("A", "K", 4);
  sink->OnMsgInstRecord("A", "N", "rec\"1");
  sink->OnMsgInstLast("A", "N", "last");
  // The length 14 is 8 date characters, k, v and 4 single bytes.
  sink->OnMsgDynamic("A", "N", std::string("20250102\x05k\x06v\x07\xb0", 14));
  sink->OnMsgConnectTimeout("A", "", address, 9001);
}

TEST(HostEventsTest, EveryKindBecomesOneJsonObject) {
  CHostSink sink(-1);
  NotifyEveryKind(&sink);
  std::vector<HostEvent> events = sink.Drain();
  // Asserted, because the checks below index json by position.
  ASSERT_EQ(kEventKindCount, events.size());
  std::vector<nlohmann::json> json;
  for (const HostEvent& event : events) {
    std::string line = EventToJson(event);
    EXPECT_EQ(std::string::npos, line.find('\n'));
    json.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(24u, json.back()["ts"].get<std::string>().size());  // yyyy-mm-ddThh:mm:ss.mmmZ
  }
  // Same order as the calls in NotifyEveryKind, since json[i] is the i-th notification.
  const char* kKinds[] = {"status",      "new_date",  "record",  "records",        "version",
                          "inst_record", "inst_last", "dynamic", "connect_timeout"};
  for (size_t i = 0; i < kEventKindCount; ++i) EXPECT_EQ(kKinds[i], json[i]["kind"]);
  EXPECT_EQ("A,B", json[0]["id"]);
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), json[0]["ids"].get<std::vector<std::string>>());
  EXPECT_EQ(200, json[0]["code"]);
  EXPECT_EQ(0, json[0]["detail"]);
  EXPECT_EQ("connect failed, retrying", json[0]["words"]);
  EXPECT_EQ(20250102, json[1]["date"]);
  EXPECT_EQ("K", json[2]["key"]);
  EXPECT_EQ(17, json[2]["index"]);
  EXPECT_EQ(1, json[3]["first"]);
  EXPECT_EQ(16, json[3]["count"]);
  EXPECT_EQ(4, json[4]["version"]);
  EXPECT_EQ("rec\"1", json[5]["record"]);
  EXPECT_EQ("last", json[6]["record"]);
  // The frame's separators come back as the bytes they were; a byte outside UTF-8 as U+00B0.
  EXPECT_EQ("20250102\x05k\x06v\x07\xc2\xb0", json[7]["frame"].get<std::string>());
  EXPECT_EQ(9001, json[8]["push_port"]);
  EXPECT_EQ("push.example", json[8]["address"]["push_host"]);
  EXPECT_EQ("pull.example:8080", json[8]["address"]["pull_address"]);
  EXPECT_EQ(2, json[8]["address"]["connect_mode"]);
  EXPECT_EQ(2, json[8]["address"]["conn_ids"][0]["uses"]);
  EXPECT_EQ("B", json[8]["address"]["conn_ids"][1]["id"]);
}

TEST(HostEventsTest, CountsEveryKindAndDropsBeyondTheLimit) {
  CHostSink sink(-1, 5);
  NotifyEveryKind(&sink);
  // Nine notifications meet a limit of 5: 5 stay in the sink and 9 - 5 = 4 are dropped, but the
  // counts per kind include the dropped ones.
  EventCounts counts = sink.Counts();
  for (uint64_t count : counts.per_kind) EXPECT_EQ(1u, count);
  EXPECT_EQ(9u, counts.Total());
  EXPECT_EQ(4u, counts.dropped);
  std::vector<HostEvent> events = sink.Drain();
  ASSERT_EQ(5u, events.size());
  EXPECT_EQ(EventKind::kStatus, events.front().kind);  // the oldest are kept
  EXPECT_TRUE(sink.Drain().empty());
}

TEST(HostEventsTest, WakesThePipeOnceUntilDrained) {
  int fds[2];
  // Non-blocking, so that pending() gives 0 on an empty pipe instead of hanging.
  ASSERT_EQ(0, pipe2(fds, O_NONBLOCK | O_CLOEXEC));
  CHostSink sink(fds[1]);
  auto pending = [&] {
    char buffer[64];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    return n > 0 ? n : 0;
  };
  sink.OnMsgRecord("A", "K", 1);
  sink.OnMsgRecord("A", "K", 2);
  // Two notifications, one byte: the sink writes again only after a Drain, so a reader of the pipe
  // gets one wake-up per batch.
  EXPECT_EQ(1, pending());
  EXPECT_EQ(2u, sink.Drain().size());
  sink.OnMsgRecord("A", "K", 3);
  EXPECT_EQ(1, pending());
  close(fds[0]);
  close(fds[1]);
}

TEST(HostEventsTest, NotificationsFromManyThreadsAreAllKeptInTheirThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  CHostSink sink(-1);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&sink, &finished, t] {
      std::string key = std::string("K").append(std::to_string(t));
      for (int i = 1; i <= kEach; ++i) sink.OnMsgRecord("A", key, i);
      finished += 1;
    });
  }
  std::vector<HostEvent> events;
  auto take = [&] {
    for (HostEvent& event : sink.Drain()) events.push_back(std::move(event));
  };
  // Drains while the threads notify, as the tool's main thread does.
  while (finished < kThreads) {
    take();
    std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  // Takes what arrived between the last drain in the loop and the end of the threads.
  take();
  ASSERT_EQ(static_cast<size_t>(kThreads * kEach), events.size());
  // next[t] is the index expected from thread t, which the key names: K3 gives 3. The threads'
  // events may mix, but within one thread the indexes must run 1, 2, 3 up to 2000.
  std::vector<int> next(kThreads, 1);
  for (const HostEvent& event : events) {
    int t = std::stoi(event.key.substr(1));
    EXPECT_EQ(next[t], event.index);
    next[t] = event.index + 1;
  }
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kEach), sink.Counts().Total());
}

}  // namespace
}  // namespace msgproxy::host
