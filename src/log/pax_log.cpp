#include "log/pax_log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/cpu_relax.h"
#include "runtime/prefetch.h"
#include "runtime/thread_annotations.h"
#include "runtime/thread_name.h"

namespace msgproxy {

namespace {

constexpr size_t kQueueSlots = CPaxLog::kQueueLines;  // lines waiting for the writer thread
constexpr size_t kPendingLimit = 100000;              // lines kept before the first storage()
// How long the writer keeps looking for more lines after it has written a batch before it
// goes to sleep; while it looks, writers of lines need not wake it (unless many wait).
constexpr std::chrono::milliseconds kLinger{1};
// Waiting lines that wake a lingering writer at once, so that batches stay short.
constexpr size_t kWakeBatch = 4096;
constexpr std::chrono::milliseconds kFlushWait{5000};

spdlog::level::level_enum ToSpd(CPaxLog::Lvl level) {
  return level == CPaxLog::kError ? spdlog::level::err : spdlog::level::info;
}

// Formats whole lines, "<yyyy-mm-dd HH:MM:SS.ffffff> <E|I> <thread id> <text>", the local
// date and time text made once per second. Writer thread only.
class LineFormatter {
 public:
  // Appends the line and its end to `out`; returns the local day of the line (a number that
  // changes with the date).
  int Append(spdlog::level::level_enum level, spdlog::log_clock::time_point time, size_t thread_id,
             std::string_view text, std::string* out) {
    const int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    int64_t second = micros / 1000000;
    int64_t fraction = micros % 1000000;
    if (fraction < 0) {
      fraction += 1000000;
      --second;
    }
    if (second != second_) SetSecond(second);
    char head[64];
    std::memcpy(head, clock_text_, kClockLength);
    char* p = head + kClockLength;
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += 6;
    *p++ = ' ';
    *p++ = level >= spdlog::level::err ? 'E' : 'I';
    *p++ = ' ';
    p = std::to_chars(p, head + sizeof(head), thread_id).ptr;
    *p++ = ' ';
    out->append(head, static_cast<size_t>(p - head));
    out->append(text);
    out->push_back('\n');
    return day_;
  }

 private:
  static constexpr size_t kClockLength = 19;  // "yyyy-mm-dd HH:MM:SS"

  void SetSecond(int64_t second) {
    second_ = second;
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm) != kClockLength) {
      std::memset(text, '0', kClockLength);
    }
    std::memcpy(clock_text_, text, kClockLength);
    day_ = (tm.tm_year + 1900) * 1000 + tm.tm_yday;
  }

  int64_t second_ = INT64_MIN;
  char clock_text_[kClockLength] = {};
  int day_ = 0;
};

}  // namespace

// Lines handed over and not yet written: their texts packed into one byte area. Lines before
// `first` were dropped (the writer fell behind) and are skipped.
struct LineBatch {
  struct Line {
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point time;
    size_t thread_id;
    size_t offset;  // into text
    size_t length;
  };
  std::vector<Line> lines;
  std::vector<char> text;
  size_t first = 0;

  size_t waiting() const { return lines.size() - first; }
  std::string_view TextOf(const Line& line) const {
    return std::string_view(text.data() + line.offset, line.length);
  }
  void Clear() {
    lines.clear();
    text.clear();
    first = 0;
  }
  // Removes the dropped lines for good once they are as many as the live ones.
  void CompactIfWorthIt() {
    if (first < kQueueSlots) return;
    const size_t cut = lines[first].offset;
    text.erase(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut));
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    for (Line& line : lines) line.offset -= cut;
    first = 0;
  }
};

