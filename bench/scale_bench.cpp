// Scale and pulled data: 10,000 full items on one worker (memory per item with 1,000 records
// of 60 bytes each, and the CPU of the whole process while idle for 10 seconds, once the items'
// second catch-up pulls after their subscription are answered), ExecQuery of
// an item of 100,000 records, and the records per second that ProcFull routes from a pull
// answer of 100,000 records.
//
// The pull-data server runs in a child process (pull_server.h), so that its memory and CPU stay
// out of the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "orders/field_reader.h"
#include "proxy/proxy.h"
#include "pull_server.h"
#include "worker/item_change.h"

namespace msgproxy::bench {

namespace {

constexpr size_t kItemRecords = 1000;
constexpr size_t kItemRecordLength = 60;

size_t ScaleItems() { return EnvSize("MSGPROXY_BENCH_ITEMS", 10000); }

std::string ItemKey(size_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "S%05zu", n);
  return text;
}

// A host connected to a push server and to the child pull server, with records loaded.
struct LoadedHost {
  PullServerProcess pulls{kItemRecords, kItemRecordLength};
  CountingSink sink{kBenchKeys};
  PushServer push;
  std::unique_ptr<ModuleHost> host;

  bool Connect() {
    if (pulls.port() == 0) return false;
    host = std::make_unique<ModuleHost>(&sink, pulls.address());
    return host->Connect(push, 0);
  }
  // Subscribes `key` and waits for its records (one OnMsgRecords per loaded item).
  bool Load(const std::vector<std::string>& keys) {
    const uint64_t before = sink.records_notices();
    for (const std::string& key : keys) {
      if (host->proxy().AddMsg(kBenchId, key, 0) != 1) return false;
    }
    return sink.WaitRecordsNotices(before + keys.size(), std::chrono::seconds(300));
  }
};

void ScaleItemsBench(benchmark::State& state) {
  for (auto _ : state) {
    LoadedHost loaded;
    if (!loaded.Connect()) {
      state.SkipWithError("no connection");
      break;
    }
    const size_t items = ScaleItems();
    std::vector<std::string> keys;
    for (size_t n = 0; n < items; ++n) keys.push_back(ItemKey(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t rss_before = ResidentBytes();
    const int64_t start = NowNs();
    if (!loaded.Load(keys)) {
      state.SkipWithError("not every item was loaded");
      break;
    }
    const double load_seconds = static_cast<double>(NowNs() - start) / 1e9;
    const size_t rss_after = ResidentBytes();
    int64_t held = 0;
    for (const std::string& key : keys) {
      if (IMsgItem* item = loaded.host->proxy().GetMsg(kBenchId, key)) {
        held += item->GetRecordCount();
      }
    }
    // One second catch-up pull per item, kSecondCatchUpSeconds after its subscription.
    const double catch_up_cpu = WaitForCatchUpPulls(std::chrono::steady_clock::now());

    // Idle: everything subscribed, nothing arriving.
    const double cpu_before = ProcessCpuSeconds();
    const int64_t idle_start = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds()));
    const double idle_wall = static_cast<double>(NowNs() - idle_start) / 1e9;
    const double idle_cpu = ProcessCpuSeconds() - cpu_before;

    const double record_bytes = static_cast<double>(kItemRecords * kItemRecordLength);
    state.SetIterationTime(load_seconds);
    state.counters["items"] = static_cast<double>(items);
    state.counters["bytes_per_item"] =
        static_cast<double>(rss_after - std::min(rss_after, rss_before)) / items;
    state.counters["record_bytes_per_item"] = record_bytes;
    state.counters["goal_bytes_per_item"] = 1.5 * record_bytes + 2048;
    state.counters["records_missing"] =
        static_cast<double>(static_cast<int64_t>(items * kItemRecords) - held);
    state.counters["idle_cpu_percent"] = 100.0 * idle_cpu / idle_wall;
    state.counters["catch_up_cpu_ms"] = 1000.0 * catch_up_cpu;
    state.counters["load_items_per_s"] = items / load_seconds;
  }
}

// One host with the 100,000-record item, shared by the ExecQuery and ProcFull figures.
LoadedHost* BigHost() {
  static LoadedHost* host = [] {
    auto* loaded = new LoadedHost();  // lives until the process ends
    if (!loaded->Connect() || !loaded->Load({kBigKey})) return static_cast<LoadedHost*>(nullptr);
    return loaded;
  }();
  return host;
}

void ExecQueryBench(benchmark::State& state) {
  LoadedHost* loaded = BigHost();
  if (loaded == nullptr) {
    state.SkipWithError("the 100,000-record item was not loaded");
    return;
  }
  for (auto _ : state) {
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int64_t start = NowNs();
    const int32_t result =
        loaded->host->proxy().ExecQuery(kBenchId, kBigKey, 0, 0, 0, &block, &length);
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    int32_t records = 0;
    if (result == 0 && block != nullptr) std::memcpy(&records, block + 37, sizeof(records));
    delete[] block;
    state.SetIterationTime(seconds);
    state.counters["records"] = records;
    state.counters["ms_per_query"] = seconds * 1000;
    state.counters["records_per_s"] = records / seconds;
    if (result != 0) state.SkipWithError("no snapshot");
  }
}

void ProcFullBench(benchmark::State& state) {
  LoadedHost* loaded = BigHost();
  if (loaded == nullptr) {
    state.SkipWithError("the 100,000-record item was not loaded");
    return;
  }
  const int32_t date = Today();
  const std::string body = RecordsBody(kBenchId, kBigKey, date, kBigRecords, kItemRecordLength);
  CProxy& proxy = loaded->host->cproxy();
  for (auto _ : state) {
    proxy.ClearBuffer(kBenchId, kBigKey);
    FieldReader reader;
    reader.Attach(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    // The routing of a kind 1 answer: the header fields, then ProcFull in the writer section.
    const int64_t start = NowNs();
    reader.ReadView(8);
    const int32_t answer_date = reader.ReadNumber(8);
    const int32_t next_pull = reader.ReadNumber(4);
    const int32_t version = reader.ReadNumber(4);
    const int32_t first = reader.ReadNumber(8);
    const int32_t count = reader.ReadNumber(8);
    const size_t key_length = static_cast<size_t>(reader.ReadNumber(4));
    std::string_view key = reader.ReadView(key_length);
    WithItem(proxy, kBenchId, key, [&](CMsgItem* item) {
      item->ProcFull(answer_date, version, first, count, next_pull, reader, 1);
    });
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    IMsgItem* item = proxy.GetMsg(kBenchId, kBigKey);
    const int32_t held = item ? item->GetRecordCount() : 0;
    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = held / seconds;
    state.counters["records"] = held;
  }
}

}  // namespace

void RegisterScaleBenchmarks() {
  benchmark::RegisterBenchmark("scale/items_10000", ScaleItemsBench)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  Configure(benchmark::RegisterBenchmark("scale/exec_query_100k", ExecQueryBench));
  Configure(benchmark::RegisterBenchmark("pull/procfull_100k", ProcFullBench));
}

}  // namespace msgproxy::bench
