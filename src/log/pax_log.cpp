#include "log/pax_log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace msgproxy {

namespace {

constexpr size_t kQueueSlots = 16384;     // lines waiting for the writer thread
constexpr size_t kPendingLimit = 100000;  // lines kept before the first storage()
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%f %L %t %v";
// How long the writer keeps looking for more lines after it has written a batch before it
// goes to sleep; while it looks, writers of lines need not wake it.
constexpr std::chrono::milliseconds kLinger{2};
constexpr std::chrono::milliseconds kFlushWait{5000};

spdlog::level::level_enum ToSpd(CPaxLog::Lvl level) {
  return level == CPaxLog::kError ? spdlog::level::err : spdlog::level::info;
}

}  // namespace

// Runs on the writer thread only (serialised by base_sink's mutex). Sends each line to the
// current file and the extra sinks, or keeps it until a file is chosen.
class RoutingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void SetTargets(spdlog::sink_ptr file, spdlog::sink_ptr echo) {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = std::move(file);
    echo_ = std::move(echo);
    if (file_) {
      for (auto& line : pending_) {
        spdlog::details::log_msg msg(line.time, spdlog::source_loc{}, "", line.level, line.text);
        msg.thread_id = line.thread_id;
        file_->log(msg);
      }
      pending_.clear();
      file_->flush();
    }
  }
  void AddExtra(spdlog::sink_ptr sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra_.push_back(std::move(sink));
  }
  void RemoveExtra(const spdlog::sink_ptr& sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    extra_.erase(std::remove(extra_.begin(), extra_.end(), sink), extra_.end());
  }
  uint64_t PendingDropped() const { return pending_dropped_.load(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (!file_) {
      if (pending_.size() >= kPendingLimit) {
        pending_.pop_front();
        pending_dropped_.fetch_add(1);
      }
      pending_.push_back({msg.level, msg.time, msg.thread_id, std::string(text)});
    }
    WriteLine(msg.level, msg.time, msg.thread_id, text);
  }
  void flush_() override {
    if (file_) file_->flush();
    if (echo_) echo_->flush();
    for (auto& sink : extra_) sink->flush();
  }

 private:
  struct PendingLine {
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point time;
    size_t thread_id;
    std::string text;
  };

  void WriteLine(spdlog::level::level_enum level, spdlog::log_clock::time_point time,
                 size_t thread_id, std::string_view text) {
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, "", level, text);
    msg.thread_id = thread_id;
    if (file_) file_->log(msg);
    if (echo_) echo_->log(msg);
    for (auto& sink : extra_) sink->log(msg);
  }

  spdlog::sink_ptr file_;
  spdlog::sink_ptr echo_;
  std::vector<spdlog::sink_ptr> extra_;
  std::deque<PendingLine> pending_;
  std::atomic<uint64_t> pending_dropped_{0};
};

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

// The writer: lines are appended to `pending` under `mutex` (a short copy, no allocation once
// the buffers have grown, no wake-up while the writer is awake); the writer thread takes the
// whole batch at once and formats and writes it outside the lock.
struct CPaxLog::Impl {
  std::shared_ptr<RoutingSink> routing;
  std::mutex storage_mutex;
  std::mutex flush_mutex;  // one Flush at a time

  std::mutex mutex;              // guards everything below but `overruns`
  std::condition_variable wake;  // the writer: lines, a flush request or the stop
  std::condition_variable done;  // Flush callers: a batch was written
  LineBatch pending;
  bool writer_asleep = false;  // only then does a new line need to wake the writer
  bool flush_requested = false;
  bool stopping = false;
  uint64_t queued = 0;   // lines handed over so far
  uint64_t handled = 0;  // of those, written or dropped
  uint64_t flushed = 0;  // handled, and the destinations flushed after them
  std::atomic<uint64_t> overruns{0};
  std::thread writer;

  void Append(spdlog::level::level_enum level, std::string_view text);
  void RunWriter();
  void WriteBatch(const LineBatch& batch, bool* error_seen);
};

