// Many connections: 1, 8 and 64 workers, each with a push address of its own (127.0.0.2,
// 127.0.0.3, ...), a connection ID of its own and 100 full items, fed by one loopback sender
// each. The senders and the pull-data server run in helper processes, so that the threads,
// memory and CPU counted here are the module's (and the benchmark's counting sink).
//
// One run per worker count: connect (threads and memory per worker, before any item), subscribe
// (each item pulls one record), then five bursts in which every sender writes its share of the
// frames at once (aggregate throughput: all frames over the time from the start to the last
// record's arrival), then every worker connected and quiet for 10 s (idle CPU), from the time
// when the items' second catch-up pulls (kSecondCatchUpSeconds after their subscription) are
// over: those pulls are the cost of subscribing, counted apart (catch_up_cpu_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "bench_support.h"
#include "benches.h"
#include "pull_server.h"

namespace msgproxy::bench {

namespace {

constexpr size_t kPulledRecords = 1;  // each item's records before the pushes: index 1
constexpr auto kSetupLimit = std::chrono::seconds(120);

// Frames of one burst, all workers together (MSGPROXY_BENCH_CONN_FRAMES).
size_t BurstFrames() { return EnvSize("MSGPROXY_BENCH_CONN_FRAMES", 2000000); }

// Frames per worker in a burst: a whole number of rounds over the Keys.
size_t WorkerFrames(int workers) {
  const size_t rounds = BurstFrames() / static_cast<size_t>(workers) / kBenchKeys;
  return std::max<size_t>(1, rounds) * kBenchKeys;
}

std::string WorkerId(int w) {
  char text[16];
  std::snprintf(text, sizeof(text), "CONN%03d", w % 1000);
  return text;
}

// The worker number of an ID made by WorkerId, or -1.
int WorkerNumber(const std::string& id) {
  if (id.size() != 7 || id.compare(0, 4, "CONN") != 0) return -1;
  return (id[4] - '0') * 100 + (id[5] - '0') * 10 + (id[6] - '0');
}

std::string WorkerAddress(int w) { return "127.0.0." + std::to_string(2 + w); }

// Counts the records of every worker apart (each worker's records come from its own frame
// thread) and checks that every index arrives once, in rising order, after the pulled ones.
class WorkersSink final : public IMsgNotify {
 public:
  explicit WorkersSink(int workers) : slots_(static_cast<size_t>(workers)) {
    for (Slot& slot : slots_) slot.last.assign(kBenchKeys, static_cast<int32_t>(kPulledRecords));
  }

