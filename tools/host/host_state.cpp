/*
 * Builds the host's picture of its connections and items by folding notifications into per-ID and
 * per-item counters. Configure seeds the entries named by the options, and Apply then routes each
 * event to its entry through the two lookup methods, which add an entry for a name not met before.
 * Entries stay in the order they were added, so configuring first puts the command line's entries
 * at the top of the view. Nothing here locks, so the calls belong on one thread.
 */
#include "host/host_state.h"

#include "msgproxy/msgproxy.h"

namespace msgproxy::host {

void CHostState::Configure(const HostOptions& options) {
  for (const ConnectionOption& option : options.connections) {
    ConnectionState& connection = Connection(option.id);
    // A repeated ID replaces the earlier option but keeps its place in the list.
    connection.option = option;
    connection.configured = true;
  }
  for (const SubscriptionOption& sub : options.subscriptions) {
    ItemState& item = Item(sub.id, sub.key);
    // The first mode given for an item stays: K subscribed with mode 0 and again with mode 1
    // remains 0.
    if (item.mode < 0) item.mode = sub.mode;
  }
}

// The reference holds only until another entry is added, as the vector may then move its elements.
ConnectionState& CHostState::Connection(const std::string& id) {
  for (ConnectionState& connection : connections_) {
    if (connection.option.id == id) return connection;
  }
  connections_.emplace_back();
  connections_.back().option.id = id;
  return connections_.back();
}

ItemState& CHostState::Item(const std::string& id, const std::string& key) {
  for (ItemState& item : items_) {
    if (item.id == id && item.key == key) return item;
  }
  items_.emplace_back();
  items_.back().id = id;
  items_.back().key = key;
  return items_.back();
}

void CHostState::Apply(const HostEvent& event) {
  switch (event.kind) {
    case EventKind::kStatus: {
      // A clear that names a key belongs to the item alone, so the connection keeps its last
      // status.
      if (event.code == kMsgStatusCleared && !event.key.empty()) {
        ItemState& item = Item(event.id, event.key);
        item.clears += 1;
        item.last_clear_kind = event.detail;
        item.last_index = 0;
        return;
      }
      size_t start = 0;
      while (start < event.id.size()) {
        size_t end = event.id.find(',', start);
        if (end == std::string::npos) end = event.id.size();
        // Empty pieces are skipped: "A,,B" updates A and B only.
        if (end > start) {
          ConnectionState& connection = Connection(event.id.substr(start, end - start));
          connection.has_status = true;
          connection.code = event.code;
          connection.detail = event.detail;
          connection.since = event.time;
          connection.statuses += 1;
          if (event.code == kMsgStatusLoggedIn) connection.logins += 1;
        }
        start = end + 1;
      }
      return;
    }
    case EventKind::kNewDate: {
      ItemState& item = Item(event.id, event.key);
      item.new_dates += 1;
      item.last_index = 0;
      return;
    }
    case EventKind::kRecord: {
      ItemState& item = Item(event.id, event.key);
      item.records_announced += 1;
      item.last_index = event.index;
      return;
    }
    case EventKind::kRecords: {
      ItemState& item = Item(event.id, event.key);
      // A count of 0 would otherwise move the index back to first - 1. With first 5 and count 3 it
      // becomes 7.
      if (event.count > 0) {
        item.records_announced += static_cast<uint64_t>(event.count);
        item.last_index = event.first + event.count - 1;
      }
      return;
    }
    case EventKind::kVersion: {
      ItemState& item = Item(event.id, event.key);
      item.versions += 1;
      item.last_index = 0;
      return;
    }
    case EventKind::kInstRecord:
    case EventKind::kInstLast: {
      ItemState& item = Item(event.id, event.key);
      item.inst_records += 1;
      if (event.kind == EventKind::kInstLast) item.last_marks += 1;
      // No index is taken from the event here, so this counts records since the last reset.
      item.last_index += 1;
      item.last_inst_record = event.text;
      return;
    }
    case EventKind::kDynamic: {
      ItemState& item = Item(event.id, event.key);
      item.dynamic_frames += 1;
      item.last_dynamic = event.text;
      return;
    }
    case EventKind::kConnectTimeout:
      Connection(event.id).timeouts += 1;
      return;
  }
}

void CHostState::AddMessage(std::string text) {
  messages_.push_back(HostMessage{std::chrono::system_clock::now(), std::move(text)});
  while (messages_.size() > kMessagesKept) messages_.pop_front();
}

}  // namespace msgproxy::host
