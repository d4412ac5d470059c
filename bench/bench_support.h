// Shared pieces of the benchmarks: the byte stream of pushed records, a loopback push server
// that plays the message server for the module (login, then frames as fast as the socket takes
// them), a host that drives the module through IMsgProxy, and a counting sink that checks that
// every record arrives once and in order.
#ifndef MSGPROXY_BENCH_BENCH_SUPPORT_H_
#define MSGPROXY_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msgproxy/msgproxy.h"
#include "transport/frame.h"

namespace msgproxy {
class CProxy;
}

namespace msgproxy::bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kBenchId = "BENCH01";
inline constexpr const char* kBenchAccessKey = "BenchAccessKey";
inline constexpr int kBenchKeys = 100;
inline constexpr size_t kRecordLength = 26;  // "02" frames of 80 bytes with a 4-character Key

// Nanoseconds on the steady clock.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A size from the environment (`name`), or `fallback`.
size_t EnvSize(const char* name, size_t fallback);

// The Key of item `n`: "K000" ... "K099".
std::string KeyName(int n);
// The number of a Key made by KeyName, or -1.
inline int KeyNumber(const std::string& key) {
  if (key.size() != 4 || key[0] != 'K') return -1;
  return (key[1] - '0') * 100 + (key[2] - '0') * 10 + (key[3] - '0');
}
// Today's local date as the module reads it (yyyymmdd).
int32_t Today();

// The "02" text of record `index` of Key `key` (record text of kRecordLength bytes).
std::string TickText(const std::string& id, int32_t date, int32_t index, const std::string& key,
                     size_t record_length = kRecordLength);
// Appends the text frame of `text` to `out`.
void AppendTextFrame(std::string_view text, std::vector<uint8_t>* out);
// `frames` "02" frames of connection ID `id`, round robin over `keys` Keys: frame s is record
// s / keys + `first_index` of Key s % keys. `offsets` (when given) receives the end of each
// frame.
std::vector<uint8_t> TickStream(int32_t date, size_t frames, int keys,
                                std::vector<size_t>* offsets = nullptr,
                                const std::string& id = kBenchId, int32_t first_index = 1);

// The server side of one connection from the module. Accepts on a loopback address (127.0.0.1
// unless given), answers the plain login ("C1{key}" -> "D100" + key), and reads and counts the
// module's frames on a thread of its own while the caller writes.
// Collects the texts of the frames that the module sends.
class TextCollector final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    if (kind == kKindText && length > 0) {
      texts.emplace_back(reinterpret_cast<const char*>(data) + 1, length - 1);
    }
    return 1;
  }
  std::vector<std::string> texts;
};

// The transport of the module's worker in a run.
enum class BenchTransport {
  kPushSocket,  // mode 3: the push socket
  kHttpSocket,  // mode 1: HTTP over the module's own socket
};

// The access key of the HTTP socket's and the pull channel's runs: the servers' four fields,
// the second the connect CID.
inline constexpr const char* kBenchHttpAccessKey = "Bench:Cid-1:BenchAccessKey:0";

class PushServer {
 public:
  // With BenchTransport::kHttpSocket the server plays the HTTP pages instead: the module's
  // connect request is answered with a 200 head, the result line and the login's answer, and
  // the same frames follow on that connection as the response body; the commands' posts come
  // on connections of their own, answered 200 and counted like the push socket's frames.
  explicit PushServer(const char* address = "127.0.0.1",
                      BenchTransport transport = BenchTransport::kPushSocket);
  BenchTransport transport() const { return transport_; }
  ~PushServer();
  PushServer(const PushServer&) = delete;
  PushServer& operator=(const PushServer&) = delete;

