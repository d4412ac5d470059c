/*
 * Gives tests a polling wait, a capture of log lines and a reading of resident memory. The capture
 * attaches a sink of its own to the shared CPaxLog, and both reading and clearing it flush that
 * log first, so that lines still on their way to the sink are not missed or left over for the next
 * check.
 */
#include "support/test_support.h"

#include <spdlog/sinks/base_sink.h>

#include <fstream>
#include <thread>

#include "log/pax_log.h"

namespace msgproxy::test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. The payload
  // is a view into the message, hence the copy.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  CPaxLog::Instance().Flush();
  CPaxLog::Instance().AddSink(sink_);
}

LogCapture::~LogCapture() {
  CPaxLog::Instance().Flush();
  CPaxLog::Instance().RemoveSink(sink_);
}

std::vector<std::string> LogCapture::Lines() {
  CPaxLog::Instance().Flush();
  return sink_->Take();
}

bool LogCapture::Contains(const std::string& text) { return Count(text) > 0; }

size_t LogCapture::Count(const std::string& text) {
  size_t n = 0;
  for (const auto& line : Lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  CPaxLog::Instance().Flush();
  sink_->Clear();
}

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Position 0 makes rfind match only at the start of the line. For "VmRSS:  5120 kB" the result
    // is 5120: stoul skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace msgproxy::test