  // Every worker's count to wait for (counted from the start).
  void Arm(uint64_t per_worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = 0;
    for (Slot& slot : slots_) slot.target.store(per_worker);
  }
  // Waits until every worker has reached its count; false after `limit`.
  bool WaitAll(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return done_ == slots_.size(); });
  }
  // The time the last worker reached its count (ns).
  int64_t last_done_ns() const {
    int64_t last = 0;
    for (const Slot& slot : slots_) last = std::max(last, slot.done_ns.load());
    return last;
  }
  uint64_t received() const {
    uint64_t total = 0;
    for (const Slot& slot : slots_) total += slot.received.load();
    return total;
  }
  uint64_t out_of_order() const {
    uint64_t total = strays_.load();
    for (const Slot& slot : slots_) total += slot.out_of_order.load();
    return total;
  }
  bool WaitRecordsNotices(uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return records_notices_.load() >= count; });
  }

  void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) override {
    const int w = WorkerNumber(id);
    const int k = KeyNumber(key);
    if (w < 0 || static_cast<size_t>(w) >= slots_.size() || k < 0 || k >= kBenchKeys) {
      strays_.fetch_add(1);
      return;
    }
    Slot& slot = slots_[static_cast<size_t>(w)];
    int32_t& last = slot.last[static_cast<size_t>(k)];
    if (index != last + 1) slot.out_of_order.fetch_add(1, std::memory_order_relaxed);
    if (index > last) last = index;
    // One writer per slot (the worker's frame thread): a plain increment others may read.
    const uint64_t count = slot.received.load(std::memory_order_relaxed) + 1;
    slot.received.store(count, std::memory_order_release);
    if (count == slot.target.load(std::memory_order_relaxed)) {
      slot.done_ns = NowNs();
      std::lock_guard<std::mutex> lock(mutex_);
      if (++done_ == slots_.size()) cv_.notify_all();
    }
  }
  void OnMsgRecords(const std::string&, const std::string&, int32_t, int32_t) override {
    records_notices_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  void OnMsgStatus(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override {}
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override {}
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgConnectTimeout(const std::string&, const std::string&, const MsgAddressRecord&,
                           int32_t) override {}

 private:
  // One worker's counts, on cache lines of their own.
  struct alignas(64) Slot {
    std::vector<int32_t> last;  // last index per Key; the worker's frame thread only
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> target{0};
    std::atomic<uint64_t> out_of_order{0};
    std::atomic<int64_t> done_ns{0};
  };
  std::vector<Slot> slots_;
  std::atomic<uint64_t> strays_{0};  // records of no worker or Key of the run
  std::atomic<uint64_t> records_notices_{0};
  std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  size_t done_ = 0;
};

// Waits until `done` is true, checking every millisecond; false after `limit`.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Once per process: a worker started and stopped, so that what the first worker of a process
// pays once for all (the HTTP client's global set-up, the allocator's first arenas) does not
// count as the memory of one worker. Its push address refuses the connection.
void WarmUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  CountingSink sink(kBenchKeys);
  ModuleHost host(&sink);
  host.proxy().AddConnectInfo(kBenchAccessKey, "WARMUP", "127.0.0.1", "127.0.0.1:1", 1);
  host.proxy().MsgConnect("WARMUP", 3);
  host.proxy().AddMsg("WARMUP", KeyName(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // its first connect and pull
}

void Connections(benchmark::State& state, int workers) {
  const size_t frames = WorkerFrames(workers);
  const int bursts = Repetitions();
  WarmUpOnce();
  for (auto _ : state) {
    PullServerProcess pulls(kPulledRecords, kRecordLength);
    BenchChild senders({"--push-senders", std::to_string(workers), std::to_string(frames)});
    std::string line;
    std::vector<int> ports;
    if (pulls.port() != 0 && senders.started() && senders.ReadLine(&line, kSetupLimit)) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      for (int port = 0; word == "ports" && words >> port;) ports.push_back(port);
    }
    if (ports.size() != static_cast<size_t>(workers)) {
      state.SkipWithError("the senders or the pull server did not start");
      break;
    }
    WorkersSink sink(workers);
    ModuleHost host(&sink, pulls.address());
    IMsgProxy& proxy = host.proxy();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the log's writer settles
    const int threads_before = ThreadCount();
    const size_t rss_before = ResidentBytes();
    for (int w = 0; w < workers; ++w) {
      proxy.AddConnectInfo(kBenchAccessKey, WorkerId(w), WorkerAddress(w), pulls.address(),
                           ports[static_cast<size_t>(w)]);
      proxy.MsgConnect(WorkerId(w), 3);
    }
    const bool connected = WaitUntil(
        [&] {
          for (int w = 0; w < workers; ++w) {
            if (proxy.IsMsgConnected(WorkerId(w)) != 1) return false;
          }
          return true;
        },
        kSetupLimit);
    if (!connected) {
      state.SkipWithError("not every worker connected");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int threads_after = ThreadCount();
    const size_t rss_connected = ResidentBytes();
    const auto subscribed = std::chrono::steady_clock::now();
    for (int w = 0; w < workers; ++w) {
      for (int k = 0; k < kBenchKeys; ++k) proxy.AddMsg(WorkerId(w), KeyName(k), 0);
    }
    const uint64_t items = static_cast<uint64_t>(workers) * kBenchKeys;
    if (!sink.WaitRecordsNotices(items, kSetupLimit) || !senders.ReadLine(&line, kSetupLimit) ||
        line != "ready") {
      state.SkipWithError("not every item was subscribed and loaded");
      break;
    }
    const size_t rss_items = ResidentBytes();

    std::vector<double> rates;
    bool all = true;
    double busy_seconds = 0;
    for (int b = 0; b < bursts && all; ++b) {
      all = senders.WriteLine("prep " + std::to_string(b)) &&
            senders.ReadLine(&line, kSetupLimit) && line == "prepped";
      if (!all) break;
      sink.Arm(static_cast<uint64_t>(b + 1) * frames);
      const int64_t start = NowNs();
      all = senders.WriteLine("go") && sink.WaitAll(std::chrono::seconds(120));
      const double seconds =
          static_cast<double>((all ? sink.last_done_ns() : NowNs()) - start) / 1e9;
      busy_seconds += seconds;
      rates.push_back(static_cast<double>(frames) * workers / seconds);
      all = all && senders.ReadLine(&line, kSetupLimit) && line == "sent";
    }

    const double catch_up_cpu = WaitForCatchUpPulls(subscribed);

    // Quiet: every worker connected, nothing arriving.
    const double cpu_before = ProcessCpuSeconds();
    const int64_t idle_start = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    const double idle_wall = static_cast<double>(NowNs() - idle_start) / 1e9;
    const double idle_cpu = ProcessCpuSeconds() - cpu_before;
    const size_t rss_after = ResidentBytes();

    uint64_t stored = 0;
    for (int w = 0; w < workers; ++w) {
      for (int k = 0; k < kBenchKeys; ++k) {
        if (IMsgItem* item = proxy.GetMsg(WorkerId(w), KeyName(k))) {
          stored += static_cast<uint64_t>(std::max(0, item->GetRecordCount()));
        }
      }
    }
    const uint64_t expected = static_cast<uint64_t>(rates.size()) * frames * workers;
    const double per_worker = 1.0 / workers;
    auto grown = [&](size_t after) {
      return static_cast<double>(after - std::min(after, rss_before)) * per_worker;
    };
    state.SetIterationTime(busy_seconds);
    state.counters["workers"] = workers;
    state.counters["allowed_cpus"] = AllowedCpus();
    state.counters["frames_per_s"] = Median(rates);
    state.counters["frames_per_s_min"] =
        rates.empty() ? 0 : *std::min_element(rates.begin(), rates.end());
    state.counters["frames_per_s_max"] =
        rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
    state.counters["bursts"] = static_cast<double>(rates.size());
    state.counters["frames_per_worker_per_burst"] = static_cast<double>(frames);
    state.counters["threads_per_worker"] = (threads_after - threads_before) * per_worker;
    state.counters["rss_per_worker"] = grown(rss_connected);
    state.counters["rss_per_worker_with_items"] = grown(rss_items);
    state.counters["rss_per_worker_after_traffic"] = grown(rss_after);
    state.counters["record_bytes_per_worker"] =
        static_cast<double>(frames * rates.size() * kRecordLength);
    state.counters["idle_cpu_percent"] = 100.0 * idle_cpu / idle_wall;
    state.counters["catch_up_cpu_ms"] = 1000.0 * catch_up_cpu;
    state.counters["lost_records"] =
        static_cast<double>(expected - std::min(expected, sink.received()));
    state.counters["out_of_order"] = static_cast<double>(sink.out_of_order());
    const uint64_t held = stored - std::min<uint64_t>(stored, items * kPulledRecords);
    state.counters["not_stored"] = static_cast<double>(expected - std::min(expected, held));
    if (!all) state.SkipWithError("not every record reached the sink");
  }
}

// The senders' side: one thread per sender, each told by the main thread to build its next
// burst or to write it.
class SenderCrew {
 public:
  enum class Command { kNone, kPrepare, kGo, kQuit };

  SenderCrew(std::vector<std::unique_ptr<PushServer>>& servers, size_t frames)
      : servers_(servers), frames_(frames), streams_(servers.size()) {
    for (size_t w = 0; w < servers.size(); ++w) threads_.emplace_back([this, w] { Run(w); });
  }
  ~SenderCrew() {
    Order(Command::kQuit, 0);
    for (std::thread& t : threads_) t.join();
  }
  SenderCrew(const SenderCrew&) = delete;
  SenderCrew& operator=(const SenderCrew&) = delete;

  // Gives every sender `command` and waits until all have carried it out; false when one
  // failed.
  bool Order(Command command, int burst) {
    std::unique_lock<std::mutex> lock(mutex_);
    command_ = command;
    burst_ = burst;
    ++generation_;
    done_ = 0;
    failed_ = false;
    cv_.notify_all();
    if (command == Command::kQuit) return true;
    cv_.wait(lock, [this] { return done_ == threads_.size(); });
    return !failed_;
  }

 private:
  void Run(size_t w) {
    uint64_t seen = 0;
    const int32_t date = Today();
    for (;;) {
      Command command;
      int burst;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        command = command_;
        burst = burst_;
      }
      bool ok = true;
      if (command == Command::kQuit) return;
      if (command == Command::kPrepare) {
        const int32_t first = static_cast<int32_t>(
            kPulledRecords + 1 + static_cast<size_t>(burst) * frames_ / kBenchKeys);
        streams_[w] =
            TickStream(date, frames_, kBenchKeys, nullptr, WorkerId(static_cast<int>(w)), first);
      } else if (command == Command::kGo) {
        ok = servers_[w]->Write(streams_[w].data(), streams_[w].size());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok) failed_ = true;
      ++done_;
      cv_.notify_all();
    }
  }

  std::vector<std::unique_ptr<PushServer>>& servers_;
  const size_t frames_;
  std::vector<std::vector<uint8_t>> streams_;  // one per sender, its thread's own
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  Command command_ = Command::kNone;
  int burst_ = 0;
  uint64_t generation_ = 0;
  size_t done_ = 0;
  bool failed_ = false;
};

}  // namespace

