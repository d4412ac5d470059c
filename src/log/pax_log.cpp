#include "log/pax_log.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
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
#include <vector>

namespace msgproxy {

namespace {

constexpr size_t kQueueSlots = 16384;     // lines waiting for the writer thread
constexpr size_t kPendingLimit = 100000;  // lines kept before the first storage()
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%f %L %t %v";
// The logger whose messages are flush markers, not lines: Flush posts one behind the lines.
constexpr const char* kMarkerLogger = "msgproxy.flush";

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
  // Markers handled so far; with one marker in flight at a time (Flush serialises them), the
  // next one handled after a reading is that caller's.
  uint64_t MarkerCount() {
    std::lock_guard<std::mutex> lock(flush_mutex_);
    return markers_;
  }
  bool WaitMarkerAfter(uint64_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    return flush_cv_.wait_for(lock, limit, [&] { return markers_ > count; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.logger_name == kMarkerLogger) {
      // Every line queued before the marker has been handled: flush them, tell the waiter.
      flush_();
      std::lock_guard<std::mutex> lock(flush_mutex_);
      ++markers_;
      flush_cv_.notify_all();
      return;
    }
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
  std::mutex flush_mutex_;
  std::condition_variable flush_cv_;
  uint64_t markers_ = 0;  // guarded by flush_mutex_
};

struct CPaxLog::Impl {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<RoutingSink> routing;
  std::shared_ptr<spdlog::async_logger> logger;
  std::shared_ptr<spdlog::async_logger> marker_logger;  // same sink and writer thread
  std::mutex storage_mutex;
  std::mutex flush_mutex;  // one marker in flight at a time
};

namespace {
thread_local CPaxLog::Lvl t_level = CPaxLog::kInfo;
}  // namespace

CPaxLog::CPaxLog() : impl_(std::make_unique<Impl>()) {
  impl_->pool = std::make_shared<spdlog::details::thread_pool>(kQueueSlots, 1);
  impl_->routing = std::make_shared<RoutingSink>();
  impl_->logger = std::make_shared<spdlog::async_logger>(
      "msgproxy", impl_->routing, impl_->pool, spdlog::async_overflow_policy::overrun_oldest);
  impl_->logger->set_level(spdlog::level::trace);
  impl_->logger->flush_on(spdlog::level::err);
  // A marker waits for room rather than push out a line; it is posted behind every line that
  // the caller of Flush handed over before.
  impl_->marker_logger = std::make_shared<spdlog::async_logger>(
      kMarkerLogger, impl_->routing, impl_->pool, spdlog::async_overflow_policy::block);
  impl_->marker_logger->set_level(spdlog::level::trace);
  const char* level = std::getenv("MSGPROXY_LOG_LEVEL");
  info_enabled_ = !(level && strcasecmp(level, "error") == 0);
}

CPaxLog::~CPaxLog() {
  Flush();
  impl_->logger.reset();
  impl_->marker_logger.reset();
  impl_->pool.reset();  // joins the writer thread after it has written what was queued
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

void CPaxLog::Write(const std::string& line) {
  if (!Enabled(t_level)) return;
  try {
    impl_->logger->log(ToSpd(t_level), std::string_view(line));
  } catch (...) {
    // A line that cannot be written is lost; the caller never notices.
  }
}

void CPaxLog::Flush() {
  std::lock_guard<std::mutex> lock(impl_->flush_mutex);
  uint64_t before = impl_->routing->MarkerCount();
  try {
    impl_->marker_logger->log(spdlog::level::info, std::string_view("flush"));
  } catch (...) {
    return;  // no marker, nothing to wait for
  }
  impl_->routing->WaitMarkerAfter(before, std::chrono::milliseconds(5000));
}

uint64_t CPaxLog::LostLines() const {
  return impl_->pool->overrun_counter() + impl_->routing->PendingDropped();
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
  std::string line;
  if (static_cast<size_t>(n) < sizeof(stack)) {
    line.assign(stack, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n));
    std::vsnprintf(line.data(), line.size() + 1, format, args);
  }
  log(level).Write(line);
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
