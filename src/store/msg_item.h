// A message item: the records of one subscription (one connection ID and one Key) for one
// trading date and data version, numbered from 1. CMsgFull keeps a gap-free series (mode 0),
// CMsgInst a set of distinct records (modes 1 and 2).
//
// Threads: host threads read through IMsgItem and subscribe; the worker's frame thread and
// request thread feed records; the worker's timer thread pulls. Every member below that changes
// is guarded by guard_ (a ReaderCountGuard): readers announce themselves and read without the
// lock, a writer waits for them and keeps new ones out. The worker's dispatch opens the writer
// section around the Proc*, Reset*, SetTimeWindow and ProcClear calls (ChangeItem in
// worker/item_change.h), which therefore require it; those open none themselves, and the
// notifications they raise are sent once the section has closed. A thread must never open a
// writer section on an item while it is one of its readers.
#ifndef MSGPROXY_STORE_MSG_ITEM_H_
#define MSGPROXY_STORE_MSG_ITEM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "msgproxy/msgproxy.h"
#include "runtime/reader_count_guard.h"
#include "store/item_host.h"
#include "store/item_notices.h"
#include "store/item_worker.h"
#include "store/record_store.h"

namespace msgproxy {

class FieldReader;

inline constexpr size_t kItemIdLength = 8;
inline constexpr size_t kItemKeyLength = 16;

// A pushed record ("02") as the worker read it from its frame; `record` lies in the frame,
// valid for the call.
struct PushedRecord {
  int32_t date = 0;
  int32_t version = 0;
  int32_t third = 0;
  int32_t width = 0;  // the record length as sent
  int32_t index = 0;  // 1-based
  char mark = 0;      // '1': stored without a notification
  std::string_view record;
};

class CMsgItem : public IMsgItem {
 public:
  // `id` is cut to 8 characters and `key` to 16. The date is today's local date (from the
  // front end's clock); throws std::runtime_error when it cannot be broken down.
  CMsgItem(const std::string& id, const std::string& key, const std::string& item_key,
           IItemHost* proxy, int32_t mode);
  CMsgItem(const CMsgItem&) = delete;
  CMsgItem& operator=(const CMsgItem&) = delete;

  // IMsgItem, in slot order.
  int32_t AddHostRef() override;
  int32_t ReleaseHostRef() override;
  int32_t GetRecordCount() override;
  int32_t GetVersion() override;
  int32_t GetHeader(MsgItemHeader* header) override;
  int32_t GetRecords(uint8_t** buffer, int32_t* width, int32_t first, int32_t* count) override;
  int32_t GetID(std::string& id) override;
  int32_t GetKey(std::string& key) override;

  virtual ~CMsgItem();
  // Store a new date (and version), drop the records, notify OnMsgNewDate. Return 1.
  virtual int32_t ResetDay(int32_t date, int32_t version) REQUIRES(guard_);
  virtual int32_t ResetDate(int32_t date) REQUIRES(guard_);
  // A pushed record ("02"); the base does nothing. 0 for invalid arguments, else 1.
  virtual int32_t ProcTick(const PushedRecord& pushed) REQUIRES(guard_);
  // A pulled block of `count` records from the 1-based `first`; the base does nothing.
  virtual int32_t ProcFull(int32_t date, int32_t version, int32_t first, int32_t count,
                           int32_t next_pull_seconds, FieldReader& reader, int32_t notify_flag)
      REQUIRES(guard_);
  virtual int32_t SetTimeWindow(int32_t start, int32_t end) REQUIRES(guard_);
  // An instance record ("04", "07" with last_mark 1); the base does nothing.
  virtual int32_t ProcInst(int32_t date, int32_t version, int32_t width, std::string_view record,
                           int32_t last_mark) REQUIRES(guard_);
  // A dynamic frame: `text` is its message text, `frame` the whole frame text.
  virtual int32_t ProcDynamic(const std::string& text, const std::string& frame) REQUIRES(guard_);
  // The server cleared the records (kinds 0-9; others are ignored).
  virtual int32_t ProcClear(int32_t date, int32_t kind) REQUIRES(guard_);

