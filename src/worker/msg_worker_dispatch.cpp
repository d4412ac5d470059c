// Data: the command dispatch of received frames (frame thread), item registration and the
// subscribe messages, and the pull-data requests (request thread, or the caller's thread).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "crypto/text_codecs.h"
#include "log/log_text.h"
#include "log/pax_log.h"
#include "orders/field_reader.h"
#include "orders/order_task_mgr.h"
#include "orders/tick_fields.h"
#include "store/msg_item.h"
#include "store/msg_req.h"
#include "transport/http/http_client.h"
#include "worker/item_change.h"
#include "worker/msg_transport.h"
#include "worker/msg_worker.h"

namespace msgproxy {

namespace {

// Strips spaces alone, so tabs and other bytes stay. The result is a view into the caller's buffer
// and lives no longer than that; a field of nothing but spaces comes back empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// An 8-character connection ID field, spaces trimmed at both ends.
std::string_view ReadId(FieldReader& reader) { return Trim(reader.ReadView(8)); }

// Lengths arrive as signed numbers. A negative one cast straight to size_t would become huge, so
// it counts as 0: 12 gives 12, -1 gives 0.
size_t Length(int32_t value) { return value > 0 ? static_cast<size_t>(value) : 0; }

// The item key of `id` and `key` as the front end joins them ("%s_%s"): the planner's name
// of an item.
std::string ItemKey(const std::string& id, const std::string& key) { return id + "_" + key; }

// Commands compare without regard to case, in ASCII whatever the process's locale.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Packs two characters into one number so that the dispatch can switch on it: '0','4' gives
// 0x3034. The casts to uint8_t keep a negative char from spreading its sign into the high byte.
constexpr uint16_t Command(char a, char b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(a) << 8) | static_cast<uint8_t>(b));
}

// Works byte by byte, so a multi-byte character becomes several escapes; "a|b" becomes "a%7Cb".
// The unsigned char matters twice: isalnum must not get a negative value, and c >> 4 must stay
// within the 16 digits.
std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- the command dispatch ----

