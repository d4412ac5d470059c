// Push throughput from end to end, and the two anchors of the same run: a plain loopback
// receiver that only receives, scans and checksums the same byte stream, and ZeroMQ PUSH/PULL
// moving the same 80-byte frames. The busy-neighbour group runs the module (pinned and left to
// the scheduler) and the plain receiver again while another process keeps every CPU busy.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <memory>
#include <thread>

#include "bench_support.h"
#include "benches.h"
#include "busy_neighbour.h"
#include "log/pax_log.h"
#include "runtime/cpu_contention.h"
#include "transport/frame.h"

namespace msgproxy::bench {

namespace {

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;  // end offset of every frame
};

const Stream& PushStream() {
  static const Stream stream = [] {
    Stream s;
    s.bytes = TickStream(Today(), PushFrames(), kBenchKeys, &s.ends);
    return s;
  }();
  return stream;
}

// Checks every frame's checksum and counts the good ones.
class ChecksumCounter final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t, const uint8_t* data, size_t length) override {
    if (length > 0 && FrameChecksum(data + 1, length - 1) == data[0]) ++frames;
    return 1;
  }
  uint64_t frames = 0;
};

// Starts a busy neighbour when `wanted` (null otherwise); false, with the run marked as failed,
// when it did not start.
bool StartNeighbour(benchmark::State& state, bool wanted,
                    std::unique_ptr<BusyNeighbour>* neighbour) {
  if (!wanted) return true;
  *neighbour = std::make_unique<BusyNeighbour>();
  state.counters["neighbour_threads"] = (*neighbour)->threads();
  if ((*neighbour)->threads() > 0) return true;
  state.SkipWithError("the busy neighbour did not start");
  return false;
}

void ModulePush(benchmark::State& state, Pinning pinning, bool with_neighbour,
                BenchTransport transport) {
  const Stream& stream = PushStream();
  const uint64_t frames = stream.ends.size();
  for (auto _ : state) {
    const PinOnFewCpus few(with_neighbour);  // with a neighbour: placed as the limit's
    CountingSink sink(kBenchKeys);
    PushServer server("127.0.0.1", transport);
    ModuleHost host(&sink);
    if (!StartPushRun(state, host, server, pinning)) break;
    sink.Arm(frames);
    std::unique_ptr<BusyNeighbour> neighbour;  // after the CPU plan, as a host makes it at start
    if (!StartNeighbour(state, with_neighbour, &neighbour)) break;
    const uint64_t lost_before = CPaxLog::Instance().LostLines();
    const double cpu_before = ProcessCpuSeconds();
    const double io_before = ThreadCpuSeconds("mp-socket-io");
    const double frames_before = ThreadCpuSeconds("mp-frames");
    const uint64_t reports_before = CpuContention::Shared().reports();
    const int64_t start = NowNs();
    bool written = false;
    RunOn(pinning, -1, [&] { written = server.Write(stream.bytes.data(), stream.bytes.size()); });
    const bool all = written && sink.WaitAll(std::chrono::seconds(120));
    const int64_t end = all ? sink.last_arrival_ns() : NowNs();
    neighbour.reset();
    const double cpu = ProcessCpuSeconds() - cpu_before;  // every thread, the sender's too
    const double io_cpu = ThreadCpuSeconds("mp-socket-io") - io_before;
    const double frames_cpu = ThreadCpuSeconds("mp-frames") - frames_before;
    CPaxLog::Instance().Flush();
    const uint64_t lost_lines = CPaxLog::Instance().LostLines() - lost_before;
    // Every record stored: each item holds exactly its records.
    uint64_t stored = 0;
    for (int k = 0; k < kBenchKeys; ++k) {
      if (IMsgItem* item = host.proxy().GetMsg(kBenchId, KeyName(k))) {
        stored += static_cast<uint64_t>(item->GetRecordCount());
      }
    }
    const double seconds = static_cast<double>(end - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = static_cast<double>(sink.received()) / seconds;
    state.counters["lost_records"] = static_cast<double>(frames - sink.received());
    state.counters["out_of_order"] = static_cast<double>(sink.out_of_order());
    state.counters["not_stored"] = static_cast<double>(frames - std::min(frames, stored));
    state.counters["lost_log_lines"] = static_cast<double>(lost_lines);
    state.counters["cpu_ns_per_frame"] = cpu * 1e9 / static_cast<double>(frames);
    // How busy the two threads of the path were: the one near 1 holds the figure back.
    state.counters["io_thread_busy"] = io_cpu / seconds;
    state.counters["frame_thread_busy"] = frames_cpu / seconds;
    state.counters["log_lines_per_record"] = LogInfoEnabled() ? 1 : 0;
    // Each report stops the module's looks for a while (its threads sleep at once instead).
    state.counters["contention_reports"] =
        static_cast<double>(CpuContention::Shared().reports() - reports_before);
    if (!all) state.SkipWithError("not every record reached the sink");
  }
}

void RecvLimit(benchmark::State& state, bool with_neighbour) {
  const Stream& stream = PushStream();
  const uint64_t frames = stream.ends.size();
  for (auto _ : state) {
    const PinOnFewCpus few(with_neighbour);  // with a neighbour: placed as the module's
    std::unique_ptr<BusyNeighbour> neighbour;
    PushServer server;
    ChecksumCounter counter;
    int64_t end = 0;
    std::thread receiver([&] {
      PinThread(0);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The module's socket options.
      const int receive_buffer = 65536;
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(server.port()));
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return;
      }
      std::vector<uint8_t> buffer(kReceiveBufferSize);
      size_t fill = 0;
      while (counter.frames < frames) {
        const size_t want = std::min(buffer.size() - fill, kMaxReceiveChunk);
        const ssize_t got = recv(fd, buffer.data() + fill, want, 0);
        if (got <= 0) break;
        fill += static_cast<size_t>(got);
        fill = ScanFrames(buffer.data(), fill, ScanPolicy::kPushSocket, counter).fill;
      }
      end = NowNs();
      close(fd);
    });
    if (!server.Accept()) {
      receiver.join();
      state.SkipWithError("no connection");
      break;
    }
    if (!StartNeighbour(state, with_neighbour, &neighbour)) {
      server.Close();  // ends the receiver's connection
      receiver.join();
      break;
    }
    const int64_t start = NowNs();
    RunPinned(-1, [&] { server.Write(stream.bytes.data(), stream.bytes.size()); });
    receiver.join();
    neighbour.reset();
    const double seconds = static_cast<double>(end - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = static_cast<double>(counter.frames) / seconds;
    state.counters["lost_records"] = static_cast<double>(frames - counter.frames);
  }
}