// Where the writer's lines go: the log file and the echo (spdlog sinks that write what they are
// given as it is), or memory until a file is chosen; and the extra destinations, which get one
// message per line. The file gets whole batches: the writer formats the lines itself, and each
// run of lines of one local day reaches the file sink as one message (one write).
class LogTargets {
 public:
  void SetTargets(spdlog::sink_ptr file, spdlog::sink_ptr echo) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    file_ = std::move(file);
    echo_ = std::move(echo);
    if (file_) {
      for (const PendingLine& line : pending_) {
        Format(line.level, line.time, line.thread_id, line.text);
      }
      pending_.clear();
      EndChunk();
      file_->flush();
    }
  }
  void AddExtra(spdlog::sink_ptr sink) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    extra_.push_back(std::move(sink));
  }
  void RemoveExtra(const spdlog::sink_ptr& sink) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    extra_.erase(std::remove(extra_.begin(), extra_.end(), sink), extra_.end());
  }
  uint64_t PendingDropped() const { return pending_dropped_.load(); }

  // Writes the live lines of `batch`; sets *error_seen when one is an error line. Writer
  // thread only. A destination that fails loses what it was given; the others go on.
  void Write(const LineBatch& batch, bool* error_seen) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (size_t i = batch.first; i < batch.lines.size(); ++i) {
      const LineBatch::Line& line = batch.lines[i];
      const std::string_view text = batch.TextOf(line);
      if (line.level >= spdlog::level::err) *error_seen = true;
      if (!file_) Keep(line, text);
      if (file_ || echo_) Format(line.level, line.time, line.thread_id, text);
      if (!extra_.empty()) ToExtras(line.level, line.time, line.thread_id, text);
    }
    EndChunk();
  }
  void Flush() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (spdlog::sinks::sink* sink : {file_.get(), echo_.get()}) {
      if (sink) Try([&] { sink->flush(); });
    }
    for (auto& sink : extra_) Try([&] { sink->flush(); });
  }

 private:
  struct PendingLine {
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point time;
    size_t thread_id;
    std::string text;
  };

  template <typename Call>
  static void Try(Call&& call) {
    try {
      call();
    } catch (...) {
      // A line that cannot be written is lost; the writer goes on.
    }
  }

  void Keep(const LineBatch::Line& line, std::string_view text) REQUIRES(mutex_) {
    if (pending_.size() >= kPendingLimit) {
      pending_.pop_front();
      pending_dropped_.fetch_add(1);
    }
    pending_.push_back({line.level, line.time, line.thread_id, std::string(text)});
  }

  // Adds one formatted line to the chunk; a line of another local day ends the chunk first,
  // so that the daily file sink puts each chunk in the file of its day.
  void Format(spdlog::level::level_enum level, spdlog::log_clock::time_point time, size_t thread_id,
              std::string_view text) REQUIRES(mutex_) {
    const size_t before = chunk_.size();
    const int day = formatter_.Append(level, time, thread_id, text, &chunk_);
    if (before > 0 && day != chunk_day_) {
      std::string line = chunk_.substr(before);
      chunk_.resize(before);
      EndChunk();
      chunk_ = std::move(line);
    }
    if (before == 0 || day != chunk_day_) {
      chunk_day_ = day;
      chunk_time_ = time;
    }
  }

  // Hands the chunk to the file and the echo as one message (without its last line end,
  // which the sink adds).
  void EndChunk() REQUIRES(mutex_) {
    if (chunk_.empty()) return;
    spdlog::details::log_msg msg(chunk_time_, spdlog::source_loc{}, "", spdlog::level::info,
                                 spdlog::string_view_t(chunk_.data(), chunk_.size() - 1));
    for (spdlog::sinks::sink* sink : {file_.get(), echo_.get()}) {
      if (sink) Try([&] { sink->log(msg); });
    }
    chunk_.clear();
  }

  void ToExtras(spdlog::level::level_enum level, spdlog::log_clock::time_point time,
                size_t thread_id, std::string_view text) REQUIRES(mutex_) {
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, "", level,
                                 spdlog::string_view_t(text.data(), text.size()));
    msg.thread_id = thread_id;
    for (auto& sink : extra_) Try([&] { sink->log(msg); });
  }

  // Taken by the writer for each batch, by storage() and by the sink changes; a leaf (the
  // sinks it calls take only their own locks).
  Mutex mutex_;
  spdlog::sink_ptr file_ GUARDED_BY(mutex_);
  spdlog::sink_ptr echo_ GUARDED_BY(mutex_);
  std::vector<spdlog::sink_ptr> extra_ GUARDED_BY(mutex_);
  std::deque<PendingLine> pending_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> pending_dropped_{0};  // read without the lock by LostLines
  LineFormatter formatter_ GUARDED_BY(mutex_);
  std::string chunk_ GUARDED_BY(mutex_);  // formatted lines not yet handed to the file
  int chunk_day_ GUARDED_BY(mutex_) = 0;
  spdlog::log_clock::time_point chunk_time_ GUARDED_BY(mutex_);
};

// A lock held for a few dozen nanoseconds at a time: taking it is one atomic exchange and
// leaving it a plain store, where a mutex pays a second locked instruction (a full fence, which
// waits for every store the caller made before, such as a record just written) on the way out.
// A waiter that does not get it soon yields the processor.
class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() RELEASE() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Holds a SpinLock for its scope.
class SCOPED_CAPABILITY SpinLockHold {
 public:
  explicit SpinLockHold(SpinLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~SpinLockHold() RELEASE() { lock_.unlock(); }
  SpinLockHold(const SpinLockHold&) = delete;
  SpinLockHold& operator=(const SpinLockHold&) = delete;

 private:
  SpinLock& lock_;
};

// The writer: lines are appended to `pending` under `queue_lock` (a short copy, no allocation
// once the buffers have grown, no wake-up while the writer is awake); the writer thread takes
// the whole batch at once and formats and writes it outside the lock. The writer sleeps and is
// woken under `sleep_mutex`, which is taken before `queue_lock` when both are held.
//
// Lock order: storage_mutex, flush_mutex, sleep_mutex, queue_lock; the targets' lock is taken
// alone (by the writer with none of these held, by storage() under storage_mutex).
struct CPaxLog::Impl {
  std::shared_ptr<LogTargets> targets;              // set at construction, then only read
  Mutex storage_mutex;                              // one storage() at a time
  Mutex flush_mutex ACQUIRED_AFTER(storage_mutex);  // one Flush at a time