void CMsgWorker::OnCommandFrame(FieldReader& reader) {
  std::string_view command = reader.ReadView(2);
  if (command.size() < 2) return;
  const uint16_t code = Command(AsciiUpper(command[0]), AsciiUpper(command[1]));
  // The cases that end in break reach the alive mark at the bottom, those that return skip it. A
  // new command has to choose one of the two deliberately.
  bool data_frame = true;
  switch (code) {
    case Command('D', '1'): {
      // Read into a local first: as two arguments of one call, the number and the rest could be
      // read in either order.
      const int32_t result = reader.ReadNumber(2);
      OnLoginResult(reader.ReadRest(), result);
      return;
    }
    case Command('D', '2'):
      OnAliveFrame(reader.ReadView(6));
      return;
    case Command('S', 'C'):
      OnLoginChallenge(reader);
      return;
    case Command('S', 'R'):
      OnLoginNewResult(reader);
      return;
    case Command('0', '1'): {
      std::string_view id = ReadId(reader);
      const int32_t date = reader.ReadNumber(8);
      VisitItemsOfId(*host_, id, [&](CMsgItem* item) {
        item->guard().AssertWriter();
        item->ResetDate(date);
      });
      break;
    }
    case Command('0', '2'): {
      TickFields tick;
      ReadTickFields(reader, &tick);
      // The fields of the tick are positions, resolved later with In(text), so ProcTick must get
      // the same bytes that ReadTickFields parsed.
      ProcTick(std::string_view(reinterpret_cast<const char*>(reader.data()), reader.length()),
               tick);
      break;
    }
    case Command('0', '3'): {
      std::string_view id = ReadId(reader);
      const int32_t date = reader.ReadNumber(8);
      const int32_t version = reader.ReadNumber(4);
      VisitItemsOfId(*host_, id, [&](CMsgItem* item) {
        item->guard().AssertWriter();
        item->ResetDay(date, version);
      });
      break;
    }
    case Command('0', '4'):
    case Command('0', '7'): {
      // 04 and 07 have the same layout; the mark handed to ProcInst is all that tells them apart
      // here.
      const int32_t last_mark = code == Command('0', '7') ? 1 : 0;
      std::string_view id = ReadId(reader);
      const int32_t date = reader.ReadNumber(8);
      const int32_t version = reader.ReadNumber(4);
      const size_t key_length = Length(reader.ReadNumber(4));
      const int32_t record_length = reader.ReadNumber(4);
      std::string_view key = Trim(reader.ReadView(key_length));
      // Taken before the record is read, because reading moves the reader on. With a declared
      // length of 120 and 80 bytes left, the record is logged as short and dropped instead of
      // being stored cut off; the frame still counts as a sign of life.
      const size_t carried = reader.remaining();
      std::string_view record = reader.ReadView(Length(record_length));
      if (carried < Length(record_length)) {
        LogShortRecord(code == Command('0', '7') ? "07" : "04", id, key, record_length, carried);
        break;
      }
      // A frame for an item the host does not know is dropped without a line, yet it still proves
      // that the link is alive.
      if (CMsgItem* item = FrameItem(id, key)) {
        ChangeItem(*host_, item, [&](CMsgItem* changed) {
          changed->guard().AssertWriter();
          changed->ProcInst(date, version, record_length, record, last_mark);
        });
      }
      break;
    }
    case Command('0', '5'): {
      std::string_view id = ReadId(reader);
      const int32_t date = reader.ReadNumber(8);
      const int32_t kind = reader.ReadNumber(1);
      VisitItemsOfId(*host_, id, [&](CMsgItem* item) {
        item->guard().AssertWriter();
        item->ProcClear(date, kind);
      });
      data_frame = false;  // a clear is no sign of life
      break;
    }
    case Command('S', 'D'):
      DispatchDynamic(reader.ReadRest());
      break;
    // An unknown command leaves the alive time untouched, so a link that carries nothing else
    // still runs into the no-alive warning and the drop in Supervise.
    default:
      return;
  }
  if (data_frame) MarkFrameAlive();
}

// The way in for a tick whose fields are already parsed; it has the same effect as command 02 in
// OnCommandFrame, alive mark included.
void CMsgWorker::OnTickFrame(std::string_view text, const TickFields& tick) {
  ProcTick(text, tick);
  MarkFrameAlive();
}

void CMsgWorker::MarkFrameAlive() {
  // The run's time (or now): stored only when it changes, without a locked instruction (the
  // alive check only compares it with the clock), so the frames of a run leave it as it is.
  const int64_t now = in_run_ ? run_time_ : Now();
  if (last_alive_.load(std::memory_order_relaxed) != now) {
    last_alive_.store(now, std::memory_order_relaxed);
  }
}

void CMsgWorker::ProcTick(std::string_view text, const TickFields& tick) {
  // Checks that the record ends inside the text, adding in size_t so that a large declared length
  // cannot overflow an int. A record at 40 with length 100 needs 140 bytes, so a text of 120 is
  // refused and 80 bytes are reported as carried. A length of 0 or less skips the check.
  if (tick.record_length > 0 &&
      text.size() < size_t{tick.record.at} + static_cast<size_t>(tick.record_length)) {
    LogShortRecord("02", tick.id.In(text), tick.key.In(text), tick.record_length,
                   text.size() - std::min<size_t>(tick.record.at, text.size()));
    return;
  }
  if (CMsgItem* item = FrameItem(tick.id.In(text), tick.key.In(text))) {
    ChangeItem(*host_, item, [&](CMsgItem* changed) {
      changed->guard().AssertWriter();
      changed->ProcTick({tick.date, tick.version, tick.third, tick.record_length, tick.index,
                         tick.mark, tick.record.In(text)});
    });
  }
}

