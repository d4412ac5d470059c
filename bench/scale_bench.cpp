// Scale and pulled data: 10,000 full items on one worker (memory per item with 1,000 records
// of 60 bytes each, and the CPU of the whole process while idle for 10 seconds), ExecQuery of
// an item of 100,000 records, and the records per second that ProcFull routes from a pull
// answer of 100,000 records.
//
// The pull-data server runs in a child process (this binary with --pull-server), so that its
// memory and CPU stay out of the figures.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "httpd/http_server.h"
#include "orders/field_reader.h"
#include "proxy/proxy.h"

extern char** environ;

namespace msgproxy::bench {

namespace {

constexpr const char* kBigKey = "BIG";
constexpr size_t kBigRecords = 100000;
constexpr size_t kItemRecords = 1000;
constexpr size_t kItemRecordLength = 60;
constexpr int32_t kNextPullSeconds = 9999;  // no periodic pull during the runs

size_t ScaleItems() { return EnvSize("MSGPROXY_BENCH_ITEMS", 10000); }
size_t IdleSeconds() { return EnvSize("MSGPROXY_BENCH_IDLE_SECONDS", 10); }

std::string ItemKey(size_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "S%05zu", n);
  return text;
}

std::string Padded(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

std::string Digits(long long value, int width) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lld", width, value);
  return text;
}

// The body of a kind 1 pull answer with `count` records of `length` bytes from index 1.
std::string RecordsBody(const std::string& key, int32_t date, size_t count, size_t length) {
  std::string body = Padded(kBenchId, 8) + Digits(date, 8) + Digits(kNextPullSeconds, 4) +
                     Digits(0, 4) + Digits(1, 8) + Digits(static_cast<long long>(count), 8) +
                     Digits(static_cast<long long>(key.size()), 4) + key;
  body.reserve(body.size() + count * (12 + length));
  std::string record(length, 'r');
  for (size_t i = 0; i < count; ++i) {
    std::string number = Digits(static_cast<long long>(i + 1), 8);
    std::memcpy(record.data(), number.data(), number.size());
    body += Padded("", 8);
    body += Digits(static_cast<long long>(length), 4);
    body += record;
  }
  return body;
}

// The value of query parameter `name` in `target`, or "".
std::string QueryValue(const std::string& target, const std::string& name) {
  const std::string needle = "&" + name + "=";
  const size_t at = target.find(needle);
  if (at == std::string::npos) return std::string();
  const size_t from = at + needle.size();
  const size_t to = target.find('&', from);
  return target.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The child process that serves the pull answers; ends when its standard input closes.
class PullServerProcess {
 public:
  PullServerProcess() {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char self[] = "/proc/self/exe";
    char flag[] = "--pull-server";
    char* args[] = {self, flag, nullptr};
    if (posix_spawn(&pid_, self, &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    FILE* out = fdopen(from_child[0], "r");
    if (out != nullptr && std::fscanf(out, "%d", &port_) != 1) port_ = 0;
    if (out != nullptr) std::fclose(out);
  }
  ~PullServerProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// A host connected to a push server and to the child pull server, with records loaded.
struct LoadedHost {
  PullServerProcess pulls;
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
  const std::string body = RecordsBody(kBigKey, date, kBigRecords, kItemRecordLength);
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
    proxy.WithItem(kBenchId, key, [&](CMsgItem* item) {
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

int RunPullServer(int, char**) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int32_t date = Today();
  const std::string window = Padded(kBenchId, 8) + Digits(1, 4) + Digits(2359, 4);
  const std::string big = RecordsBody(kBigKey, date, kBigRecords, kItemRecordLength);
  httpd::HttpServerOptions options;
  options.threads = 2;
  httpd::CHttpServer server(
      [&](const httpd::HttpRequest& request) {
        httpd::HttpResponse response;
        const std::string& target = request.target;
        if (target.find("x=3") != std::string::npos) {
          response.body = window;
        } else if (target.find("x=1") != std::string::npos) {
          const std::string key = QueryValue(target, "c");
          response.body =
              key == kBigKey ? big : RecordsBody(key, date, kItemRecords, kItemRecordLength);
        } else {
          response.body = "RC01";
        }
        return response;
      },
      options);
  if (!server.Start()) return 1;
  std::cout << server.port() << std::endl;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  server.Stop();
  return 0;
}

void RegisterScaleBenchmarks() {
  benchmark::RegisterBenchmark("scale/items_10000", ScaleItemsBench)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  Configure(benchmark::RegisterBenchmark("scale/exec_query_100k", ExecQueryBench));
  Configure(benchmark::RegisterBenchmark("pull/procfull_100k", ProcFullBench));
}

}  // namespace msgproxy::bench
