/*
 * Turns each notification callback into one space-separated text line and appends it to a list
 * that tests read, count or wait on. The callbacks only build their line; Add runs the hook,
 * stores the line under the mutex and wakes the waiters. A wait scans the whole list, so lines
 * that came before it began also count until Take or Clear drops them.
 */
#include "support/recording_sink.h"

#include <algorithm>

namespace msgproxy::test {

void RecordingSink::Add(std::string line) {
  // Runs before the mutex is taken, so a hook that blocks does not stop other threads from reading
  // the list, and a hook may itself call Events or Count without deadlock. The line becomes
  // visible only after the hook returns.
  if (hook_) hook_(line);
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(line));
  // Waiters may look for different lines, so all of them recheck; waking one could pick a thread
  // whose line has not come.
  cv_.notify_all();
}

void RecordingSink::OnMsgStatus(const std::string& ids, const std::string& key, int32_t code,
                                int32_t detail) {
  Add("status " + ids + " " + key + " " + std::to_string(code) + " " + std::to_string(detail));
}

void RecordingSink::OnMsgNewDate(const std::string& id, const std::string& key, int32_t date) {
  Add("newdate " + id + " " + key + " " + std::to_string(date));
}

void RecordingSink::OnMsgRecord(const std::string& id, const std::string& key, int32_t index) {
  Add("record " + id + " " + key + " " + std::to_string(index));
}

void RecordingSink::OnMsgRecords(const std::string& id, const std::string& key, int32_t first,
                                 int32_t count) {
  Add("records " + id + " " + key + " " + std::to_string(first) + " " + std::to_string(count));
}

void RecordingSink::OnMsgVersion(const std::string& id, const std::string& key, int32_t version) {
  Add("version " + id + " " + key + " " + std::to_string(version));
}

void RecordingSink::OnMsgInstRecord(const std::string& id, const std::string& key,
                                    const std::string& record) {
  Add("inst " + id + " " + key + " " + record);
}

void RecordingSink::OnMsgInstLast(const std::string& id, const std::string& key,
                                  const std::string& record) {
  Add("instlast " + id + " " + key + " " + record);
}

void RecordingSink::OnMsgDynamic(const std::string& id, const std::string& key,
                                 const std::string& frame) {
  Add("dynamic " + id + " " + key + " " + frame);
}

void RecordingSink::OnMsgConnectTimeout(const std::string& id, const std::string&,
                                        const MsgAddressRecord& address, int32_t push_port) {
  // The text argument is dropped and only push_host is taken from the address: id "7", host "h"
  // and port 9000 give "timeout 7 h 9000".
  Add("timeout " + id + " " + address.push_host + " " + std::to_string(push_port));
}

std::vector<std::string> RecordingSink::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingSink::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> events;
  // The swap empties the list in the same locked step, so a line arriving meanwhile lands in this
  // result or in a later one, never in both.
  events.swap(events_);
  return events;
}

bool RecordingSink::WaitFor(const std::string& line, std::chrono::milliseconds limit, bool prefix) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const std::string& event) {
      // An event shorter than the prefix compares unequal instead of throwing, because compare
      // clamps the length. An empty prefix matches any event.
      return prefix ? event.compare(0, line.size(), line) == 0 : event == line;
    });
  });
}

bool RecordingSink::WaitCount(const std::string& line, size_t count,
                              std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    // Only whole lines equal to `line` count. The condition is tested before sleeping, so a count
    // of 0 succeeds at once.
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), line)) >= count;
  });
}

size_t RecordingSink::Count(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), line));
}

size_t RecordingSink::CountPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
    return e.compare(0, prefix.size(), prefix) == 0;
  }));
}

void RecordingSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

}  // namespace msgproxy::test