// The ID and key are views without a terminating zero, hence the explicit lengths in the format.
// The declared length is printed as it was received.
void CMsgWorker::LogShortRecord(const char* command, std::string_view id, std::string_view key,
                                int32_t declared, size_t carried) {
  LogError("Frame Error %s ID=%.*s Key=%.*s: record length %d, %zu bytes carried %s", command,
           static_cast<int>(id.size()), id.data(), static_cast<int>(key.size()), key.data(),
           declared, carried, AddressText().c_str());
}

// Reads the clock once for a whole run of frames; MarkFrameAlive then uses this time for each of
// them.
void CMsgWorker::OnFrameRun() {
  run_time_ = Now();
  in_run_ = true;
}

// Looks in the worker's own cache first and asks the host only on a miss. Returns null when
// neither has the item, and callers must check for that.
CMsgItem* CMsgWorker::FrameItem(std::string_view id, std::string_view key) {
  if (CMsgItem* item = frame_items_.Find(id, key)) return item;
  CMsgItem* item = host_->FindItem(id, key);
  // Only found items are remembered: an item subscribed later is found on its first frame.
  if (item != nullptr) frame_items_.Remember(id, key, item);
  return item;
}

// Byte 5 ends the message, byte 7 separates fields and byte 6 separates a tag from its value.
// Writing those as "." ";" and "=", the text "3=AB;4=K1;2=hello." goes to item AB, K1 with the
// message hello. A text without the end byte, or with nothing before it, is ignored.
void CMsgWorker::DispatchDynamic(std::string_view text) {
  const size_t end = text.find('\x05');
  if (end == std::string_view::npos || end == 0) return;
  std::string_view body = text.substr(0, end);
  std::optional<std::string_view> id, key, message;
  size_t start = 0;
  // The comparison includes the end, so an empty last field is looked at as well and skipped for
  // want of a tag. The loop still ends: with no separator left, stop is the size and start becomes
  // one more.
  while (start <= body.size()) {
    size_t stop = body.find('\x07', start);
    if (stop == std::string_view::npos) stop = body.size();
    std::string_view field = body.substr(start, stop - start);
    const size_t ack = field.find('\x06');
    // A field counts only when it has exactly two parts: a tag and a value.
    if (ack != std::string_view::npos && field.find('\x06', ack + 1) == std::string_view::npos &&
        ack > 0) {
      const int32_t tag = ParseDecimal(field.substr(0, ack));
      std::string_view value = field.substr(ack + 1);
      // The first field with a given tag wins; later ones with the same tag are ignored, as are
      // unknown tags.
      if (tag == 3 && !id) id = value;
      if (tag == 4 && !key) key = value;
      if (tag == 2 && !message) message = value;
    }
    start = stop + 1;
  }
  // All three fields must be present, but each may be empty: the optionals tell a missing field
  // from an empty value.
  if (!id || !key || !message) return;
  const std::string message_text(*message);
  // The item gets the whole text as received, with the end byte and whatever follows it, beside
  // the extracted message.
  const std::string frame_text(text);
  WithItem(*host_, *id, *key, [&](CMsgItem* item) {
    item->guard().AssertWriter();
    item->ProcDynamic(message_text, frame_text);
  });
}

void CMsgWorker::OnOrderAnswer(FieldReader& reader) {
  if (COrderTaskMgr* orders = host_->order_task_mgr()) orders->FinishOrder(reader);
}

// ---- items ----

std::vector<CMsgItem*> CMsgWorker::ItemsSnapshot() {
  // Callers walk a copy so that they can call into the items with the lock released; an item may
  // come back to the worker, and GetTimeWindow takes this same lock. The pointers are copied, not
  // the items.
  MutexLock lock(items_lock_);
  return items_;
}