int RunPushSenders(int argc, char** argv) {
  BindToParent();
  const int workers = argc > 2 ? std::atoi(argv[2]) : 0;
  const size_t frames = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  if (workers < 1 || workers > 250 || frames == 0) return 2;
  std::vector<std::unique_ptr<PushServer>> servers;
  std::string ports = "ports";
  for (int w = 0; w < workers; ++w) {
    servers.push_back(std::make_unique<PushServer>(WorkerAddress(w).c_str()));
    if (servers.back()->port() == 0) return 1;
    ports.append(" ").append(std::to_string(servers.back()->port()));
  }
  std::printf("%s\n", ports.c_str());
  // Every connection logs in and subscribes at its own time: one waiting thread each.
  std::vector<char> ready(servers.size(), 0);
  {
    std::vector<std::thread> waits;
    for (size_t w = 0; w < servers.size(); ++w) {
      waits.emplace_back([&, w] {
        ready[w] = servers[w]->AcceptAndLogin(kSetupLimit) &&
                   servers[w]->WaitSubscriptions(kBenchKeys, kSetupLimit);
      });
    }
    for (std::thread& t : waits) t.join();
  }
  if (std::count(ready.begin(), ready.end(), 0) != 0) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("ready\n");
  SenderCrew crew(servers, frames);
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command.rfind("prep ", 0) == 0) {
      const bool ok = crew.Order(SenderCrew::Command::kPrepare, std::atoi(command.c_str() + 5));
      std::printf(ok ? "prepped\n" : "failed\n");
    } else if (command == "go") {
      std::printf(crew.Order(SenderCrew::Command::kGo, 0) ? "sent\n" : "failed\n");
    }
  }
  return 0;
}

void RegisterConnectionsBenchmarks() {
  for (int workers : {1, 8, 64}) {
    benchmark::RegisterBenchmark(("conn/workers_" + std::to_string(workers)).c_str(), Connections,
                                 workers)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace msgproxy::bench