  int32_t port() const { return port_; }
  // Accepts one connection and starts reading it; false when none comes within `limit`.
  bool Accept(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Accepts the module's connection and answers its login; false within `limit` otherwise.
  bool AcceptAndLogin(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Waits until the module has sent `count` subscriptions ("C4{").
  bool WaitSubscriptions(size_t count,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // Writes all bytes (blocking); false when the connection fails.
  bool Write(const uint8_t* data, size_t length);
  // Sets TCP_NODELAY on the connection (latency runs).
  void SetNoDelay();
  // Closes the connection and stops the reader.
  void Close();

 private:
  void ReadLoop();
  // The HTTP pages (http_push_server.cpp): the connect request on the accepted connection,
  // then the commands' connections on a thread of their own.
  bool AcceptConnectRequest(std::chrono::milliseconds limit);
  void ServeCommands();
  // Counts the login and the subscriptions among the texts the module sent.
  void Count(const std::vector<std::string>& texts);

  BenchTransport transport_;
  std::thread commands_;  // the HTTP pages' command connections
  int listen_fd_ = -1;
  int fd_ = -1;
  int32_t port_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t subscriptions_ = 0;  // guarded by mutex_
  bool logged_in_ = false;    // guarded by mutex_
};

// What a host does with each new record after the sink has counted it (the frame thread
// calls it from OnMsgRecord).
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  // Record `index` of Key number `key` has been notified; `seq` is its place in the stream.
  virtual void OnRecord(int key, int32_t index, size_t seq) = 0;
};

// Counts OnMsgRecord per Key and checks that every index arrives once, in rising order, from
// `first_index` (the records before it are pulled, not notified one by one). When `target`
// records have arrived it notes the time and wakes WaitAll. Optionally stamps the arrival time
// of each record (seq = (index - first_index) * keys + Key number) and hands each record to an
// observer after stamping it, timing the observer: the module tells the next record only once
// this call has returned, so a record that comes while it runs waits for it.
class CountingSink final : public IMsgNotify {
 public:
  explicit CountingSink(int keys, int32_t first_index = 1)
      : expected_(static_cast<size_t>(keys), first_index - 1),
        keys_(keys),
        first_index_(first_index) {}

  // `observer` (not owned, may be null) must outlive the records that reach the sink.
  void Arm(uint64_t target, std::vector<int64_t>* arrivals = nullptr,
           RecordObserver* observer = nullptr) {
    target_ = target;
    arrivals_ = arrivals;
    observer_ = observer;
    observer_ns_.clear();
    if (observer != nullptr) observer_ns_.reserve(target);
  }
  // Waits until the target is reached; false after `limit`.
  bool WaitAll(std::chrono::milliseconds limit);
  uint64_t received() const { return received_.load(); }
  uint64_t out_of_order() const { return out_of_order_.load(); }
  uint64_t records_notices() const { return records_notices_.load(); }
  // How long each call of the observer took, ns, in the order of the calls. Read it once the
  // records have stopped coming.
  const std::vector<int64_t>& observer_times() const { return observer_ns_; }
  int64_t last_arrival_ns() const { return last_ns_.load(); }
  int32_t expected(int key) const { return expected_[static_cast<size_t>(key)]; }

  void OnMsgStatus(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override {}
  void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) override;
  void OnMsgRecords(const std::string&, const std::string&, int32_t, int32_t) override {
    records_notices_.fetch_add(1);
    Wake();
  }
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override {}
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgConnectTimeout(const std::string&, const std::string&, const MsgAddressRecord&,
                           int32_t) override {}
  // Waits until OnMsgRecords has been called `count` times in all.
  bool WaitRecordsNotices(uint64_t count, std::chrono::milliseconds limit);

 private:
  // The place of record `index` of Key number `key` in the stream.
  size_t Seq(int key, int32_t index) const;
  void Wake();

  std::vector<int32_t> expected_;  // last index seen per Key; the frame thread only
  int keys_;
  int32_t first_index_;
  uint64_t target_ = 0;
  std::vector<int64_t>* arrivals_ = nullptr;
  RecordObserver* observer_ = nullptr;
  std::vector<int64_t> observer_ns_;  // the notifying thread's, as expected_
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> out_of_order_{0};
  std::atomic<uint64_t> records_notices_{0};
  std::atomic<int64_t> last_ns_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A host: one front end in a fresh log directory, the sink registered, the bench ID connected
// to `server` (mode 3, push socket only) with `keys` full items subscribed.
class ModuleHost {
 public:
  // `pull_address` is the pull-data address of the record ("127.0.0.1:1" refuses).
  ModuleHost(IMsgNotify* sink, const std::string& pull_address = "127.0.0.1:1");
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Connects to `server`, logs in and subscribes `keys` items; false when anything fails.
  bool Connect(PushServer& server, int keys);
  IMsgProxy& proxy() { return *proxy_; }
  CProxy& cproxy() { return *cproxy_; }
  const std::string& log_dir() const { return log_dir_; }

 private:
  std::string log_dir_;
  CProxy* cproxy_;
  std::unique_ptr<IMsgProxy> proxy_;
  IMsgNotify* sink_;
  std::string pull_address_;
};

// Percentile `p` (0..1) of sorted values.
double Percentile(const std::vector<int64_t>& sorted, double p);
// Resident set size of this process, bytes.
size_t ResidentBytes();
// CPU time (user + system) of this process, seconds.
double ProcessCpuSeconds();
// Waits until the second catch-up pulls of the items subscribed at `subscribed` are over (they
// go out kSecondCatchUpSeconds after it): from a second after that, the first half second in
// which the process used less than 1 % of a core (at most 30 s more). Gives the process's CPU
// meanwhile, seconds: the cost of subscribing, apart from the idle figures that follow.
double WaitForCatchUpPulls(std::chrono::steady_clock::time_point subscribed);
// Pins the calling thread to the `n`-th CPU that the process may use (counted from the end
// when negative); does nothing when there is no such CPU, or where PinModuleThreads pins
// nothing (fewer than four CPUs, two with PinOnFewCpus, or MSGPROXY_BENCH_PIN=0): the sender
// and the anchors' threads are pinned only where the module's are, so that each figure and its
// anchor are placed alike.
void PinThread(int n);
// With at least four allowed CPUs (two with PinOnFewCpus), pins the module's threads (found by
// their names) to their own CPUs: the socket's I/O thread to the first (where the limit's
// receiver runs), the frame thread to the one whose cache line comes back from the first the
// soonest (measured now: on a virtual machine some CPUs share a cache and others do not, and
// which changes over minutes; the first itself when no other is left), the log's writer to
// another; the module's other threads (pulls, timer) go to the CPUs left after those and the
// sender's (the last), when there are any, as a host keeps its feed's CPUs to the feed and on
// one cache (MSGPROXY_BENCH_PIN=0: none). Returns how many threads it pinned.
int PinModuleThreads();
// The cache-line round trip between the I/O thread's CPU and the frame thread's chosen by the
// last PinModuleThreads, ns (0 before any).
double FrameCpuRoundTripNs();
// Confines the calling thread (a host thread of the benchmark) to the CPUs that the module's
// pinned threads and the sender leave; does nothing where PinModuleThreads pins nothing or no
// CPU is left.
void KeepOffPinnedCpus();
// How many CPUs KeepOffPinnedCpus leaves to such threads: 0 where it does nothing.
int LeftOverCpuCount();
// Whether a run pins the module's threads and the sender (as PinModuleThreads and PinThread
// do) or leaves every thread to the scheduler.
enum class Pinning { kPinned, kFree };

// While one lives, PinThread and PinModuleThreads pin on two and three allowed CPUs too: the
// socket's I/O thread and the frame thread (and an anchor's receiver) on the first CPU, the
// sender on the last. For the busy neighbour's pinned rows, whose figures are compared with an
// anchor placed alike: on two CPUs with a busy thread on each, a receiving thread woken from
// the other CPU can wait up to a timer tick behind the busy one, and from its own CPU it does
// not, so each row's p99 would otherwise be decided by where the scheduler put its threads.
// Does nothing when not `wanted`. Main thread, one at a time.
class PinOnFewCpus {
 public:
  explicit PinOnFewCpus(bool wanted);
  ~PinOnFewCpus();
  PinOnFewCpus(const PinOnFewCpus&) = delete;
  PinOnFewCpus& operator=(const PinOnFewCpus&) = delete;

 private:
  bool wanted_;
};

// The start of a push run: `host` connects to `server` with kBenchKeys items and, with
// Pinning::kPinned, the module's threads are pinned (their number in the "pinned_threads"
// counter); false, with the run marked as failed, when the module did not connect and
// subscribe. With Pinning::kFree nothing is pinned and KeepOffPinnedCpus does nothing.
bool StartPushRun(benchmark::State& state, ModuleHost& host, PushServer& server,
                  Pinning pinning = Pinning::kPinned);
// Forgets the last CPU plan: KeepOffPinnedCpus does nothing until PinModuleThreads runs again.
void ForgetCpuPlan();
// CPU seconds used so far by the process's threads named `name` (clock ticks: 10 ms steps).
double ThreadCpuSeconds(const char* name);
// Runs `body` on a new thread pinned as PinThread(n) pins, and waits for it.
void RunPinned(int n, const std::function<void()>& body);
// The same pinned (Pinning::kPinned) or on a thread left to the scheduler.
void RunOn(Pinning pinning, int n, const std::function<void()>& body);
// Threads of this process.
int ThreadCount();
// Number of CPUs the process may use.
int AllowedCpus();

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_BENCH_SUPPORT_H_