void ZmqPushPull(benchmark::State& state) {
  const Stream& stream = PushStream();
  const uint64_t frames = stream.ends.size();
  for (auto _ : state) {
    void* context = zmq_ctx_new();
    void* push = zmq_socket(context, ZMQ_PUSH);
    void* pull = zmq_socket(context, ZMQ_PULL);
    zmq_bind(push, "tcp://127.0.0.1:*");
    char endpoint[256];
    size_t size = sizeof(endpoint);
    zmq_getsockopt(push, ZMQ_LAST_ENDPOINT, endpoint, &size);
    zmq_connect(pull, endpoint);
    // One message through first, so that the connection is up before the clock starts.
    zmq_send(push, "x", 1, 0);
    char first[8];
    zmq_recv(pull, first, sizeof(first), 0);
    uint64_t received = 0;
    int64_t end = 0;
    std::thread receiver([&] {
      PinThread(0);
      uint8_t message[256];
      while (received < frames) {
        const int got = zmq_recv(pull, message, sizeof(message), 0);
        if (got < 0) break;
        ++received;
      }
      end = NowNs();
    });
    const int64_t start = NowNs();
    RunPinned(-1, [&] {
      size_t from = 0;
      for (size_t end_offset : stream.ends) {
        zmq_send(push, stream.bytes.data() + from, end_offset - from, 0);
        from = end_offset;
      }
    });
    receiver.join();
    const double seconds = static_cast<double>(end - start) / 1e9;
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = static_cast<double>(received) / seconds;
    state.counters["lost_records"] = static_cast<double>(frames - received);
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
  }
}

}  // namespace

void RegisterPushBenchmarks() {
  const char* module_name = LogInfoEnabled() ? "push/module/log_default" : "push/module/log_error";
  constexpr BenchTransport kPush = BenchTransport::kPushSocket;
  Configure(benchmark::RegisterBenchmark(module_name, ModulePush, Pinning::kPinned, false, kPush));
  // The same frames and the same sink over HTTP on the module's own socket (mode 1).
  const char* http_name = LogInfoEnabled() ? "push/module/http_socket_log_default"
                                           : "push/module/http_socket_log_error";
  Configure(benchmark::RegisterBenchmark(http_name, ModulePush, Pinning::kPinned, false,
                                         BenchTransport::kHttpSocket));
  Configure(benchmark::RegisterBenchmark("push/limit_recv_scan", RecvLimit, false));
  Configure(benchmark::RegisterBenchmark("push/zmq_push_pull", ZmqPushPull));
  // The busy-neighbour group.
  Configure(
      benchmark::RegisterBenchmark("busy/push/module", ModulePush, Pinning::kPinned, true, kPush));
  Configure(benchmark::RegisterBenchmark("busy/push/module_unpinned", ModulePush, Pinning::kFree,
                                         true, kPush));
  Configure(benchmark::RegisterBenchmark("busy/push/limit_recv_scan", RecvLimit, true));
}

}  // namespace msgproxy::bench
