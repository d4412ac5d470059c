/*
 * Turns module notifications into queued events and renders each event as a line of JSON. Every
 * OnMsg method passes its arguments to Record, which builds a time-stamped HostEvent, and Push
 * appends it to the queue under the lock that also guards the counts. A byte on the wake pipe
 * marks the moment the queue stops being empty, and Drain then hands the whole batch to the
 * reader. EventToJson works on a drained copy and needs no lock.
 */
#include "host/host_events.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "host/json_line.h"
#include "host/status_words.h"

namespace msgproxy::host {

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
  // Division and remainder truncate toward zero, so a time before the epoch leaves a negative
  // remainder. For -1 ms they give 0 s and -1 ms, which the correction below turns into -1 s and
  // 999 ms: 23:59:59.999 on the day before the epoch.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

namespace {

// Splits the comma-joined IDs into a JSON array and skips empty pieces: "A,,B" gives ["A","B"],
// and an empty string gives [].
std::string IdsArray(const std::string& ids) {
  std::string json = "[";
  size_t start = 0;
  bool first = true;
  while (start <= ids.size() && !ids.empty()) {
    size_t end = ids.find(',', start);
    if (end == std::string::npos) end = ids.size();
    if (end > start) {
      if (!first) json.push_back(',');
      first = false;
      AppendJsonString(&json, std::string_view(ids).substr(start, end - start));
    }
    start = end + 1;
  }
  return json + "]";
}

// Returns a complete JSON object, with the connection IDs as a nested array; the caller must
// insert it with Raw, since Str would quote it as text.
std::string AddressJson(const MsgAddressRecord& address) {
  std::string ids = "[";
  for (size_t i = 0; i < address.conn_ids.size(); ++i) {
    if (i) ids.push_back(',');
    ids += CJsonLine()
               .Str("id", address.conn_ids[i].id)
               .Int("uses", address.conn_ids[i].uses)
               .Finish();
  }
  ids += "]";
  return CJsonLine()
      .Str("push_host", address.push_host)
      .Int("push_port", address.push_port)
      .Str("pull_address", address.pull_address)
      .Int("connect_mode", address.connect_mode)
      .Str("client_tag", address.client_tag)
      .Raw("conn_ids", ids)
      .Finish();
}

}  // namespace

const char* EventKindName(EventKind kind) {
  static const char* const kNames[kEventKindCount] = {"status",    "new_date", "record",
                                                      "records",   "version",  "inst_record",
                                                      "inst_last", "dynamic",  "connect_timeout"};
  // A negative kind becomes a huge index in the unsigned cast, so this one comparison catches
  // values out of range on both sides.
  size_t index = static_cast<size_t>(kind);
  return index < kEventKindCount ? kNames[index] : "unknown";
}

// Leaves out dropped: Push counts an event in per_kind before it finds the queue full, so adding
// the drops would count those events twice.
uint64_t EventCounts::Total() const {
  uint64_t total = 0;
  for (uint64_t count : per_kind) total += count;
  return total;
}

std::string EventToJson(const HostEvent& event) {
  CJsonLine line;
  line.Str("ts", UtcTimeText(event.time)).Str("kind", EventKindName(event.kind));
  line.Str("id", event.id).Str("key", event.key);
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without its values here.
  switch (event.kind) {
    case EventKind::kStatus:
      line.Raw("ids", IdsArray(event.id))
          .Int("code", event.code)
          .Int("detail", event.detail)
          .Str("words", DescribeStatus(event.code, event.detail));
      break;
    case EventKind::kNewDate:
      line.Int("date", event.date);
      break;
    case EventKind::kRecord:
      line.Int("index", event.index);
      break;
    case EventKind::kRecords:
      line.Int("first", event.first).Int("count", event.count);
      break;
    case EventKind::kVersion:
      line.Int("version", event.version);
      break;
    case EventKind::kInstRecord:
    case EventKind::kInstLast:
      line.Str("record", event.text);
      break;
    case EventKind::kDynamic:
      line.Str("frame", event.text);
      break;
    case EventKind::kConnectTimeout:
      line.Str("text", event.text)
          .Int("push_port", event.push_port)
          .Raw("address", AddressJson(event.address));
      break;
  }
  return line.Finish();
}

CHostSink::CHostSink(int wake_fd, size_t queue_limit)
    : wake_fd_(wake_fd), queue_limit_(queue_limit) {}

// The fill callback runs before Record returns, so the lambdas below may capture the
// notification's arguments by reference; only the copies in the event live on.
template <typename Fill>
void CHostSink::Record(EventKind kind, const std::string& id, const std::string& key,
                       Fill&& fill) noexcept {
  // An exception must not travel back into the module's thread: an event that cannot be
  // copied is counted as dropped.
  try {
    HostEvent event;
    event.kind = kind;
    // The time is taken before the lock, so events from several threads can be queued in a
    // slightly different order than their times.
    event.time = std::chrono::system_clock::now();
    event.id = id;
    event.key = key;
    fill(event);
    Push(std::move(event));
  } catch (...) {
    // If Push threw, unwinding has already released its lock, so taking the same mutex here cannot
    // deadlock.
    std::lock_guard<std::mutex> lock(lock_);
    counts_.dropped += 1;
  }
}

void CHostSink::Push(HostEvent event) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    counts_.per_kind[static_cast<size_t>(event.kind)] += 1;
    if (queue_.size() >= queue_limit_) {
      counts_.dropped += 1;
      return;
    }
    // Must be read before the push. Only the change from empty to waiting needs a byte; later
    // events join the batch that byte announced, so a reader has to take the whole queue on each
    // wake-up.
    wake = queue_.empty();
    queue_.push_back(std::move(event));
  }
  // Written after the lock is released, so a slow system call holds up no other thread. The reader
  // may therefore drain the event before its byte arrives and later wake to an empty queue.
  if (wake && wake_fd_ >= 0) {
    // The pipe is non-blocking: when it is full the main thread has a wake-up waiting anyway.
    char byte = 'e';
    ssize_t written;
    do {
      written = write(wake_fd_, &byte, 1);
    } while (written < 0 && errno == EINTR);
  }
}