// Returns 0 when the item's ID is not among this worker's connection IDs, and 1 when the item is
// registered, whether now or earlier. The address lock is released before the items lock is taken,
// so the two are not nested here.
int32_t CMsgWorker::AddItem(CMsgItem* item) {
  {
    MutexLock lock(address_lock_);
    const bool ours = std::any_of(address_.conn_ids.begin(), address_.conn_ids.end(),
                                  [&](const MsgConnId& entry) { return entry.id == item->id(); });
    if (!ours) return 0;
  }
  MutexLock lock(items_lock_);
  for (CMsgItem* known : items_) {
    // Items are the same when ID and key match, not the pointer: a second object with the same
    // names is not added and the first stays registered.
    if (known->id() == item->id() && known->key() == item->key()) return 1;
  }
  items_.push_back(item);
  return 1;
}

void CMsgWorker::RemoveItem(CMsgItem* item) {
  {
    MutexLock lock(address_lock_);
    const bool ours = std::any_of(address_.conn_ids.begin(), address_.conn_ids.end(),
                                  [&](const MsgConnId& entry) { return entry.id == item->id(); });
    if (!ours) return;
  }
  {
    MutexLock lock(items_lock_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](CMsgItem* known) {
      return known->id() == item->id() && known->key() == item->key();
    });
    if (it != items_.end()) items_.erase(it);
  }
  MutexLock lock(planner_lock_);
  // The planner and the second catch-ups know an item by its joined name, not by pointer. Entries
  // left behind would apply to a later item with the same ID and key.
  planner_.Forget(ItemKey(item->id(), item->key()));
  second_catch_ups_.erase(ItemKey(item->id(), item->key()));
}

void CMsgWorker::SendRefText(bool second, int32_t flag, const std::string& id,
                             const std::string& key) {
  // While the worker is not ready nothing is sent, and no second catch-up is noted either.
  if (!IsReady()) return;
  // The flag 1 with ID AB and key K1 gives "+AB|K1"; the flag 0 with an empty key gives "-AB".
  std::string text = (flag ? "+" : "-") + id;
  if (!key.empty()) text += "|" + key;
  if (IMsgTransport* transport = CurrentTransport()) {
    if (second) {
      transport->SendRef2(text);
    } else {
      transport->SendRef(text);
    }
  }
  LogInfo(second ? "Ref2: %s %s" : "Ref: %s %s", text.c_str(), AddressText().c_str());
  MutexLock lock(planner_lock_);
  if (flag) {
    // The pull that follows a subscription must be one sent after it.
    planner_.Subscribed(ItemKey(id, key));
    // Subscribing again before the time is up moves the second catch-up back instead of adding
    // another. RunSecondCatchUps takes the entry once it is due, and unsubscribing removes it.
    second_catch_ups_[ItemKey(id, key)] = Now() + kSecondCatchUpSeconds;
  } else {
    second_catch_ups_.erase(ItemKey(id, key));
  }
}

void CMsgWorker::SendRef(int32_t flag, const std::string& id, const std::string& key) {
  SendRefText(false, flag, id, key);
}

void CMsgWorker::SendRef2(int32_t flag, const std::string& id, const std::string& key) {
  SendRefText(true, flag, id, key);
}

void CMsgWorker::SetTimeWindow(int32_t start, int32_t end) {
  MutexLock lock(items_lock_);
  window_start_ = start;
  window_end_ = end;
}

void CMsgWorker::GetTimeWindow(CMsgItem* item) {
  item->guard().AssertWriter();  // the item asks from inside its writer section (Subscribe)
  MutexLock lock(items_lock_);
  // Two zeros mean that no window is known yet. The item then gets it later: the queued request is
  // answered through RoutePull, which stores the window and hands it to the items of that ID.
  if (window_start_ > 0 || window_end_ > 0) {
    item->SetTimeWindow(window_start_, window_end_);
    return;
  }
  req_queue_->AddReq(std::make_unique<CMsgReq>(kPullTimeWindow, item->id(), item->key(),
                                               item->date(), item->version(), 0, 0, 1,
                                               dispatcher_));
}