  // Operations of the front end and the worker.
  // Binds the item to `worker` (a lease of it; the item keeps only a weak reference, so it
  // never keeps a worker alive), or unbinds it with null.
  int32_t SetWorker(const std::shared_ptr<IItemWorker>& worker);
  // Unbinds the item when it is bound to `worker` (and leaves another binding alone). The
  // owner of a worker calls it for every item before it destroys the worker.
  void UnbindFrom(const IItemWorker* worker);
  // The worker the item is bound to, or null (reader section). For comparisons only.
  IItemWorker* GetWorker();
  // Whether the first 8 characters of `id` equal the item's ID exactly.
  int32_t IsSameID(std::string_view id) const;
  int32_t SubCountAbove(int32_t n);
  // The host use count of AddHostRef / ReleaseHostRef (reader section).
  int32_t HostUseCount();
  // Subscribes at the worker (the first subscription counts two); 0 when unbound.
  int32_t Subscribe(bool time_window);
  int32_t Unsubscribe();
  void DecSubCount();
  // After a re-login: subscribe at the server again (and reload or clear).
  void Resubscribe();
  // The 1-based index of the first missing record, or last index + 1; 0 when empty. The
  // caller holds a section.
  int32_t NextIndex() const REQUIRES_SHARED(guard_);
  int32_t ClearRecords();
  int32_t RequestUpdate();
  // A full item that is subscribed queues a records pull of what follows its records, as
  // after a re-login; other items do nothing.
  void CatchUp();
  // The worker's timer tick; only full items pull.
  virtual void CheckPull() {}

  int32_t mode() const { return mode_; }
  // Item kind: 0 full, 1 or 2 instance.
  int32_t kind() const { return mode_; }
  const std::string& id() const { return id_; }
  const std::string& key() const { return key_; }
  const std::string& item_key() const { return item_key_; }
  ReaderCountGuard& guard() RETURN_CAPABILITY(guard_) { return guard_; }
  // The notifications waiting to be sent (the caller holds the writer section).
  ItemNoticeQueue& notices() REQUIRES(guard_) { return notices_; }
  // Which thread sends them, and what it has taken to send: see NoticeSender for who may
  // touch them when.
  NoticeSender& notice_sender() { return notice_sender_; }
  ItemNoticeBatch& notice_batch() { return notice_batch_; }
  // Fields a pull request copies (the caller holds a section).
  int32_t date() const REQUIRES_SHARED(guard_) { return date_; }
  int32_t version() const REQUIRES_SHARED(guard_) { return version_; }
  int32_t last_index() const REQUIRES_SHARED(guard_) { return last_index_; }
  int32_t record_width() const REQUIRES_SHARED(guard_) { return record_width_; }
  int32_t window_start() const REQUIRES_SHARED(guard_) { return window_start_; }
  int32_t window_end() const REQUIRES_SHARED(guard_) { return window_end_; }

 protected:
  // Empties the records and sets the last index to 0.
  void DropRecords() REQUIRES(guard_);
  void SendSubscription(int32_t flag) REQUIRES_SHARED(guard_);

  // proxy_, id_, key_, item_key_ and mode_ are set at construction and never change; they are
  // read without the guard. Every other member is guarded by guard_.
  IItemHost* proxy_;  // not owned
  // The bound worker, null while unbound. Used only inside the item's sections: its owner
  // unbinds every item (UnbindFrom, a writer section) before it destroys it.
  IItemWorker* worker_ GUARDED_BY(guard_) = nullptr;
  // The same worker for calls made outside the sections (a pull that routes its answer into
  // this item): a lease taken from it keeps the worker alive for the call.
  std::weak_ptr<IItemWorker> worker_lease_ GUARDED_BY(guard_);
  int32_t loaded_ GUARDED_BY(guard_) = 0;
  std::string id_;
  std::string key_;
  int32_t date_ GUARDED_BY(guard_) = 0;
  int32_t window_start_ GUARDED_BY(guard_) = 0;
  int32_t window_end_ GUARDED_BY(guard_) = 0;
  int32_t version_ GUARDED_BY(guard_) = 0;
  int32_t last_index_ GUARDED_BY(guard_) = 0;
  int32_t record_width_ GUARDED_BY(guard_) = 0;
  std::string item_key_;
  int32_t mode_;
  RecordStore records_ GUARDED_BY(guard_);
  ReaderCountGuard guard_;
  ItemNoticeQueue notices_ GUARDED_BY(guard_);
  NoticeSender notice_sender_;    // changed inside and outside the sections, by its rules
  ItemNoticeBatch notice_batch_;  // the sender's only
  int32_t host_use_count_ GUARDED_BY(guard_) = 0;
  int32_t sub_count_ GUARDED_BY(guard_) = 0;
  int64_t next_pull_time_ GUARDED_BY(guard_) = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_MSG_ITEM_H_
