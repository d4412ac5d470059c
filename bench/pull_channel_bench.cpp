// The HTTP pull channel from end to end: the module in mode 2 against a loopback pull server
// that answers its polls (once a second) with what it holds for them, beside the push socket's
// figures of the same run:
//   pullchan/poll_10000_records  one poll reply of 10,000 records: the time from the server's
//                                answer to the last OnMsgRecord, records per second, and the
//                                process's CPU per poll;
//   pullchan/delay_1s_poll       records made at a steady rate between polls: the delay from
//                                each record's making to its OnMsgRecord, which by design is up
//                                to one poll period (p50 about half of it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "benches.h"
#include "httpd/http_server.h"
#include "transport/frame.h"

namespace msgproxy::bench {

namespace {

constexpr int kPollRecords = 10000;
constexpr int64_t kPollPeriodNs = 1000000000;

// The pull pages for one client: conn.aspx (with the access key's connect CID) gives a CID and
// queues the login result; cmd.aspx
// counts subscriptions; getdata.aspx answers everything queued, stamping when it answered.
class PullChannelServer {
 public:
  PullChannelServer() {
    server_.SetHandler([this](const httpd::HttpRequest& request) { return Answer(request); });
    started_ = server_.Start();
  }
  ~PullChannelServer() { server_.Stop(); }

  bool started() const { return started_; }
  std::string HostText() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // Bytes for the next poll.
  void Queue(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.append(bytes.begin(), bytes.end());
  }
  size_t subscriptions() const { return subscriptions_.load(); }
  uint64_t polls() const { return polls_.load(); }
  // When the last poll answer that carried data was made, ns.
  int64_t last_answer_ns() const { return last_answer_ns_.load(); }

 private:
  httpd::HttpResponse Answer(const httpd::HttpRequest& request) {
    httpd::HttpResponse response;
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/HttpPull/conn.aspx") {
      // The connect CID is the access key's second field, its '-' written ';'.
      if (request.target.find("?CID=Cid;1") == std::string::npos) {
        response.body = "<Result Code=\"1\"/>\r\n";
        return response;
      }
      std::vector<uint8_t> login;
      AppendTextFrame(std::string("D100") + kBenchHttpAccessKey, &login);
      Queue(login);
      response.body = "<Result Code=\"0\" SID=\"S1\">B;1</Result>\r\n";
    } else if (path == "/HttpPull/cmd.aspx") {
      if (request.body.find("C4{") != std::string::npos) subscriptions_.fetch_add(1);
      response.body = "<Result Code=\"0\"/>\r\n";
    } else if (path == "/HttpPull/getdata.aspx") {
      response.body = "<Result Code=\"0\"/>\r\n";
      std::lock_guard<std::mutex> lock(mutex_);
      if (!queue_.empty()) {
        response.body += queue_;
        queue_.clear();
        last_answer_ns_ = NowNs();
      }
      polls_.fetch_add(1);
    } else {
      response.status = 404;
    }
    return response;
  }