// Returns 1 in every case, also when the kind is out of range or there is no queue, so the result
// does not tell whether a pull was queued.
int32_t CMsgWorker::QueuePull(CMsgItem* item, int32_t kind, int32_t first, int32_t count,
                              int32_t flag) {
  item->guard().AssertReader();  // the item asks from inside one of its sections
  if (kind < kPullRecords || kind > kPullTimeWindow || !req_queue_) return 1;
  if (kind != kPullRecords) {
    req_queue_->AddReq(std::make_unique<CMsgReq>(kind, item->id(), item->key(), item->date(),
                                                 item->version(), first, count, flag, dispatcher_));
    return 1;
  }
  // Records pulls go through the planner: one waiting and one running per item at most.
  const PullRange need{item->date(), item->version(), first, count, flag};
  PullPlanner::Verdict verdict;
  {
    MutexLock lock(planner_lock_);
    verdict = planner_.Add(ItemKey(item->id(), item->key()), item->id(), item->key(), need, Now());
  }
  // With any other verdict no request is queued here. The planner lock is already released at this
  // point.
  if (verdict == PullPlanner::Verdict::kQueue) QueuePlannedPull(item->id(), item->key());
  return 1;
}

// The zeros are placeholders: RunPlannedPull takes only the ID and key from this request and gets
// the range from the planner.
void CMsgWorker::QueuePlannedPull(const std::string& id, const std::string& key) {
  // The range is the planner's when the thread takes the request: whatever is asked for
  // meanwhile widens it instead of queuing a request of its own.
  req_queue_->AddReq(std::make_unique<CMsgReq>(kPullRecords, id, key, 0, 0, 0, 0, 0, dispatcher_));
}

void CMsgWorker::RetryPulls() {
  std::vector<std::pair<std::string, std::string>> due;
  {
    MutexLock lock(planner_lock_);
    due = planner_.TakeDue(Now());
  }
  for (const auto& [id, key] : due) QueuePlannedPull(id, key);
}

// Due names are collected and erased under the planner lock, and the items are called after its
// release, since an item that pulls comes back through QueuePull, which takes that lock. A name
// whose item is no longer registered simply lapses.
void CMsgWorker::RunSecondCatchUps() {
  std::vector<std::string> due;
  {
    MutexLock lock(planner_lock_);
    const int64_t now = Now();
    for (auto it = second_catch_ups_.begin(); it != second_catch_ups_.end();) {
      if (now < it->second) {
        ++it;
        continue;
      }
      due.push_back(it->first);
      it = second_catch_ups_.erase(it);
    }
  }
  if (due.empty()) return;
  for (CMsgItem* item : ItemsSnapshot()) {
    if (std::find(due.begin(), due.end(), ItemKey(item->id(), item->key())) != due.end()) {
      item->CatchUp();
    }
  }
}

bool CMsgWorker::PullsPaused(const std::string& id, const std::string& key) {
  MutexLock lock(planner_lock_);
  return planner_.BackingOff(ItemKey(id, key), Now());
}

bool CMsgWorker::WaitingPull(const std::string& id, const std::string& key, PullRange* range) {
  MutexLock lock(planner_lock_);
  return planner_.Waiting(ItemKey(id, key), range);
}

int32_t CMsgWorker::PullBackoffSeconds(const std::string& id, const std::string& key) {
  MutexLock lock(planner_lock_);
  return planner_.BackoffSeconds(ItemKey(id, key));
}

int32_t CMsgWorker::QueuedRequests() const { return req_queue_ ? req_queue_->GetCount() : 0; }

// The queue is lent, not handed over: the worker goes on owning it, and the pointer is null when
// there is no queue.
int32_t CMsgWorker::GetReqQueue(CReqQueue** queue) {
  *queue = req_queue_.get();
  return 0;
}

// Returns 0 whatever happened, so a failed pull is not visible to the caller. For records the
// outcome goes to the planner instead; a request of another type is ignored.
int32_t CMsgWorker::ProcessReq(CReqBase* request) {
  auto* pull = dynamic_cast<CMsgReq*>(request);
  if (pull == nullptr) return 0;
  if (pull->kind == kPullRecords) {
    RunPlannedPull(*pull);
    return 0;
  }
  Pull(*pull);
  return 0;
}

