/*
 * Keeps received events in memory in arrival order, mirrors them to an optional JSON-lines file
 * and lets threads wait for one that matches. One mutex guards the event list and the file, so
 * numbering, file order and list order agree. Add wakes the waiters once it has let the lock go,
 * and WaitFor then scans on from where it stopped.
 */
#include "tools/sim/recorder.h"

#include <cerrno>
#include <cstring>

namespace msgproxy::sim {

std::string EventLine(const nlohmann::json& event) {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EventLine(const nlohmann::ordered_json& event) {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CSimRecorder::CSimRecorder() : start_(std::chrono::steady_clock::now()) {}

CSimRecorder::~CSimRecorder() { CloseFile(); }

bool CSimRecorder::OpenFile(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  // Earlier events are written under the same lock that Add takes, so none can be missed or
  // doubled between this catch-up and live writing.
  for (const auto& event : events_) {
    std::string line = EventLine(event);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
  }
  std::fflush(file_);
  return true;
}

void CSimRecorder::CloseFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void CSimRecorder::Add(nlohmann::json event) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start_)
                .count();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event["seq"] = events_.size() + 1;
    event["ms"] = ms;
    if (file_ != nullptr) {
      std::string line = EventLine(event);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), file_);
      std::fflush(file_);
    }
    events_.push_back(std::move(event));
  }
  added_.notify_all();
}

std::vector<nlohmann::json> CSimRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t CSimRecorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

nlohmann::json CSimRecorder::WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds limit, size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  size_t next = from;
  for (;;) {
    // `next` survives each wake-up, so an event is tested once. `match` runs with the mutex held
    // and must not call back into the recorder, which would lock it again.
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) return events_[next];
    }
    if (added_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An event may have arrived while the lock was being retaken after the timeout, hence one
      // last scan.
      for (; next < events_.size(); ++next) {
        if (match(events_[next])) return events_[next];
      }
      return nullptr;
    }
  }
}

}  // namespace msgproxy::sim
