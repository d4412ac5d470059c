/*
 * Builds streams of "02" frames, plays the server that sends them over loopback, drives the module
 * against it and measures the result. ModuleHost connects the module while PushServer answers the
 * login and counts subscriptions on a reader thread, and CountingSink then checks the records that
 * the module notifies. Other helpers read CPU time, memory and thread data from the kernel. Thread
 * placement rests on one shared plan under g_plan_mutex: PinModuleThreads makes it from the
 * module's running threads, and the functions that keep host threads off those CPUs or report the
 * round trip read the last one made.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy/proxy.h"
#include "runtime/clock.h"
#include "transport/frame.h"
#include "worker/msg_worker.h"

namespace msgproxy::bench {

namespace {

// The width is a minimum: 7 at width 4 gives "0007", but a value with more digits is written whole
// and shifts every field after it.
void AppendNumber(std::string* out, long long value, int width) {
  char text[32];
  std::snprintf(text, sizeof(text), "%0*lld", width, value);
  out->append(text);
}

}  // namespace

// Unset and empty both give the fallback. Text that does not start with a number gives 0, as
// strtoull does, not the fallback.
size_t EnvSize(const char* name, size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == 0) return fallback;
  return static_cast<size_t>(std::strtoull(value, nullptr, 10));
}

// The remainder keeps the Key at the four characters that KeyNumber expects, so names repeat from
// 1000 on: 1000 gives "K000" again.
std::string KeyName(int n) {
  char text[16];
  std::snprintf(text, sizeof(text), "K%03d", n % 1000);
  return text;
}

int32_t Today() { return LocalDate(SystemClock().Now()); }

// The fields before the Key have fixed widths: 2 + 8 + 3 * 8 + 3 * 4 + 1 = 47 characters. With a
// 4-character Key and a 26-byte record the text has 77, and the frame's 3 extra bytes make 80.
std::string TickText(const std::string& id, int32_t date, int32_t index, const std::string& key,
                     size_t record_length) {
  std::string text = "02";
  std::string field = id.substr(0, 8);
  // The ID field is exactly 8 wide: "BENCH01" gets one space, and a longer ID has been cut by the
  // substr.
  field.resize(8, ' ');
  text += field;
  AppendNumber(&text, date, 8);
  AppendNumber(&text, index, 8);
  AppendNumber(&text, 0, 8);  // third number
  AppendNumber(&text, 0, 4);  // version
  AppendNumber(&text, static_cast<long long>(key.size()), 4);
  AppendNumber(&text, static_cast<long long>(record_length), 4);
  text += '0';  // mark: notify
  text += key;
  // A record that differs from frame to frame: price-like digits and the index.
  std::string record;
  AppendNumber(&record, index, 8);
  record += "|P=10012.50|Q=000300|";
  // The text so far has 8 + 21 = 29 characters, so the default length of 26 cuts the last three,
  // while a longer record is filled up with x. Either way the size matches the length field
  // written above.
  record.resize(record_length, 'x');
  text += record;
  return text;
}

void AppendTextFrame(std::string_view text, std::vector<uint8_t>* out) {
  // An offset and not a pointer, because the resize may move the storage.
  const size_t at = out->size();
  out->resize(at + text.size() + 3);
  EncodeTextFrame(text, out->data() + at);
}

std::vector<uint8_t> TickStream(int32_t date, size_t frames, int keys, std::vector<size_t>* offsets,
                                const std::string& id, int32_t first_index) {
  std::vector<uint8_t> stream;
  // A default frame takes 80 bytes, so 81 for each holds the whole stream without growing the
  // vector on the way.
  stream.reserve(frames * 81);
  if (offsets) offsets->reserve(frames);
  std::vector<std::string> names;
  for (int k = 0; k < keys; ++k) names.push_back(KeyName(k));
  for (size_t s = 0; s < frames; ++s) {
    // With 100 Keys and first index 1, frame 250 is index 250 / 100 + 1 = 3 of Key 250 % 100 = 50.
    // `keys` must be above 0, as it divides here.
    const int32_t index = static_cast<int32_t>(s / static_cast<size_t>(keys)) + first_index;
    AppendTextFrame(TickText(id, date, index, names[s % static_cast<size_t>(keys)]), &stream);
    if (offsets) offsets->push_back(stream.size());
  }
  return stream;
}

// ---- PushServer ----

PushServer::PushServer(const char* loopback_address, BenchTransport transport)
    : transport_(transport) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, so servers running side by side do not collide;
  // getsockname below reads the choice back for port().
  address.sin_port = 0;
  if (inet_pton(AF_INET, loopback_address, &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listen_fd_, 4) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  socklen_t size = sizeof(address);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

PushServer::~PushServer() {
  Close();
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool PushServer::Accept(std::chrono::milliseconds limit) {
  if (listen_fd_ < 0) return false;
  if (transport_ == BenchTransport::kHttpSocket) return AcceptConnectRequest(limit);
  pollfd entry{listen_fd_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  // Started only after fd_ is set, since the reader uses it without a lock. fd_ must then stay
  // unchanged until Close has joined the thread.
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

bool PushServer::AcceptAndLogin(std::chrono::milliseconds limit) {
  if (!Accept(limit)) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // The reader may have answered the login before this wait begins; the predicate then holds at
  // once, so a notification that came too early does no harm.
  return cv_.wait_for(lock, limit, [this] { return logged_in_; });
}

bool PushServer::WaitSubscriptions(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count runs over the server's whole life and is not reset: after a wait for 100, a further
  // 50 subscriptions are awaited with 150.
  return cv_.wait_for(lock, limit, [&] { return subscriptions_ >= count; });
}

void PushServer::ReadLoop() {
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  size_t fill = 0;
  while (!stop_.load()) {
    pollfd entry{fd_, POLLIN, 0};
    // Nothing wakes this poll when stop_ is set, so its 100 ms timeout bounds how long Close waits
    // for the thread.
    const int ready = poll(&entry, 1, 100);
    if (ready <= 0) continue;
    const ssize_t got = recv(fd_, buffer.data() + fill, buffer.size() - fill, 0);
    if (got <= 0) break;
    fill += static_cast<size_t>(got);
    TextCollector texts;
    // The next recv goes on at the fill that the scan returns, so a frame split over two reads is
    // completed in the buffer.
    fill = ScanFrames(buffer.data(), fill, ScanPolicy::kPushSocket, texts).fill;
    Count(texts.texts);
  }
}

void PushServer::Count(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (text.rfind("C1{", 0) == 0) {
      std::vector<uint8_t> answer;
      const char* key =
          transport_ == BenchTransport::kHttpSocket ? kBenchHttpAccessKey : kBenchAccessKey;
      AppendTextFrame(std::string("D100") + key, &answer);
      // Sent before logged_in_ is set: once AcceptAndLogin returns, the caller may write on the
      // same socket from its own thread, and those bytes must not get ahead of the answer or into
      // the middle of it.
      Write(answer.data(), answer.size());
      std::lock_guard<std::mutex> lock(mutex_);
      logged_in_ = true;
      cv_.notify_all();
    } else if (text.rfind("C4{", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++subscriptions_;
      cv_.notify_all();
    }
  }
}

bool PushServer::Write(const uint8_t* data, size_t length) {
  while (length > 0) {
    // A blocking send may still take only a part, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the other side into an error return instead of a SIGPIPE that would end the
    // benchmark.
    const ssize_t sent = send(fd_, data, length, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Needs the accepted connection, so it comes after Accept. Without the option the kernel may hold
// a small frame back until earlier data is acknowledged, and that wait would be measured as
// latency.
void PushServer::SetNoDelay() {
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void PushServer::Close() {
  // The threads are joined before the descriptor is closed; otherwise its number could be given to
  // another file while the reader still polls it. A second call finds nothing left to do, so the
  // destructor may follow an explicit Close.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (commands_.joinable()) commands_.join();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// ---- CountingSink ----

void CountingSink::OnMsgRecord(const std::string&, const std::string& key, int32_t index) {
  const int k = KeyNumber(key);
  if (k < 0 || k >= keys_) {
    // A foreign Key is not added to received_, so it cannot help to reach the target.
    out_of_order_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  int32_t& last = expected_[static_cast<size_t>(k)];
  // A gap and a late record both count: after 5, the order 7, 6, 8 adds two, one for 7 and one for
  // 6. `last` never goes back, so 8 is in order again.
  if (index != last + 1) out_of_order_.fetch_add(1, std::memory_order_relaxed);
  if (index > last) last = index;
  // The clock is read only where a figure needs it: a host's sink that counts costs little.
  if (arrivals_ != nullptr) {
    const size_t seq = Seq(k, index);
    if (seq < arrivals_->size()) (*arrivals_)[seq] = NowNs();
  }
  if (observer_ != nullptr) {
    const int64_t start = NowNs();
    observer_->OnRecord(k, index, Seq(k, index));
    observer_ns_.push_back(NowNs() - start);
  }
  // One writer (the frame thread): a plain increment that other threads may read.
  const uint64_t count = received_.load(std::memory_order_relaxed) + 1;
  // The arrival and the observer's time are stored before the count rises, and the release store
  // pairs with the load in WaitAll. A thread that sees the target reached can therefore read both
  // vectors up to that record.
  received_.store(count, std::memory_order_release);
  // Equality and not >=, so records beyond the target neither move last_ns_ nor wake the waiter
  // again.
  if (count == target_) {
    last_ns_ = NowNs();
    Wake();
  }
}

// The reverse of the numbering in TickStream: with 100 Keys and first index 1, index 3 of Key 50
// gives (3 - 1) * 100 + 50 = 250.
size_t CountingSink::Seq(int key, int32_t index) const {
  // An index below first_index_ (counted as out of order) wraps to a place beyond any stream.
  return static_cast<size_t>(index - first_index_) * static_cast<size_t>(keys_) +
         static_cast<size_t>(key);
}

void CountingSink::Wake() {
  // The counters are atomics changed outside the mutex. Taking it here closes the gap in which a
  // waiter has tested its predicate but does not sleep yet; without it the notification could be
  // lost and the wait run to its limit.
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

bool CountingSink::WaitAll(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return received_.load() >= target_; });
}

bool CountingSink::WaitRecordsNotices(uint64_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return records_notices_.load() >= count; });
}

// ---- ModuleHost ----

ModuleHost::ModuleHost(IMsgNotify* sink, const std::string& pull_address)
    : sink_(sink), pull_address_(pull_address) {
  static std::atomic<int> serial{0};
  // The process ID and the serial give each host a directory of its own, so that the remove_all of
  // one does not delete the logs of another still running.
  log_dir_ = (std::filesystem::temp_directory_path() /
              ("msgproxy-bench-" + std::to_string(getpid()) + "-" + std::to_string(++serial)))
                 .string();
  // What QelMsgProxyFactory returns; the concrete type gives the benchmark the log counters.
  cproxy_ = new CProxy();
  // proxy_ owns the object; cproxy_ is a second view of it and is not to be used after the reset
  // in the destructor.
  proxy_.reset(cproxy_);
  proxy_->Init(log_dir_);
  proxy_->AddNotify(sink_);
}

ModuleHost::~ModuleHost() {
  // Undoes the constructor step by step: sink, Fini, object, and last the directory that Init was
  // given. The error_code form keeps a failed removal from throwing out of the destructor.
  proxy_->RemoveNotify(sink_);
  proxy_->Fini();
  proxy_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(log_dir_, ignored);
}

bool ModuleHost::Connect(PushServer& server, int keys) {
  if (server.transport() == BenchTransport::kHttpSocket) {
    // The HTTP socket's address is the push host text, with the server's port in it.
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    proxy_->AddConnectInfo(kBenchHttpAccessKey, kBenchId, address, pull_address_, server.port());
    if (proxy_->MsgConnect(kBenchId, 1) != 1) return false;
  } else {
    proxy_->AddConnectInfo(kBenchAccessKey, kBenchId, "127.0.0.1", pull_address_, server.port());
    if (proxy_->MsgConnect(kBenchId, 3) != 1) return false;
  }
  // Accepting after MsgConnect on the same thread works because the socket has been listening
  // since the server was built: the kernel queues the module's connection until it is accepted.
  if (!server.AcceptAndLogin()) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The server has sent its login answer, but the module may not have handled it yet, so its own
  // state is polled for up to 10 s before any item is subscribed.
  while (proxy_->IsMsgConnected(kBenchId) != 1) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int k = 0; k < keys; ++k) {
    if (proxy_->AddMsg(kBenchId, KeyName(k), 0) != 1) return false;
  }
  // Waits until the server has counted the subscriptions, so that a stream written after a true
  // result does not run ahead of them.
  return server.WaitSubscriptions(static_cast<size_t>(keys));
}

// ---- measuring ----

double Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Takes an existing value without interpolation: p = 0.5 of 10 values gives position 5, the
  // sixth. The min keeps p = 1 on the last value instead of one past it.
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return static_cast<double>(sorted[at]);
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  // statm counts in pages: the first number is the total size, read only to reach the second, the
  // resident part. Both stay 0 when the file cannot be opened.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double WaitForCatchUpPulls(std::chrono::steady_clock::time_point subscribed) {
  // Taken ahead of the sleep, so that the result contains the cost of the pulls and not just the
  // quiet spells after them.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_until(subscribed +
                                std::chrono::seconds(CMsgWorker::kSecondCatchUpSeconds + 1));
  for (int spell = 0; spell < 60; ++spell) {
    const double spell_before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (ProcessCpuSeconds() - spell_before < 0.005) break;
  }
  return ProcessCpuSeconds() - before;
}

namespace {

// The CPUs the process may use, in order (empty when they cannot be read).
std::vector<int> AllowedCpuList() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  // Reads the mask of the calling thread. From a thread already pinned to one CPU the list has a
  // single entry, so plans and counts from the end must be made on a thread that still has its
  // full mask.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

// The set of CPU `n` of the process's allowed CPUs (counted from the end when negative); false
// when there is no such CPU.
bool OneAllowedCpu(int n, cpu_set_t* one) {
  const std::vector<int> cpus = AllowedCpuList();
  const int count = static_cast<int>(cpus.size());
  // With allowed CPUs 2, 3, 6 and 7, n = 0 means CPU 2, n = -1 means CPU 7, and n = 4 or n = -5
  // gives false.
  const int at = n < 0 ? count + n : n;
  if (at < 0 || at >= count) return false;
  CPU_ZERO(one);
  CPU_SET(cpus[static_cast<size_t>(at)], one);
  return true;
}

void PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
}

// The time a cache line takes from CPU `a` to CPU `b` and back, ns: the best of a few rounds
// of a ping-pong between two threads pinned there. On a virtual machine two CPUs may share a
// cache or sit on different dies (45 against 240 ns here), and which do changes over minutes.
double RoundTripNs(int a, int b) {
  constexpr int kTrips = 2000;
  constexpr int kRounds = 3;
  alignas(64) std::atomic<int> line{0};
  double best = 1e18;
  std::thread partner([&] {
    PinTo(b);
    for (int i = 0; i < kRounds * kTrips; ++i) {
      // Trip i is the pair 2i + 1 from the timer and 2i + 2 from the partner. The values only
      // rise, up to 12000 after 3 * 2000 trips, so neither side can take an old value for a new
      // one. Both must run the same number of trips, or one would spin for ever.
      while (line.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      line.store(2 * i + 2, std::memory_order_release);
    }
  });
  std::thread timer([&] {
    PinTo(a);
    for (int round = 0; round < kRounds; ++round) {
      const int64_t start = NowNs();
      for (int k = 0; k < kTrips; ++k) {
        const int i = round * kTrips + k;
        line.store(2 * i + 1, std::memory_order_release);
        while (line.load(std::memory_order_acquire) != 2 * i + 2) {
        }
      }
      // The lowest of the three averages, so that a round disturbed by the partner's start or by
      // another thread does not decide.
      best = std::min(best, static_cast<double>(NowNs() - start) / kTrips);
    }
  });
  timer.join();
  partner.join();
  return best;
}

// Where the benchmark puts its threads: the socket's I/O thread on the first allowed CPU (where
// the limit's receiver runs), the sender on the last, the frame thread on the CPU nearest to
// the I/O thread's (measured when the plan is made), the log's writer on the next one free,
// everything else on the CPUs left.
struct CpuPlan {
  // -1 means no CPU was chosen, and PinModuleThreads then leaves that thread alone. The sender's
  // CPU is not kept here: it is the last allowed one, which PinThread(-1) finds by itself.
  int io = -1;
  int frame = -1;
  int log = -1;
  double frame_round_trip_ns = 0;
  std::vector<int> left;
};

std::mutex g_plan_mutex;
CpuPlan g_plan;  // the last plan made; guarded by g_plan_mutex

// The fewest allowed CPUs on which runs pin: 4, or 2 while a PinOnFewCpus lives.
constexpr int kFewestPinnedCpus = 4;
std::atomic<int> g_fewest_pinned_cpus{kFewestPinnedCpus};

bool PinningOn() {
  return AllowedCpus() >= g_fewest_pinned_cpus.load() && EnvSize("MSGPROXY_BENCH_PIN", 1) != 0;
}

// With CPUs 0 to 5 the I/O thread gets 0 and the sender 5; if 2 answers 0 fastest, it is the frame
// thread's, the log gets 1, and 3 and 4 are left. With four CPUs none is left, and with three the
// log has no place either.
CpuPlan MakeCpuPlan() {
  CpuPlan plan;
  const std::vector<int> cpus = AllowedCpuList();
  if (cpus.size() < 2 || static_cast<int>(cpus.size()) < g_fewest_pinned_cpus.load()) return plan;
  plan.io = cpus.front();
  const int sender = cpus.back();
  double best = 1e18;
  for (int cpu : cpus) {
    if (cpu == plan.io || cpu == sender) continue;
    const double trip = RoundTripNs(plan.io, cpu);
    if (trip < best) {
      best = trip;
      plan.frame = cpu;
    }
  }
  plan.frame_round_trip_ns = best;
  if (plan.frame < 0) {  // two CPUs: the frame thread where the I/O thread wakes it
    plan.frame = plan.io;
    plan.frame_round_trip_ns = 0;
  }
  for (int cpu : cpus) {
    if (cpu == plan.io || cpu == sender || cpu == plan.frame) continue;
    if (plan.log < 0) {
      plan.log = cpu;
    } else {
      plan.left.push_back(cpu);
    }
  }
  return plan;
}

// The CPUs left by the last plan; false when pinning is off or none is left.
bool LeftOverCpus(cpu_set_t* left) {
  if (!PinningOn()) return false;
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  CPU_ZERO(left);
  for (int cpu : g_plan.left) CPU_SET(cpu, left);
  // Callers set the mask only on true, because the kernel refuses one without any CPU.
  return !g_plan.left.empty();
}

}  // namespace

int AllowedCpus() {
  const size_t count = AllowedCpuList().size();
  // An unreadable mask counts as one CPU, which is too few for pinning.
  return count > 0 ? static_cast<int>(count) : 1;
}

double ThreadCpuSeconds(const char* name) {
  double total = 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Adds up the threads of that name alive now. One that has ended is gone from the directory, and
  // its time with it.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // After the name in parentheses: state (field 3) ... utime (14) and stime (15).
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // The search ran from the end because a thread name may itself contain ")". Skipping that
    // character and the space after it makes the first field read number 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14) utime = std::stod(field);
      if (n == 15) stime = std::stod(field);
    }
    total += (utime + stime) / ticks;
  }
  return total;
}

PinOnFewCpus::PinOnFewCpus(bool wanted) : wanted_(wanted) {
  if (wanted_) g_fewest_pinned_cpus = 2;
}

PinOnFewCpus::~PinOnFewCpus() {
  // Sets the constant back and not an earlier value, so two wanted objects must not overlap: the
  // first to end would take the lower limit away from the other.
  if (wanted_) g_fewest_pinned_cpus = kFewestPinnedCpus;
}

void KeepOffPinnedCpus() {
  cpu_set_t left;
  // Works from the last plan, so it has an effect only after PinModuleThreads; before that, or
  // after ForgetCpuPlan, the thread keeps its mask.
  if (LeftOverCpus(&left)) pthread_setaffinity_np(pthread_self(), sizeof(left), &left);
}

int LeftOverCpuCount() {
  cpu_set_t left;
  return LeftOverCpus(&left) ? CPU_COUNT(&left) : 0;
}

void PinThread(int n) {
  if (!PinningOn()) return;
  cpu_set_t one;
  if (OneAllowedCpu(n, &one)) pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
}

int PinModuleThreads() {
  if (!PinningOn()) return 0;
  // Made before the lock is taken, since it spins through a ping-pong for each candidate CPU and
  // readers of the old plan would have to wait.
  const CpuPlan plan = MakeCpuPlan();
  {
    std::lock_guard<std::mutex> lock(g_plan_mutex);
    // Must be stored before LeftOverCpus below reads it. The inner block ends the lock first,
    // because LeftOverCpus takes the same mutex and would deadlock.
    g_plan = plan;
  }
  // The pull and timer threads wake now and then for milliseconds of work (a second's pulls):
  // on the frame thread's CPU they would hold it off for a scheduler slice.
  const std::pair<const char*, int> places[] = {
      {"mp-socket-io", plan.io}, {"mp-frames", plan.frame}, {"mp-log", plan.log}};
  static const char* const kElsewhere[] = {"mp-requests", "mp-timer"};
  cpu_set_t left;
  const bool have_left = LeftOverCpus(&left);
  int pinned = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The entries are named by thread ID, which sched_setaffinity accepts, so this thread can
    // place the others without their handles.
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    for (const auto& [place_name, cpu] : places) {
      if (name != place_name || cpu < 0) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(tid, sizeof(one), &one) == 0) ++pinned;
    }
    for (const char* other : kElsewhere) {
      if (have_left && name == other && sched_setaffinity(tid, sizeof(left), &left) == 0) ++pinned;
    }
  }
  return pinned;
}

double FrameCpuRoundTripNs() {
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  return g_plan.frame_round_trip_ns;
}

bool StartPushRun(benchmark::State& state, ModuleHost& host, PushServer& server, Pinning pinning) {
  // Comes before the pinning, which finds only threads that are already running.
  if (!host.Connect(server, kBenchKeys)) {
    state.SkipWithError("the module did not connect and subscribe");
    return false;
  }
  if (pinning == Pinning::kFree) {
    // A plan left from an earlier pinned run would otherwise still confine host threads in this
    // free one.
    ForgetCpuPlan();
    state.counters["pinned_threads"] = 0;
    return true;
  }
  state.counters["pinned_threads"] = PinModuleThreads();
  state.counters["io_frame_round_trip_ns"] = FrameCpuRoundTripNs();
  return true;
}

void ForgetCpuPlan() {
  std::lock_guard<std::mutex> lock(g_plan_mutex);
  g_plan = CpuPlan();
}

void RunPinned(int n, const std::function<void()>& body) {
  // A thread of its own, so that the caller keeps its mask; pinning the caller would shrink the
  // CPU list that later plans start from. The join also keeps the captured references valid.
  std::thread thread([&] {
    PinThread(n);
    body();
  });
  thread.join();
}

void RunOn(Pinning pinning, int n, const std::function<void()>& body) {
  if (pinning == Pinning::kPinned) {
    RunPinned(n, body);
    return;
  }
  // The free case gets a new thread too, so the two cases differ in placement and not in how the
  // body is started.
  std::thread thread(body);
  thread.join();
}

int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

}  // namespace msgproxy::bench