void CMsgWorker::RunPlannedPull(const CMsgReq& handle) {
  const std::string item = ItemKey(handle.id, handle.key);
  PullRange range;
  {
    MutexLock lock(planner_lock_);
    // Start fills in the range that is due now, which may be wider than the one that caused the
    // request to be queued.
    if (!planner_.Start(item, Now(), &range)) return;  // nothing waits, or it is paused
  }
  const CMsgReq request(kPullRecords, handle.id, handle.key, range.date, range.version, range.first,
                        range.count, range.flag, dispatcher_);
  // Stays 0 when the fetch fails, so Finish below hears of a failure both for a failed request and
  // for an answer that was refused.
  int32_t ok = 0;
  FieldReader reader;
  if (Fetch(request, &reader)) {
    {
      MutexLock lock(planner_lock_);
      // Told before the answer is routed, because routing can make the item ask for more through
      // QueuePull, and the planner should know by then that this range was answered.
      planner_.Answered(item);
    }
    ok = RoutePull(request, reader);  // outside the pull lock, as Pull does
  }
  bool again;
  {
    MutexLock lock(planner_lock_);
    again = planner_.Finish(item, ok != 0, Now());
  }
  if (again) QueuePlannedPull(handle.id, handle.key);
}

// Pulls at once on the caller's thread, past the queue and without asking the planner whether the
// item is in a pause; only the outcome is reported to it.
int32_t CMsgWorker::PullNow(CMsgReq& request) {
  const int32_t ok = Pull(request);
  // A records pull tells the item's pause as a queued one does; a window's does not (a server
  // without windows must not hold the records back).
  if (request.kind == kPullRecords) {
    MutexLock lock(planner_lock_);
    planner_.Outcome(ItemKey(request.id, request.key), ok != 0, Now());
  }
  return ok;
}

// ---- pulls ----

std::string CMsgWorker::BuildPullUrl(const CMsgReq& request) {
  std::string pull_address;
  {
    MutexLock lock(address_lock_);
    pull_address = address_.pull_address;
  }
  char query[256];
  // Encoded so that a character such as & or = inside an ID or key cannot split the query.
  const std::string id = PercentEncode(request.id);
  const std::string key = PercentEncode(request.key);
  // The letters change meaning with the kind: c is the key in a records pull but the version in a
  // version pull. ID AB, date 7, key K|1, version 3, first 0 and count 50 make
  // "&a=AB&b=7&c=K%7C1&d=3&e=0&f=50" for records.
  switch (request.kind) {
    case kPullRecords:
      std::snprintf(query, sizeof(query), "&a=%s&b=%d&c=%s&d=%d&e=%d&f=%d", id.c_str(),
                    request.date, key.c_str(), request.version, request.first, request.count);
      break;
    case kPullVersionRecords:
      std::snprintf(query, sizeof(query), "&a=%s&b=%d&c=%d&d=%d", id.c_str(), request.date,
                    request.version, request.first);
      break;
    default:
      std::snprintf(query, sizeof(query), "&a=%s", id.c_str());
      break;
  }
  char head[32];
  std::snprintf(head, sizeof(head), "%d", request.kind);
  return "http://" + pull_address + "/v1.qelmsg?x=" + head + query;
}

int32_t CMsgWorker::Pull(const CMsgReq& request) {
  if (request.kind < kPullRecords || request.kind > kPullTimeWindow) return 0;
  FieldReader reader;
  if (!Fetch(request, &reader)) return 0;
  // Routed outside the pull lock: the items' notifications go out from here, and a sink may
  // ask for a snapshot that pulls (on this very thread).
  return RoutePull(request, reader);
}