  SpinLock queue_lock ACQUIRED_AFTER(sleep_mutex, flush_mutex);
  LineBatch pending GUARDED_BY(queue_lock);
  uint64_t queued GUARDED_BY(queue_lock) = 0;  // lines handed over so far
  // Only then does a new line need to wake the writer.
  bool writer_asleep GUARDED_BY(queue_lock) = false;
  bool flush_requested GUARDED_BY(queue_lock) = false;
  bool stopping GUARDED_BY(queue_lock) = false;

  Mutex sleep_mutex ACQUIRED_AFTER(flush_mutex);  // the writer sleeps under it
  std::condition_variable wake;                   // the writer: lines, a flush request or the stop
  std::condition_variable done;                   // Flush callers: a batch was written
  // Lines handed over before a flushed batch, all written or dropped.
  uint64_t flushed GUARDED_BY(sleep_mutex) = 0;
  std::atomic<uint64_t> overruns{0};
  std::thread writer;

  void Append(spdlog::level::level_enum level, std::string_view text) EXCLUDES(queue_lock);
  void RunWriter() EXCLUDES(sleep_mutex, queue_lock);
  // Whether the writer has something to do.
  bool Ready() const REQUIRES(queue_lock) {
    return pending.waiting() > 0 || flush_requested || stopping;
  }
  // Wakes the writer (from any thread but the writer; without queue_lock held).
  void WakeWriter() EXCLUDES(sleep_mutex, queue_lock) {
    MutexLock lock(sleep_mutex);
    wake.notify_one();
  }
};

// Asks for the cache line of `buffer[index]` to be written, when within its capacity.
template <typename T>
void PrefetchForWrite(const std::vector<T>& buffer, size_t index) {
  if (index < buffer.capacity()) PrefetchForWrite(buffer.data() + index);
}

void CPaxLog::Impl::Append(spdlog::level::level_enum level, std::string_view text) {
  const spdlog::log_clock::time_point now = spdlog::log_clock::now();
  const size_t thread_id = spdlog::details::os::thread_id();
  bool wake_writer;
  {
    SpinLockHold lock(queue_lock);
    if (pending.waiting() >= kQueueSlots) {  // the writer is behind: the oldest line goes
      ++pending.first;
      overruns.fetch_add(1, std::memory_order_relaxed);
      pending.CompactIfWorthIt();
    }
    pending.lines.push_back({level, now, thread_id, pending.text.size(), text.size()});
    pending.text.insert(pending.text.end(), text.begin(), text.end());
    // The writer's core read these buffers last: asking for the next lines' cache lines now
    // keeps the caller's next fence from waiting for them to come over.
    PrefetchForWrite(pending.text, pending.text.size() + 128);
    PrefetchForWrite(pending.text, pending.text.size() + 192);
    PrefetchForWrite(pending.lines, pending.lines.size() + 2);
    ++queued;
    // A sleeping writer needs the wake-up; a lingering one only once many lines wait.
    wake_writer = writer_asleep || pending.waiting() == kWakeBatch;
    writer_asleep = false;  // one wake-up is enough
  }
  if (wake_writer) WakeWriter();
}

void CPaxLog::Impl::RunWriter() {
  LineBatch batch;
  for (;;) {
    bool flush = false;
    uint64_t handed_over = 0;
    {
      MutexLock sleep(sleep_mutex);
      auto ready = [&] {
        SpinLockHold lock(queue_lock);
        return Ready();
      };
      if (!ready()) wake.wait_for(sleep.native(), kLinger, ready);
      for (;;) {
        {
          SpinLockHold lock(queue_lock);
          writer_asleep = !Ready();
          if (!writer_asleep) break;
        }
        // A producer that saw writer_asleep takes sleep_mutex to wake us, which it can do
        // only once this wait has released it.
        wake.wait(sleep.native());
      }
    }
    {
      SpinLockHold lock(queue_lock);
      if (stopping && pending.waiting() == 0 && !flush_requested) return;
      std::swap(batch, pending);
      flush = flush_requested;
      flush_requested = false;
      handed_over = queued;  // each of them is in this batch, written before, or dropped
    }
    bool error_seen = false;
    try {
      targets->Write(batch, &error_seen);
    } catch (...) {
      // Lines that cannot be formatted (memory) are lost; the writer goes on.
    }
    batch.Clear();                              // keeps the buffers for the next batch
    if (flush || error_seen) targets->Flush();  // error lines reach the file at once
    MutexLock sleep(sleep_mutex);
    if (flush) flushed = handed_over;
    done.notify_all();
  }
}

namespace {
thread_local CPaxLog::Lvl t_level = CPaxLog::kInfo;
}  // namespace

CPaxLog::CPaxLog() : impl_(std::make_unique<Impl>()) {
  impl_->targets = std::make_shared<LogTargets>();
  impl_->writer = std::thread([impl = impl_.get()] {
    NameThisThread(kLogThreadName);
    impl->RunWriter();
  });
  const char* level = std::getenv("MSGPROXY_LOG_LEVEL");
  info_enabled_ = !(level && strcasecmp(level, "error") == 0);
}

CPaxLog::~CPaxLog() {
  Flush();
  {
    SpinLockHold lock(impl_->queue_lock);
    impl_->stopping = true;
  }
  impl_->WakeWriter();
  if (impl_->writer.joinable()) impl_->writer.join();  // after it has written what was queued
}

CPaxLog& CPaxLog::Instance() {
  static CPaxLog instance;  // built at load (kLoadTimeInit below), destroyed at unload
  return instance;
}

void CPaxLog::storage(const std::string& dir, const std::string& prefix, const std::string& name,
                      bool daily, bool echo) {
  MutexLock lock(impl_->storage_mutex);
  spdlog::sink_ptr file;
  try {
    std::filesystem::path base(dir.empty() ? std::string(".") : dir);
    std::filesystem::create_directories(base);
    std::string stem = prefix.empty() ? name : prefix + "_" + name;
    if (daily) {
      file = std::make_shared<spdlog::sinks::daily_file_sink_st>((base / (stem + ".log")).string(),
                                                                 0, 0);
    } else {
      file = std::make_shared<spdlog::sinks::basic_file_sink_st>((base / (stem + ".log")).string());
    }
    file->set_pattern("%v");  // the writer formats whole lines itself
  } catch (...) {
    file.reset();
  }
  spdlog::sink_ptr echo_sink;
  if (echo) {
    echo_sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
    echo_sink->set_pattern("%v");
  }
  if (file || echo_sink) {
    Flush();  // lines handed over so far go where they were meant to go
    impl_->targets->SetTargets(std::move(file), std::move(echo_sink));
  }
}

CPaxLog& CPaxLog::operator()(Lvl level) {
  t_level = level;
  return *this;
}

void CPaxLog::Write(const std::string& line) { WriteLine(t_level, line); }

void CPaxLog::WriteLine(Lvl level, std::string_view line) {
  if (!Enabled(level)) return;
  try {
    impl_->Append(ToSpd(level), line);
  } catch (...) {
    // A line that cannot be written is lost; the caller never notices.
  }
}

void CPaxLog::Flush() {
  MutexLock serial(impl_->flush_mutex);
  uint64_t target;
  {
    SpinLockHold lock(impl_->queue_lock);
    target = impl_->queued;
    impl_->flush_requested = true;
    impl_->writer_asleep = false;
  }
  MutexLock sleep(impl_->sleep_mutex);
  impl_->wake.notify_one();
  impl_->done.wait_for(sleep.native(), kFlushWait, [&] {
    impl_->sleep_mutex.AssertHeld();  // the wait holds it whenever it asks
    return impl_->flushed >= target;
  });
}

uint64_t CPaxLog::LostLines() const {
  return impl_->overruns.load() + impl_->targets->PendingDropped();
}

void CPaxLog::AddSink(LogSinkPtr sink) { impl_->targets->AddExtra(std::move(sink)); }

void CPaxLog::RemoveSink(const LogSinkPtr& sink) { impl_->targets->RemoveExtra(sink); }

namespace {

void WriteFormatted(CPaxLog::Lvl level, const char* format, va_list args) {
  CPaxLog& log = CPaxLog::Instance();
  if (!log.Enabled(level)) return;
  char stack[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stack, sizeof(stack), format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(stack)) {
    log.WriteLine(level, std::string_view(stack, static_cast<size_t>(n)));
    return;
  }
  std::string line(static_cast<size_t>(n), '\0');
  std::vsnprintf(line.data(), line.size() + 1, format, args);
  log.WriteLine(level, line);
}

// The log exists from load time on, before any front end, and is never destroyed before the
// module's other static objects that may still log while they are torn down.
[[maybe_unused]] const bool kLoadTimeInit = (CPaxLog::Instance(), true);

}  // namespace

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(CPaxLog::kError, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted(CPaxLog::kInfo, format, args);
  va_end(args);
}

}  // namespace msgproxy