  httpd::CHttpServer server_;
  bool started_ = false;
  std::mutex mutex_;
  std::string queue_;  // guarded by mutex_
  std::atomic<size_t> subscriptions_{0};
  std::atomic<uint64_t> polls_{0};
  std::atomic<int64_t> last_answer_ns_{0};
};

// Connects the bench ID in mode 2 through `server` and subscribes kBenchKeys items; false, with
// the run marked as failed, when that does not happen within 20 s.
bool ConnectPull(benchmark::State& state, ModuleHost& host, PullChannelServer& server) {
  IMsgProxy& proxy = host.proxy();
  proxy.AddConnectInfo(kBenchHttpAccessKey, kBenchId, server.HostText(), "127.0.0.1:1", 1);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool ok = proxy.MsgConnect(kBenchId, 2) == 1;
  while (ok && proxy.IsMsgConnected(kBenchId) != 1) {
    ok = Clock::now() < deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int k = 0; ok && k < kBenchKeys; ++k) ok = proxy.AddMsg(kBenchId, KeyName(k), 0) == 1;
  while (ok && server.subscriptions() < static_cast<size_t>(kBenchKeys)) {
    ok = Clock::now() < deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ok) state.SkipWithError("the module did not connect through the pull channel");
  return ok;
}

// Waits for the next poll after `polls` (bounded); false when none came.
bool WaitPoll(const PullChannelServer& server, uint64_t polls) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (server.polls() <= polls) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void PollThroughput(benchmark::State& state) {
  constexpr int kPolls = 2;
  const uint64_t frames = static_cast<uint64_t>(kPollRecords) * kPolls;
  for (auto _ : state) {
    CountingSink sink(kBenchKeys);
    PullChannelServer server;
    ModuleHost host(&sink);
    if (!server.started() || !ConnectPull(state, host, server)) break;
    double seconds = 0;
    double cpu = 0;
    bool all = true;
    for (int p = 0; p < kPolls && all; ++p) {
      const uint64_t target = static_cast<uint64_t>(kPollRecords) * (p + 1);
      sink.Arm(target);
      // Right after a poll, so that the records wait a whole period for the next one.
      all = WaitPoll(server, server.polls());
      server.Queue(TickStream(Today(), kPollRecords, kBenchKeys, nullptr, kBenchId,
                              1 + p * (kPollRecords / kBenchKeys)));
      const double cpu_before = ProcessCpuSeconds();
      all = all && sink.WaitAll(std::chrono::seconds(30));
      const int64_t end = all ? sink.last_arrival_ns() : NowNs();
      cpu += ProcessCpuSeconds() - cpu_before;
      seconds += static_cast<double>(end - server.last_answer_ns()) / 1e9;
    }
    state.SetIterationTime(seconds / kPolls);
    state.counters["records_per_s"] = static_cast<double>(kPollRecords) * kPolls / seconds;
    state.counters["poll_ms"] = seconds / kPolls * 1e3;
    // The process's CPU from the records' queueing to their last notice: the idle wait for
    // the poll, the loopback server's answer (it runs in this process) and the module's
    // handling of the reply.
    state.counters["cpu_ms_per_poll"] = cpu / kPolls * 1e3;
    state.counters["lost_records"] = static_cast<double>(frames - sink.received());
    state.counters["out_of_order"] = static_cast<double>(sink.out_of_order());
    if (!all) state.SkipWithError("not every record reached the sink");
  }
}

void PollDelay(benchmark::State& state) {
  constexpr int kRatePerSecond = 400;
  constexpr int kSeconds = 6;
  const size_t frames = static_cast<size_t>(kRatePerSecond) * kSeconds;
  for (auto _ : state) {
    CountingSink sink(kBenchKeys);
    PullChannelServer server;
    ModuleHost host(&sink);
    if (!server.started() || !ConnectPull(state, host, server)) break;
    std::vector<int64_t> arrivals(frames, 0);
    std::vector<int64_t> made(frames, 0);
    sink.Arm(frames, &arrivals);
    // Records made one by one at a steady rate, each queued for the next poll as it is made.
    std::vector<size_t> ends;
    const std::vector<uint8_t> stream = TickStream(Today(), frames, kBenchKeys, &ends);
    const int64_t start = NowNs();
    size_t from = 0;
    for (size_t s = 0; s < frames; ++s) {
      const int64_t due = start + static_cast<int64_t>(s) * 1000000000 / kRatePerSecond;
      while (NowNs() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
      made[s] = NowNs();
      server.Queue(std::vector<uint8_t>(stream.begin() + static_cast<long>(from),
                                        stream.begin() + static_cast<long>(ends[s])));
      from = ends[s];
    }
    const bool all = sink.WaitAll(std::chrono::seconds(10));
    std::vector<int64_t> delays;
    for (size_t s = 0; s < frames; ++s) {
      if (arrivals[s] != 0) delays.push_back(arrivals[s] - made[s]);
    }
    std::sort(delays.begin(), delays.end());
    state.SetIterationTime(static_cast<double>(NowNs() - start) / 1e9);
    state.counters["p50_ms"] = Percentile(delays, 0.50) / 1e6;
    state.counters["p99_ms"] = Percentile(delays, 0.99) / 1e6;
    state.counters["max_ms"] = delays.empty() ? 0 : static_cast<double>(delays.back()) / 1e6;
    state.counters["poll_period_ms"] = static_cast<double>(kPollPeriodNs) / 1e6;
    state.counters["p50_of_period"] = Percentile(delays, 0.50) / static_cast<double>(kPollPeriodNs);
    state.counters["p99_of_period"] = Percentile(delays, 0.99) / static_cast<double>(kPollPeriodNs);
    state.counters["polls"] = static_cast<double>(server.polls());
    state.counters["lost_records"] = static_cast<double>(frames - sink.received());
    state.counters["out_of_order"] = static_cast<double>(sink.out_of_order());
    if (!all) state.SkipWithError("not every record reached the sink");
  }
}

}  // namespace

void RegisterPullChannelBenchmarks() {
  Configure(benchmark::RegisterBenchmark("pullchan/poll_10000_records", PollThroughput));
  Configure(benchmark::RegisterBenchmark("pullchan/delay_1s_poll", PollDelay));
}

}  // namespace msgproxy::bench