void CPaxLog::Impl::Append(spdlog::level::level_enum level, std::string_view text) {
  const spdlog::log_clock::time_point now = spdlog::log_clock::now();
  const size_t thread_id = spdlog::details::os::thread_id();
  bool wake_writer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (pending.waiting() >= kQueueSlots) {  // the writer is behind: the oldest line goes
      ++pending.first;
      ++handled;
      overruns.fetch_add(1, std::memory_order_relaxed);
      pending.CompactIfWorthIt();
    }
    pending.lines.push_back({level, now, thread_id, pending.text.size(), text.size()});
    pending.text.insert(pending.text.end(), text.begin(), text.end());
    ++queued;
    wake_writer = writer_asleep;
    writer_asleep = false;  // one wake-up is enough
  }
  if (wake_writer) wake.notify_one();
}

void CPaxLog::Impl::WriteBatch(const LineBatch& batch, bool* error_seen) {
  for (size_t i = batch.first; i < batch.lines.size(); ++i) {
    const LineBatch::Line& line = batch.lines[i];
    spdlog::details::log_msg msg(
        line.time, spdlog::source_loc{}, "", line.level,
        spdlog::string_view_t(batch.text.data() + line.offset, line.length));
    msg.thread_id = line.thread_id;
    if (line.level >= spdlog::level::err) *error_seen = true;
    try {
      routing->log(msg);
    } catch (...) {
      // A line that cannot be written is lost; the writer goes on.
    }
  }
}

void CPaxLog::Impl::RunWriter() {
  LineBatch batch;
  for (;;) {
    bool flush = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      auto ready = [&] { return pending.waiting() > 0 || flush_requested || stopping; };
      if (!ready()) wake.wait_for(lock, kLinger, ready);
      while (!ready()) {
        writer_asleep = true;
        wake.wait(lock);
      }
      writer_asleep = false;
      if (stopping && pending.waiting() == 0 && !flush_requested) return;
      std::swap(batch, pending);
      flush = flush_requested;
      flush_requested = false;
    }
    bool error_seen = false;
    WriteBatch(batch, &error_seen);
    const size_t written = batch.waiting();
    batch.Clear();  // keeps the buffers for the next batch
    if (flush || error_seen) {
      try {
        routing->flush();  // error lines reach the file at once
      } catch (...) {
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    handled += written;
    if (flush) flushed = handled;
    done.notify_all();
  }
}

namespace {
thread_local CPaxLog::Lvl t_level = CPaxLog::kInfo;
}  // namespace

CPaxLog::CPaxLog() : impl_(std::make_unique<Impl>()) {
  impl_->routing = std::make_shared<RoutingSink>();
  impl_->writer = std::thread([impl = impl_.get()] { impl->RunWriter(); });
  const char* level = std::getenv("MSGPROXY_LOG_LEVEL");
  info_enabled_ = !(level && strcasecmp(level, "error") == 0);
}

CPaxLog::~CPaxLog() {
  Flush();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  if (impl_->writer.joinable()) impl_->writer.join();  // after it has written what was queued
}

CPaxLog& CPaxLog::Instance() {
  static CPaxLog instance;  // built at load (kLoadTimeInit below), destroyed at unload
  return instance;
}

void CPaxLog::storage(const std::string& dir, const std::string& prefix, const std::string& name,
                      bool daily, bool echo) {
  std::lock_guard<std::mutex> lock(impl_->storage_mutex);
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
    file->set_pattern(kPattern);
  } catch (...) {
    file.reset();
  }
  spdlog::sink_ptr echo_sink;
  if (echo) {
    echo_sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
    echo_sink->set_pattern(kPattern);
  }
  if (file || echo_sink) {
    Flush();  // lines handed over so far go where they were meant to go
    impl_->routing->SetTargets(std::move(file), std::move(echo_sink));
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
  std::lock_guard<std::mutex> serial(impl_->flush_mutex);
  std::unique_lock<std::mutex> lock(impl_->mutex);
  const uint64_t target = impl_->queued;
  impl_->flush_requested = true;
  impl_->writer_asleep = false;
  impl_->wake.notify_one();
  impl_->done.wait_for(lock, kFlushWait, [&] { return impl_->flushed >= target; });
}

uint64_t CPaxLog::LostLines() const {
  return impl_->overruns.load() + impl_->routing->PendingDropped();
}

void CPaxLog::AddSink(LogSinkPtr sink) { impl_->routing->AddExtra(std::move(sink)); }

void CPaxLog::RemoveSink(const LogSinkPtr& sink) { impl_->routing->RemoveExtra(sink); }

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