bool CMsgWorker::Fetch(const CMsgReq& request, FieldReader* reader) {
  // There is one HTTP client, so requests run one at a time and the lock is held for the whole
  // request. BuildPullUrl takes the address lock inside it, so code that holds the address lock
  // must not start a pull.
  FairLock lock(pull_lock_);
  if (!http_client_) return false;
  const std::string url = BuildPullUrl(request);
  http_client_->Reset();
  const int32_t status =
      http_client_->Request(url.c_str(), "", "", options_.pull_timeout_ms, nullptr, 0);
  if (status != 200) {
    http_client_->Reset();
    LogError("Pull Data Error: %s", url.c_str());
    return false;
  }
  const size_t length = static_cast<size_t>(http_client_->GetLength());
  // The non-throwing form turns a lack of memory into an ordinary failed pull. The extra byte
  // holds the zero written after the body and is not counted in the length given to the reader.
  std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[length + 1]);
  if (body == nullptr) {
    http_client_->Reset();
    LogError("Pull Data Error: %s", url.c_str());
    return false;
  }
  if (length > 0) std::memcpy(body.get(), http_client_->GetData(), length);
  body[length] = 0;
  http_client_->Reset();
  reader->Attach(std::move(body), length);  // the reader owns the body now
  LogInfo("Pull Data: %s", url.c_str());
  return true;
}

int32_t CMsgWorker::RoutePull(const CMsgReq& request, FieldReader& reader) {
  // Peeked, not read: in an ordinary answer these same bytes begin the ID field that is read
  // below.
  const std::string head = reader.PeekCommand();
  if (head.size() == 2 && std::toupper(static_cast<unsigned char>(head[0])) == 'R' &&
      std::toupper(static_cast<unsigned char>(head[1])) == 'C') {
    // The server refused the pull: the host learns why from this line alone.
    LogError("Pull Data Refused: %s, kind %d ID=%s Key=%s %s",
             LogSafeText(reader.ReadRest()).c_str(), request.kind, request.id.c_str(),
             request.key.c_str(), AddressText().c_str());
    return 0;
  }
  switch (request.kind) {
    case kPullRecords: {
      std::string_view id = ReadId(reader);
      const int32_t date = reader.ReadNumber(8);
      // The next-pull number sits between date and version in the answer but goes to ProcFull
      // after the count, so the order of these reads must follow the answer and not the call.
      const int32_t next_pull = reader.ReadNumber(4);
      const int32_t version = reader.ReadNumber(4);
      const int32_t first = reader.ReadNumber(8);
      const int32_t count = reader.ReadNumber(8);
      const size_t key_length = Length(reader.ReadNumber(4));
      std::string_view key = Trim(reader.ReadView(key_length));
      // An answer that the item refuses, or takes only in part, counts as a failed pull.
      int32_t stored = 1;
      WithItem(*host_, id, key, [&](CMsgItem* item) {
        item->guard().AssertWriter();
        // The reader goes along, standing just behind the key, so that the item reads the records
        // itself.
        stored = item->ProcFull(date, version, first, count, next_pull, reader, request.flag);
      });
      return stored;
    }
    case kPullVersionRecords:
      return 1;
    case kPullTimeWindow: {
      std::string_view id = ReadId(reader);
      const int32_t start = reader.ReadNumber(4);
      const int32_t end = reader.ReadNumber(4);
      // The ID comes from the answer, not from the request. For an ID of another worker the host
      // is told to store the window; the items of that ID get it directly either way.
      if (IsOwnId(id)) {
        SetTimeWindow(start, end);
      } else {
        host_->SetWorkerTimeWindow(std::string(id), start, end);
      }
      VisitItemsOfId(*host_, id, [&](CMsgItem* item) {
        item->guard().AssertWriter();
        item->SetTimeWindow(start, end);
      });
      return 1;
    }
    default:
      return 0;
  }
}

// Takes the address lock for the lookup alone, so RoutePull no longer holds it when it goes on to
// SetTimeWindow or the host.
bool CMsgWorker::IsOwnId(std::string_view id) {
  MutexLock lock(address_lock_);
  return std::any_of(address_.conn_ids.begin(), address_.conn_ids.end(),
                     [&](const MsgConnId& entry) { return entry.id == id; });
}

}  // namespace msgproxy