void CHostSink::OnMsgStatus(const std::string& ids, const std::string& key, int32_t code,
                            int32_t detail) {
  Record(EventKind::kStatus, ids, key, [&](HostEvent& event) {
    event.code = code;
    event.detail = detail;
  });
}

void CHostSink::OnMsgNewDate(const std::string& id, const std::string& key, int32_t date) {
  Record(EventKind::kNewDate, id, key, [&](HostEvent& event) { event.date = date; });
}

void CHostSink::OnMsgRecord(const std::string& id, const std::string& key, int32_t index) {
  Record(EventKind::kRecord, id, key, [&](HostEvent& event) { event.index = index; });
}

void CHostSink::OnMsgRecords(const std::string& id, const std::string& key, int32_t first,
                             int32_t count) {
  Record(EventKind::kRecords, id, key, [&](HostEvent& event) {
    event.first = first;
    event.count = count;
  });
}

void CHostSink::OnMsgVersion(const std::string& id, const std::string& key, int32_t version) {
  Record(EventKind::kVersion, id, key, [&](HostEvent& event) { event.version = version; });
}

void CHostSink::OnMsgInstRecord(const std::string& id, const std::string& key,
                                const std::string& record) {
  Record(EventKind::kInstRecord, id, key, [&](HostEvent& event) { event.text = record; });
}

void CHostSink::OnMsgInstLast(const std::string& id, const std::string& key,
                              const std::string& record) {
  Record(EventKind::kInstLast, id, key, [&](HostEvent& event) { event.text = record; });
}

void CHostSink::OnMsgDynamic(const std::string& id, const std::string& key,
                             const std::string& frame) {
  Record(EventKind::kDynamic, id, key, [&](HostEvent& event) { event.text = frame; });
}

void CHostSink::OnMsgConnectTimeout(const std::string& id, const std::string& text,
                                    const MsgAddressRecord& address, int32_t push_port) {
  // This notification carries no key, so the event's key is left empty.
  Record(EventKind::kConnectTimeout, id, std::string(), [&](HostEvent& event) {
    event.text = text;
    event.address = address;
    event.push_port = push_port;
  });
}

std::vector<HostEvent> CHostSink::Drain() {
  std::vector<HostEvent> events;
  std::lock_guard<std::mutex> lock(lock_);
  // Swapping keeps the lock time short whatever the number of events, and leaves the queue empty,
  // which makes the next Push send a wake-up byte again.
  events.swap(queue_);
  return events;
}

EventCounts CHostSink::Counts() const {
  std::lock_guard<std::mutex> lock(lock_);
  return counts_;
}

}  // namespace msgproxy::host
