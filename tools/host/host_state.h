// What the host has learned so far: the state of every connection ID and item, built on the
// main thread from the drained notifications and the host's own calls.
#ifndef MSGPROXY_TOOLS_HOST_HOST_STATE_H_
#define MSGPROXY_TOOLS_HOST_HOST_STATE_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/host_events.h"
#include "host/host_options.h"

namespace msgproxy::host {

struct ConnectionState {
  ConnectionOption option;      // as given by --connect (only the ID for unknown ones)
  bool configured = false;      // false: the ID appeared only in a notification
  int32_t connect_result = -1;  // MsgConnect: -1 not called, 0 failed, 1 on a worker
  int32_t logged_in = -1;       // IsMsgConnected at the last refresh; -1 unknown
  bool has_status = false;
  int32_t code = 0;
  int32_t detail = 0;
  std::chrono::system_clock::time_point since;  // when the last status arrived
  uint64_t statuses = 0;
  uint64_t logins = 0;    // status 100 notices
  uint64_t timeouts = 0;  // OnMsgConnectTimeout
};

struct ItemState {
  std::string id;
  std::string key;
  int32_t mode = -1;        // -1: the item appeared only in a notification
  int32_t add_result = -1;  // AddMsg: -1 not called, 0 refused, 1 subscribed
  // From the notifications.
  int32_t last_index = 0;          // newest index announced (0 after a new date, version, clear)
  uint64_t records_announced = 0;  // indexes of OnMsgRecord and OnMsgRecords
  uint64_t inst_records = 0;       // OnMsgInstRecord and OnMsgInstLast
  uint64_t last_marks = 0;         // OnMsgInstLast
  uint64_t dynamic_frames = 0;
  uint64_t new_dates = 0;
  uint64_t versions = 0;
  uint64_t clears = 0;
  int32_t last_clear_kind = -1;
  std::string last_inst_record;
  std::string last_dynamic;
  // Read from the item (IMsgItem) at the last refresh.
  bool readable = false;  // GetMsg gave an item
  int32_t record_count = 0;
  int32_t date = 0;
  int32_t version = 0;
  int32_t window_start = 0;
  int32_t window_end = 0;
  int32_t last_record_index = 0;  // the index the last record was read from; 0 none
  std::string last_record;        // without its zero padding
  int32_t missing = -1;           // full item, at the end: slots without a record; -1 unread
};

struct HostMessage {
  std::chrono::system_clock::time_point time;
  std::string text;
};

// Main thread only.
class CHostState {
 public:
  static constexpr size_t kMessagesKept = 6;

  // Adds the --connect and --sub entries in their order.
  void Configure(const HostOptions& options);

  // The state of `id` (of `id` and `key`), added when it is not known yet.
  ConnectionState& Connection(const std::string& id);
  ItemState& Item(const std::string& id, const std::string& key);

  // Folds one notification in: statuses per ID of the joined IDs (code 300 to its item),
  // indexes, dates, versions, records and frames to their items.
  void Apply(const HostEvent& event);

  // Keeps the newest kMessagesKept messages for the view.
  void AddMessage(std::string text);

  const std::vector<ConnectionState>& connections() const { return connections_; }
  std::vector<ConnectionState>& connections() { return connections_; }
  const std::vector<ItemState>& items() const { return items_; }
  std::vector<ItemState>& items() { return items_; }
  const std::deque<HostMessage>& messages() const { return messages_; }

 private:
  std::vector<ConnectionState> connections_;
  std::vector<ItemState> items_;
  std::deque<HostMessage> messages_;
};

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_HOST_STATE_H_
