// The host's notification sink: it copies every notification into a queue under a lock and
// returns at once; the main thread drains the queue and shows what arrived.
#ifndef MSGPROXY_TOOLS_HOST_HOST_EVENTS_H_
#define MSGPROXY_TOOLS_HOST_HOST_EVENTS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {

// One kind per IMsgNotify operation, in slot order.
enum class EventKind : int {
  kStatus,
  kNewDate,
  kRecord,
  kRecords,
  kVersion,
  kInstRecord,
  kInstLast,
  kDynamic,
  kConnectTimeout,
};
inline constexpr size_t kEventKindCount = 9;

// "status", "new_date", "record", "records", "version", "inst_record", "inst_last", "dynamic",
// "connect_timeout".
const char* EventKindName(EventKind kind);

// A copy of one notification's arguments; members that the kind does not use stay empty.
struct HostEvent {
  EventKind kind = EventKind::kStatus;
  std::chrono::system_clock::time_point time;
  std::string id;  // the ID; for a status, the IDs as the module joined them with ","
  std::string key;
  int32_t code = 0;          // status
  int32_t detail = 0;        // status
  int32_t date = 0;          // new date
  int32_t index = 0;         // record
  int32_t first = 0;         // records
  int32_t count = 0;         // records
  int32_t version = 0;       // version
  std::string text;          // the record (inst_record, inst_last), the frame (dynamic), the
                             // text (connect_timeout)
  MsgAddressRecord address;  // connect_timeout
  int32_t push_port = 0;     // connect_timeout
};

// "yyyy-mm-ddThh:mm:ss.mmmZ" of `time` in UTC.
std::string UtcTimeText(std::chrono::system_clock::time_point time);

// The event as one JSON object (no line end): "ts" (UTC, milliseconds), "kind", "id", "key",
// then the kind's values; a status adds "ids" (the IDs as an array) and "words".
std::string EventToJson(const HostEvent& event);

// Notification counts by kind, and the events dropped because the queue was full.
struct EventCounts {
  std::array<uint64_t, kEventKindCount> per_kind{};
  uint64_t dropped = 0;
  uint64_t Total() const;
};

// Registered with IMsgProxy::AddNotify. Every notification is copied and queued under a lock
// held only for the push; nothing calls back into the module or waits for another thread.
class CHostSink final : public IMsgNotify {
 public:
  static constexpr size_t kDefaultQueueLimit = 200000;

  // `wake_fd` (not owned; -1 for none) is the non-blocking write end of a pipe that gets one
  // byte whenever the queue stops being empty; the main thread polls its read end. Beyond
  // `queue_limit` waiting events new ones are counted and dropped.
  explicit CHostSink(int wake_fd, size_t queue_limit = kDefaultQueueLimit);
  CHostSink(const CHostSink&) = delete;
  CHostSink& operator=(const CHostSink&) = delete;
  ~CHostSink() = default;

  // IMsgNotify; any module thread, several at once.
  void OnMsgStatus(const std::string& ids, const std::string& key, int32_t code,
                   int32_t detail) override;
  void OnMsgNewDate(const std::string& id, const std::string& key, int32_t date) override;
  void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) override;
  void OnMsgRecords(const std::string& id, const std::string& key, int32_t first,
                    int32_t count) override;
  void OnMsgVersion(const std::string& id, const std::string& key, int32_t version) override;
  void OnMsgInstRecord(const std::string& id, const std::string& key,
                       const std::string& record) override;
  void OnMsgInstLast(const std::string& id, const std::string& key,
                     const std::string& record) override;
  void OnMsgDynamic(const std::string& id, const std::string& key,
                    const std::string& frame) override;
  void OnMsgConnectTimeout(const std::string& id, const std::string& text,
                           const MsgAddressRecord& address, int32_t push_port) override;

  // Takes every waiting event, oldest first. Any thread (the main thread in the tool).
  std::vector<HostEvent> Drain();
  // The counts so far, dropped events included. Any thread.
  EventCounts Counts() const;

 private:
  // Copies the arguments (`fill` sets the kind's members) and queues the event.
  template <typename Fill>
  void Record(EventKind kind, const std::string& id, const std::string& key, Fill&& fill) noexcept;
  void Push(HostEvent event);

  const int wake_fd_;
  const size_t queue_limit_;
  mutable std::mutex lock_;
  std::vector<HostEvent> queue_;  // guarded by lock_
  EventCounts counts_;            // guarded by lock_
};

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_HOST_EVENTS_H_
