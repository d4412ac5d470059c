// The module's process-wide log.
//
// One CPaxLog exists from the moment the module is loaded until it is unloaded, shared by every
// front end. Lines are handed to a background writer and never block the caller (a short copy
// under the queue lock; the writer takes whole batches and formats them on its own thread);
// when the writer falls behind by more than its queue of 16384 lines, the oldest waiting lines
// are dropped and counted (LostLines). Until the first storage() call the lines are kept in memory
// and written out first when a directory is set.
//
// Where lines go: storage(dir, prefix, name, daily, echo) writes to
//   <dir>/<prefix>_<name>_<yyyy-mm-dd>.log   (daily == true: a new file each day, kept)
//   <dir>/<prefix>_<name>.log                (daily == false: one file, appended)
// and, with echo, also to standard error. A later storage() call moves the log to its own
// directory. Each line reads "<local time> <E|I> <thread id> <text>".
//
// MSGPROXY_LOG_LEVEL=error (read once at load) drops the information lines before they are
// formatted; anything else, or nothing, keeps both levels.
#ifndef MSGPROXY_LOG_PAX_LOG_H_
#define MSGPROXY_LOG_PAX_LOG_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace msgproxy {

using LogSinkPtr = std::shared_ptr<spdlog::sinks::sink>;

class CPaxLog {
 public:
  // The level enumeration of the log: 8 error lines, 64 every other line.
  enum Lvl : int { kError = 8, kInfo = 64 };

  // The module-wide object; safe from any thread at any time while the module is loaded.
  static CPaxLog& Instance();

  CPaxLog(const CPaxLog&) = delete;
  CPaxLog& operator=(const CPaxLog&) = delete;

  // Chooses where lines go (see above). Never throws; a directory that cannot be used changes
  // nothing: lines go on where they went (into memory before the first usable directory).
  void storage(const std::string& dir, const std::string& prefix, const std::string& name,
               bool daily, bool echo);

  // Selects the level of this thread's next Write.
  CPaxLog& operator()(Lvl level);
  // Writes one line (without terminator) at the level this thread selected last.
  void Write(const std::string& line);
  // Writes one line at `level`: the two calls above in one, for lines formatted by the caller.
  // Never blocks on the writer: the line is copied into its queue.
  void WriteLine(Lvl level, std::string_view line);

  // Whether lines of `level` are written at all (information lines can be filtered out).
  bool Enabled(Lvl level) const {
    return level == kError || info_enabled_.load(std::memory_order_relaxed);
  }
  void SetInfoEnabled(bool enabled) { info_enabled_.store(enabled, std::memory_order_relaxed); }

  // Waits (at most 5 s) until every line handed over before the call has reached the sinks
  // and the files are flushed. Any thread; concurrent callers are served one after another.
  void Flush();
  // Lines dropped because the writer fell behind, or because too many waited for storage().
  uint64_t LostLines() const;
  // Adds or removes an extra destination (tests read the log through one).
  void AddSink(LogSinkPtr sink);
  void RemoveSink(const LogSinkPtr& sink);

 private:
  CPaxLog();
  ~CPaxLog();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> info_enabled_{true};
};

// printf-style helpers: format the whole line, then select the level and Write it.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes a line that the caller formatted itself (hot paths that avoid printf).
inline void LogInfoText(std::string_view line) {
  CPaxLog::Instance().WriteLine(CPaxLog::kInfo, line);
}
// Whether an information line would be written; lets hot paths skip formatting.
inline bool LogInfoEnabled() { return CPaxLog::Instance().Enabled(CPaxLog::kInfo); }

// The fixed text that stands in log lines where a secret would be.
inline constexpr const char* kLogMask = "********";

}  // namespace msgproxy

#endif  // MSGPROXY_LOG_PAX_LOG_H_
