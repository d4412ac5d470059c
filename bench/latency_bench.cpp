// Latency from the sender's write to OnMsgRecord at 10,000 frames per second: alone, with four
// host threads that each read every notified record (looking for the next before they sleep,
// and, a row without a goal, sleeping at once), and (a stress row) with four threads that read
// all items without ever pausing. Beside it the floors of the same loopback: the one-way
// time (half the round trip) of a raw 80-byte TCP ping-pong with TCP_NODELAY and the same paced
// stream read by a plain receiver, each read by a thread that blocks in recv and by one that
// spins on a non-blocking socket (as the module's threads look for work before they sleep),
// and ZeroMQ REQ/REP. The busy-neighbour group (neighbour_bench.cpp) runs the same figures
// while another process keeps every CPU busy.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "busy_neighbour.h"
#include "host_readers.h"
#include "pull_server.h"
#include "runtime/cpu_contention.h"

namespace msgproxy::bench {

namespace {

constexpr int64_t kFrameGapNs = 100000;  // 10,000 frames per second
constexpr size_t kPingBytes = 80;
constexpr int kReaders = 4;
// Each item's records before the stream: its first catch-up pull gives it index 1, and the
// paced stream starts after it.
constexpr size_t kPulledRecords = 1;
constexpr int32_t kFirstStreamIndex = static_cast<int32_t>(kPulledRecords) + 1;
constexpr std::chrono::seconds kPullsLimit{10};

size_t LatencyFrames() { return LatencySeconds() * 10000; }
size_t RoundTrips() { return EnvSize("MSGPROXY_BENCH_ROUND_TRIPS", 20000); }

void SleepUntil(int64_t deadline_ns) {
  timespec at{};
  at.tv_sec = deadline_ns / 1000000000;
  at.tv_nsec = deadline_ns % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// p50_us, p99_us, p999_us, max_us and samples, each name after `prefix`.
void ReportLatencies(benchmark::State& state, std::vector<int64_t> samples,
                     const std::string& prefix = "") {
  std::sort(samples.begin(), samples.end());
  state.counters[prefix + "p50_us"] = Percentile(samples, 0.50) / 1000;
  state.counters[prefix + "p99_us"] = Percentile(samples, 0.99) / 1000;
  state.counters[prefix + "p999_us"] = Percentile(samples, 0.999) / 1000;
  state.counters[prefix + "max_us"] =
      samples.empty() ? 0 : static_cast<double>(samples.back()) / 1000;
  state.counters[prefix + "samples"] = static_cast<double>(samples.size());
}

// The frames of a latency run, with the write and arrival time of each (0: not yet).
struct PacedStream {
  PacedStream() : sent(LatencyFrames(), 0), arrived(sent.size(), 0) {
    stream = TickStream(Today(), sent.size(), kBenchKeys, &ends, kBenchId, kFirstStreamIndex);
  }
  std::vector<int64_t> sent;
  std::vector<int64_t> arrived;
  std::vector<size_t> ends;  // end offset of every frame in `stream`
  std::vector<uint8_t> stream;
};

// Writes frame after frame of `stream` (frame s ends at ends[s]) from a thread pinned to the
// last CPU (or left to the scheduler, as PinThread leaves it), one every kFrameGapNs, stamping
// each write's start in (*sent)[s]; stops early when `write` fails.
void SendPaced(const std::vector<uint8_t>& stream, const std::vector<size_t>& ends,
               std::vector<int64_t>* sent, const std::function<bool(const uint8_t*, size_t)>& write,
               Pinning pinning = Pinning::kPinned) {
  RunOn(pinning, -1, [&] {
    prctl(PR_SET_TIMERSLACK, 1UL);
    const int64_t first = NowNs() + 1000000;
    size_t from = 0;
    for (size_t s = 0; s < ends.size(); ++s) {
      SleepUntil(first + static_cast<int64_t>(s) * kFrameGapNs);
      (*sent)[s] = NowNs();
      if (!write(stream.data() + from, ends[s] - from)) break;
      from = ends[s];
    }
  });
}

// The write-to-arrival time of every frame that arrived.
std::vector<int64_t> Delays(const std::vector<int64_t>& sent, const std::vector<int64_t>& arrived) {
  std::vector<int64_t> samples;
  samples.reserve(sent.size());
  for (size_t s = 0; s < sent.size(); ++s) {
    if (arrived[s] != 0) samples.push_back(arrived[s] - sent[s]);
  }
  return samples;
}

// The records written before the hand-over of the record ahead of them ended (`handovers`:
// the time of each record's hand-over, in the order of the stream, as the records are told).
size_t SentDuringHandover(const PacedStream& paced, const std::vector<int64_t>& handovers) {
  size_t count = 0;
  const size_t n = std::min(handovers.size(), paced.sent.size());
  for (size_t s = 1; s < n; ++s) {
    if (paced.arrived[s - 1] != 0 && paced.sent[s] < paced.arrived[s - 1] + handovers[s - 1]) {
      ++count;
    }
  }
  return count;
}

// Starts a busy neighbour when `wanted`; marks the run as failed when it did not start.
std::unique_ptr<BusyNeighbour> StartNeighbour(benchmark::State& state, bool wanted) {
  if (!wanted) return nullptr;
  auto neighbour = std::make_unique<BusyNeighbour>();
  state.counters["neighbour_threads"] = neighbour->threads();
  if (neighbour->threads() == 0) state.SkipWithError("the busy neighbour did not start");
  return neighbour;
}

// Who reads the items while the records arrive.
enum class Readers { kNone, kNotified, kBusy };

struct ModuleRun {
  Readers readers = Readers::kNone;
  Pinning pinning = Pinning::kPinned;
  bool neighbour = false;
  BenchTransport transport = BenchTransport::kPushSocket;
  ReaderWait wait = ReaderWait::kLookFirst;  // the notified readers'
};

void ModuleLatency(benchmark::State& state, ModuleRun run) {
  for (auto _ : state) {
    const PinOnFewCpus few(run.neighbour);  // with a neighbour: placed as its anchor
    PacedStream paced;
    CountingSink sink(kBenchKeys, kFirstStreamIndex);
    PushServer server("127.0.0.1", run.transport);
    // The items' first catch-up pulls are answered and stored before the stream starts, as
    // on a host whose pull server answers: a pull address that refuses would have every item
    // retry each second during the stream, and its error lines with it.
    PullServerProcess pulls(kPulledRecords, kRecordLength);
    if (pulls.port() == 0) {
      state.SkipWithError("the pull server did not start");
      break;
    }
    std::unique_ptr<NotifiedReaders> notified;  // outlives the host: frames may still call it
    ModuleHost host(&sink, pulls.address());
    if (!StartPushRun(state, host, server, run.pinning)) break;
    if (!sink.WaitRecordsNotices(kBenchKeys, kPullsLimit)) {
      state.SkipWithError("the items' first pulls were not answered");
      break;
    }
    server.SetNoDelay();
    std::vector<IMsgItem*> items;
    for (int k = 0; k < kBenchKeys; ++k) items.push_back(host.proxy().GetMsg(kBenchId, KeyName(k)));
    if (run.readers == Readers::kNotified) {
      notified =
          std::make_unique<NotifiedReaders>(kReaders, items, paced.arrived, run.pinning, run.wait);
    }
    sink.Arm(paced.sent.size(), &paced.arrived, notified.get());
    std::unique_ptr<BusyReaders> busy;
    if (run.readers == Readers::kBusy) busy = std::make_unique<BusyReaders>(kReaders, items);
    // The CPU plan is made before the load comes, as a host makes it when it starts.
    std::unique_ptr<BusyNeighbour> neighbour = StartNeighbour(state, run.neighbour);
    if (run.neighbour && neighbour->threads() == 0) break;
    const uint64_t reports_before = CpuContention::Shared().reports();
    const int64_t start_ns = NowNs();
    SendPaced(
        paced.stream, paced.ends, &paced.sent,
        [&](const uint8_t* data, size_t length) { return server.Write(data, length); },
        run.pinning);
    const bool all = sink.WaitAll(std::chrono::seconds(30));
    const double seconds = static_cast<double>(NowNs() - start_ns) / 1e9;
    neighbour.reset();
    const uint64_t busy_reads = busy ? busy->Stop() : 0;
    if (notified) notified->Stop();
    state.SetIterationTime(seconds);
    ReportLatencies(state, Delays(paced.sent, paced.arrived));
    state.counters["lost_records"] = static_cast<double>(paced.sent.size() - sink.received());
    state.counters["out_of_order"] = static_cast<double>(sink.out_of_order());
    // Each report stops the module's looks for a while (its threads sleep at once instead).
    state.counters["contention_reports"] =
        static_cast<double>(CpuContention::Shared().reports() - reports_before);
    if (busy) state.counters["reads_per_s"] = static_cast<double>(busy_reads) / seconds;
    if (notified) {
      state.counters["reads_per_s"] = static_cast<double>(notified->reads()) / seconds;
      state.counters["read_mismatches"] = static_cast<double>(notified->mismatches());
      // Reads that never happened count as mismatches of the run: every reader reads every
      // record that arrived.
      state.counters["reads_missing"] =
          static_cast<double>(kReaders * sink.received() -
                              std::min<uint64_t>(kReaders * sink.received(), notified->reads()));
      ReportLatencies(state, notified->read_delays(), "read_");
      state.counters["readers_looking"] = notified->lookers();
      state.counters["reader_sleeps"] = static_cast<double>(notified->sleeps());
      // The sink's call that hands the record to the readers (and wakes those that sleep),
      // and the records that the sender wrote before that call for the record ahead of them
      // had returned: they waited for it.
      const std::vector<int64_t>& handovers = sink.observer_times();
      ReportLatencies(state, handovers, "handover_");
      state.counters["sent_during_handover"] =
          static_cast<double>(SentDuringHandover(paced, handovers));
    }
    if (!all) state.SkipWithError("not every record reached the sink");
  }
}

int Listen(int32_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(fd, 1);
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

// How the receiving thread of an anchor waits for bytes: blocked in recv, or spinning on recv
// with MSG_DONTWAIT (a non-blocking receive, retried at once while nothing is there).
enum class Wait { kBlock, kSpin };

// One receive of at most `length` bytes; the result of recv (0 at the end of the stream).
ssize_t Receive(int fd, uint8_t* data, size_t length, Wait wait) {
  for (;;) {
    const ssize_t got = recv(fd, data, length, wait == Wait::kSpin ? MSG_DONTWAIT : 0);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (wait == Wait::kSpin && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      __builtin_ia32_pause();
      continue;
    }
    return got;
  }
}

bool ReadAll(int fd, uint8_t* data, size_t length, Wait wait) {
  while (length > 0) {
    const ssize_t got = Receive(fd, data, length, wait);
    if (got <= 0) return false;
    data += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

void SetNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A connected loopback TCP socket to `port` with TCP_NODELAY.
int ConnectLoopback(int32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetNoDelay(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

// Threads that never pause, as the module's busy readers do but without the module: they show
// what four busy threads alone cost a hand-over between two threads on this machine.
class BusyThreads {
 public:
  explicit BusyThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        KeepOffPinnedCpus();  // where the module's readers run
        uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++n);
      });
    }
  }
  ~BusyThreads() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Both ends wait for the other's 80 bytes as `wait` says: the echo on the first CPU, the
// timing side on the last.
void TcpPingPong(benchmark::State& state, int busy, Wait wait) {
  for (auto _ : state) {
    BusyThreads busy_threads(busy);
    const size_t trips = RoundTrips();
    int32_t port = 0;
    const int listener = Listen(&port);
    std::thread echo([&] {
      PinThread(0);
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      SetNoDelay(fd);
      uint8_t buffer[kPingBytes];
      while (ReadAll(fd, buffer, sizeof(buffer), wait)) {
        send(fd, buffer, sizeof(buffer), MSG_NOSIGNAL);
      }
      close(fd);
    });
    std::vector<int64_t> samples(trips);
    int64_t total = 0;
    RunPinned(-1, [&] {
      const int fd = ConnectLoopback(port);
      uint8_t buffer[kPingBytes] = {};
      const int64_t begin = NowNs();
      for (size_t i = 0; i < trips; ++i) {
        const int64_t t0 = NowNs();
        send(fd, buffer, sizeof(buffer), MSG_NOSIGNAL);
        ReadAll(fd, buffer, sizeof(buffer), wait);
        samples[i] = (NowNs() - t0) / 2;
      }
      total = NowNs() - begin;
      close(fd);
    });
    echo.join();
    close(listener);
    state.SetIterationTime(static_cast<double>(total) / 1e9);
    ReportLatencies(state, std::move(samples));
  }
}

struct StreamRun {
  Wait wait = Wait::kBlock;
  Pinning pinning = Pinning::kPinned;  // the sender's (and the receiver's, below)
  bool neighbour = false;
  // The receiver on the first CPU, where the module's I/O thread runs (with kPinned only).
  bool pin_receiver = false;
};

// The anchor of the module's own path: the same paced stream of frames, read by a plain thread
// (64 KiB at a time) that stamps each frame as its last byte arrives. Unlike the ping-pong,
// every write here comes from a sender that slept since the last one, and every segment is
// acknowledged at once, as on the module's connection. The receiver is left to the scheduler
// or pinned to the first CPU, where the module's I/O thread runs (where the module's threads
// are pinned: on four CPUs or more, and on two or three beside a busy neighbour; this receiver
// and the sender no more than the module's threads): the spinning one always where the run is
// pinned, the blocking one beside a busy neighbour (as the module's threads are), not in the
// plain row.
void TcpStream(benchmark::State& state, StreamRun run) {
  for (auto _ : state) {
    const PinOnFewCpus few(run.neighbour);  // with a neighbour: placed as the module's
    PacedStream paced;
    int32_t port = 0;
    const int listener = Listen(&port);
    std::thread receiver([&] {
      if (run.pin_receiver && run.pinning == Pinning::kPinned) PinThread(0);
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::vector<uint8_t> buffer(64 * 1024);
      size_t total = 0;
      size_t next = 0;
      while (next < paced.sent.size()) {
        const ssize_t got = Receive(fd, buffer.data(), buffer.size(), run.wait);
        if (got <= 0) break;
        total += static_cast<size_t>(got);
        const int64_t now = NowNs();
        while (next < paced.sent.size() && paced.ends[next] <= total) paced.arrived[next++] = now;
      }
      close(fd);
    });
    const int fd = ConnectLoopback(port);
    std::unique_ptr<BusyNeighbour> neighbour = StartNeighbour(state, run.neighbour);
    const int64_t start_ns = NowNs();
    if (!run.neighbour || neighbour->threads() > 0) {
      SendPaced(
          paced.stream, paced.ends, &paced.sent,
          [&](const uint8_t* data, size_t length) { return SendAll(fd, data, length); },
          run.pinning);
    }
    shutdown(fd, SHUT_WR);  // ends a receiver still waiting
    receiver.join();
    neighbour.reset();
    close(fd);
    close(listener);
    state.SetIterationTime(static_cast<double>(NowNs() - start_ns) / 1e9);
    ReportLatencies(state, Delays(paced.sent, paced.arrived));
    state.counters["lost_records"] =
        static_cast<double>(std::count(paced.arrived.begin(), paced.arrived.end(), int64_t{0}));
  }
}

void ZmqReqRep(benchmark::State& state) {
  for (auto _ : state) {
    const size_t trips = RoundTrips();
    void* context = zmq_ctx_new();
    void* rep = zmq_socket(context, ZMQ_REP);
    void* req = zmq_socket(context, ZMQ_REQ);
    zmq_bind(rep, "tcp://127.0.0.1:*");
    char endpoint[256];
    size_t size = sizeof(endpoint);
    zmq_getsockopt(rep, ZMQ_LAST_ENDPOINT, endpoint, &size);
    zmq_connect(req, endpoint);
    std::thread echo([&] {
      PinThread(0);
      uint8_t buffer[kPingBytes];
      for (size_t i = 0; i < trips; ++i) {
        const int got = zmq_recv(rep, buffer, sizeof(buffer), 0);
        if (got < 0) break;
        zmq_send(rep, buffer, static_cast<size_t>(got), 0);
      }
    });
    std::vector<int64_t> samples(trips);
    int64_t total = 0;
    RunPinned(-1, [&] {
      uint8_t buffer[kPingBytes] = {};
      const int64_t begin = NowNs();
      for (size_t i = 0; i < trips; ++i) {
        const int64_t t0 = NowNs();
        zmq_send(req, buffer, sizeof(buffer), 0);
        zmq_recv(req, buffer, sizeof(buffer), 0);
        samples[i] = (NowNs() - t0) / 2;
      }
      total = NowNs() - begin;
    });
    echo.join();
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(context);
    state.SetIterationTime(static_cast<double>(total) / 1e9);
    ReportLatencies(state, std::move(samples));
  }
}

}  // namespace

size_t LatencySeconds() { return EnvSize("MSGPROXY_BENCH_LATENCY_SECONDS", 2); }

void RegisterLatencyBenchmarks() {
  using R = Readers;
  Configure(benchmark::RegisterBenchmark("latency/module_10k_fps", ModuleLatency, ModuleRun{}));
  // The same frames and the same sink over HTTP on the module's own socket (mode 1).
  ModuleRun http;
  http.transport = BenchTransport::kHttpSocket;
  Configure(benchmark::RegisterBenchmark("latency/http_socket_10k_fps", ModuleLatency, http));
  Configure(benchmark::RegisterBenchmark("latency/module_10k_fps_4_readers", ModuleLatency,
                                         ModuleRun{R::kNotified}));
  ModuleRun sleeping{R::kNotified};
  sleeping.wait = ReaderWait::kSleepAtOnce;
  Configure(benchmark::RegisterBenchmark("latency/module_10k_fps_4_sleeping_readers",
                                         ModuleLatency, sleeping));
  Configure(benchmark::RegisterBenchmark("latency/module_10k_fps_4_busy_readers", ModuleLatency,
                                         ModuleRun{R::kBusy}));
  Configure(
      benchmark::RegisterBenchmark("latency/tcp_ping_pong_one_way", TcpPingPong, 0, Wait::kBlock));
  Configure(benchmark::RegisterBenchmark("latency/tcp_ping_pong_one_way_spin", TcpPingPong, 0,
                                         Wait::kSpin));
  Configure(benchmark::RegisterBenchmark("latency/tcp_ping_pong_one_way_4_busy", TcpPingPong, 4,
                                         Wait::kBlock));
  Configure(benchmark::RegisterBenchmark("latency/tcp_stream_10k_fps", TcpStream, StreamRun{}));
  Configure(benchmark::RegisterBenchmark("latency/tcp_stream_10k_fps_spin", TcpStream,
                                         StreamRun{Wait::kSpin, Pinning::kPinned, false, true}));
  Configure(benchmark::RegisterBenchmark("latency/zmq_req_rep_one_way", ZmqReqRep));

  // The busy-neighbour group: the same runs while another process keeps every CPU busy.
  const Pinning pinned = Pinning::kPinned;
  const Pinning free = Pinning::kFree;
  Configure(benchmark::RegisterBenchmark("busy/latency/module_10k_fps", ModuleLatency,
                                         ModuleRun{R::kNone, pinned, true}));
  Configure(benchmark::RegisterBenchmark("busy/latency/module_10k_fps_unpinned", ModuleLatency,
                                         ModuleRun{R::kNone, free, true}));
  Configure(benchmark::RegisterBenchmark("busy/latency/tcp_stream_10k_fps", TcpStream,
                                         StreamRun{Wait::kBlock, pinned, true, true}));
  Configure(benchmark::RegisterBenchmark("busy/latency/tcp_stream_10k_fps_unpinned", TcpStream,
                                         StreamRun{Wait::kBlock, free, true}));
  Configure(benchmark::RegisterBenchmark("busy/latency/tcp_stream_10k_fps_spin", TcpStream,
                                         StreamRun{Wait::kSpin, pinned, true, true}));
}

}  // namespace msgproxy::bench
