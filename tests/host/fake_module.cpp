// A stand-in for libmsgproxy.so that the host tool's tests load with --library. It sees only
// the public header, as the real module's hosts do. It answers the host's calls from a fixed
// script, sends the notifications that a call causes from a thread of its own (as the module's
// workers do), and appends every call it receives to the file named by MSGPROXY_FAKE_TRACE.
//
// Script: MsgConnect of an ID that starts with 'X' fails; any other ID gets statuses 200 and
// 100 and one connect timeout. AddMsg of a connected ID creates the item: a full item (mode
// 0) holds "rec-1".."rec-4" (width 8) and notifies records 1-3, record 4, a new date, a version
// and a clear of kind 3; an instance item holds two records and notifies them (one with the
// last mark) and a dynamic frame with the bytes 0x05-0x07 and 0xb0. Fini sends everything
// still queued before it returns. Built with FAKE_MODULE_WITHOUT_FACTORY it exports nothing.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msgproxy/msgproxy.h"

namespace {

// The tests' query "A:K1:20250102:3:2" matches this date and kVersion, which is what makes
// ExecQuery continue a series; changing either constant changes what those tests get.
constexpr int32_t kDate = 20250102;
constexpr int32_t kVersion = 3;
constexpr int32_t kWidth = 8;

// Appends lines under its own mutex, so a line stays whole when calls come from several threads.
// Without the environment variable the lines are dropped.
class CTrace {
 public:
  CTrace() {
    if (const char* path = std::getenv("MSGPROXY_FAKE_TRACE")) file_ = std::fopen(path, "a");
  }
  ~CTrace() {
    if (file_) std::fclose(file_);
  }
  void Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!file_) return;
    std::fprintf(file_, "%s\n", line.c_str());
    // Flushed line by line, so the trace holds every call received so far even if the process is
    // killed.
    std::fflush(file_);
  }

 private:
  std::mutex lock_;
  std::FILE* file_ = nullptr;
};

// Owned by the proxy's items_: the host reference count is only reported by Fini and deletes
// nothing at zero. The records never change after the constructor, so they are read without the
// lock.
class CFakeItem final : public IMsgItem {
 public:
  CFakeItem(std::string id, std::string key, int32_t mode)
      : id_(std::move(id)), key_(std::move(key)), mode_(mode) {
    if (mode_ == 0) {
      records_ = {"rec-1", "rec-2", "rec-3", "rec-4"};
    } else {
      records_ = {"in\"st\\a", "inst-b"};
    }
  }
  ~CFakeItem() = default;

  int32_t AddHostRef() override {
    std::lock_guard<std::mutex> lock(lock_);
    ++host_refs_;
    return 1;
  }
  int32_t ReleaseHostRef() override {
    std::lock_guard<std::mutex> lock(lock_);
    if (host_refs_ > 0) --host_refs_;
    return 1;
  }
  int32_t GetRecordCount() override { return static_cast<int32_t>(records_.size()); }
  int32_t GetVersion() override { return kVersion; }
  int32_t GetHeader(MsgItemHeader* header) override {
    // Cleared first, so an ID shorter than 8 bytes is padded with zeros.
    std::memset(header->id, 0, sizeof(header->id));
    std::memcpy(header->id, id_.data(), std::min<size_t>(id_.size(), 8));
    header->date = kDate;
    header->version = kVersion;
    header->window_start = 930;
    header->window_end = 1500;
    return 1;
  }
  // `first` counts from 1, and *count is the number wanted, then the number given. A range outside
  // the records still returns 1, with width and count 0 and *buffer unwritten, so a caller must
  // check *count first.
  int32_t GetRecords(uint8_t** buffer, int32_t* width, int32_t first, int32_t* count) override {
    int32_t last = static_cast<int32_t>(records_.size());
    if (first < 1 || *count < 1 || first > last) {
      *width = 0;
      *count = 0;
      return 1;
    }
    // With 4 records, first 3 and *count 10, n is min(10, 2) = 2 and the block has 16 bytes.
    int32_t n = std::min(*count, last - first + 1);
    // The trailing () zeroes the block, which pads short records. The block passes to the caller
    // and, as it comes from new[], delete[] has to release it.
    uint8_t* block = new uint8_t[kWidth * n]();
    for (int32_t i = 0; i < n; ++i) {
      const std::string& record = records_[first - 1 + i];
      std::memcpy(block + kWidth * i, record.data(), std::min<size_t>(record.size(), kWidth));
    }
    *buffer = block;
    *width = kWidth;
    *count = n;
    return 1;
  }
  int32_t GetID(std::string& id) override {
    id = id_;
    return 1;
  }
  int32_t GetKey(std::string& key) override {
    key = key_;
    return 1;
  }

  int32_t mode() const { return mode_; }
  int32_t host_refs() {
    std::lock_guard<std::mutex> lock(lock_);
    return host_refs_;
  }
  const std::vector<std::string>& records() const { return records_; }

 private:
  std::string id_;
  std::string key_;
  int32_t mode_;
  std::vector<std::string> records_;
  std::mutex lock_;
  int32_t host_refs_ = 0;
};

// The host's calls run on the caller's thread and only queue their notices; thread_ alone calls
// the sinks, in queue order. lock_ guards what the two sides share, while connected_ and items_
// are touched by the calls but not by thread_.
class CFakeProxy final : public IMsgProxy {
 public:
  CFakeProxy() : thread_([this] { Run(); }) { trace_.Line("Factory"); }
  ~CFakeProxy() override {
    // After Fini this has nothing left to join. Without Fini it is needed, since destroying a
    // std::thread that is still joinable ends the process through std::terminate.
    StopThread();
    trace_.Line("Delete");
  }

  int32_t Init(const std::string& log_dir) override {
    trace_.Line("Init " + log_dir);
    return 1;
  }
  void Fini() override {
    // Joined first, so no notification reaches a sink after Fini returns, and the counts are read
    // when the sinks' last calls are over. The lines below follow the map's order, A_K1 before
    // A_N, whatever the order of the AddMsg calls.
    StopThread();
    for (auto& [name, item] : items_) {
      trace_.Line("HostRefs " + name + " " + std::to_string(item->host_refs()));
    }
    items_.clear();
    trace_.Line("Fini");
  }
  void SetClientTag(const std::string& tag) override { trace_.Line("SetClientTag " + tag); }
  int32_t AddConnectInfo(const std::string& access_key, const std::string& id,
                         const std::string& push_host, const std::string& pull_address,
                         int32_t push_port) override {
    trace_.Line("AddConnectInfo key=" + access_key + " id=" + id + " push=" + push_host + ":" +
                std::to_string(push_port) + " pull=" + pull_address);
    return 1;
  }
  void RemoveConnectInfo(const std::string& id) override { trace_.Line("RemoveConnectInfo " + id); }
  int32_t MsgConnect(const std::string& id, int32_t mode) override {
    trace_.Line("MsgConnect " + id + " mode=" + std::to_string(mode));
    return Connect(id, mode);
  }
  void MsgDisconnect(const std::string& id) override { trace_.Line("MsgDisconnect " + id); }
  int32_t MsgConnect(const std::string& id, int32_t mode, const std::string& uid,
                     const std::string& credential1, const std::string& credential2,
                     const std::string& login_version) override {
    trace_.Line("MsgConnect " + id + " mode=" + std::to_string(mode) + " uid=" + uid +
                " cred1=" + credential1 + " cred2=" + credential2 + " version=" + login_version);
    return Connect(id, mode);
  }
  int32_t AddMsg(const std::string& id, const std::string& key, int32_t mode) override {
    trace_.Line("AddMsg " + id + ":" + key + " mode=" + std::to_string(mode));
    // connected_ holds an ID once Connect has accepted it, so an ID that starts with 'X' gets
    // neither an item nor notices here.
    if (!connected_.count(id)) return 0;
    auto item = std::make_unique<CFakeItem>(id, key, mode);
    // Stored before its notices are queued, so a sink that hears of a record can already find the
    // item with GetMsg. Adding the same ID and Key again replaces the item and ends the old
    // pointer.
    items_[id + "_" + key] = std::move(item);
    if (mode == 0) {
      Queue([=](IMsgNotify* s) { s->OnMsgRecords(id, key, 1, 3); });
      Queue([=](IMsgNotify* s) { s->OnMsgRecord(id, key, 4); });
      Queue([=](IMsgNotify* s) { s->OnMsgNewDate(id, key, kDate); });
      Queue([=](IMsgNotify* s) { s->OnMsgVersion(id, key, kVersion); });
      Queue([=](IMsgNotify* s) { s->OnMsgStatus(id, key, kMsgStatusCleared, 3); });
    } else {
      Queue([=](IMsgNotify* s) { s->OnMsgInstRecord(id, key, "in\"st\\a"); });
      Queue([=](IMsgNotify* s) { s->OnMsgInstLast(id, key, "inst-b"); });
      Queue([=](IMsgNotify* s) {
        // The length 21 is 8 date characters, 4 for name, 5 for value and 4 single bytes; it must
        // match the literal.
        s->OnMsgDynamic(id, key, std::string("20250102\x05name\x06value\x07\xb0", 21));
      });
    }
    return 1;
  }
  void RemoveMsg(const std::string& id, const std::string& key) override {
    // The item stays in items_ so that Fini can still report its reference count.
    trace_.Line("RemoveMsg " + id + ":" + key);
  }
  IMsgItem* GetMsg(const std::string& id, const std::string& key) override {
    auto it = items_.find(id + "_" + key);
    return it == items_.end() ? nullptr : it->second.get();
  }
  int32_t AddNotify(IMsgNotify* sink) override {
    trace_.Line("AddNotify");
    std::lock_guard<std::mutex> lock(lock_);
    sinks_.push_back(sink);
    return 1;
  }
  void RemoveNotify(IMsgNotify* sink) override {
    trace_.Line("RemoveNotify");
    std::lock_guard<std::mutex> lock(lock_);
    // Takes out one entry only: a sink that was added twice stays registered once.
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (*it == sink) {
        sinks_.erase(it);
        break;
      }
    }
  }
  int32_t ExecQuery(const std::string& id, const std::string& key, int32_t date, int32_t version,
                    int32_t known_count, uint8_t** buffer, int32_t* length) override {
    trace_.Line("ExecQuery " + id + ":" + key + " " + std::to_string(date) + " " +
                std::to_string(version) + " " + std::to_string(known_count));
    auto it = items_.find(id + "_" + key);
    // Here 1 means no snapshot, with *buffer and *length untouched, and 0 means success, unlike
    // AddMsg, where 1 is success.
    if (it == items_.end() || it->second->mode() != 0) return 1;
    const std::vector<std::string>& records = it->second->records();
    int32_t slots = static_cast<int32_t>(records.size());
    // A series continues only if the date and version are the current ones and the host claims no
    // more records than exist. With 20250102, 3 and 2 known, from is 2, n is 2 and the mark '0'.
    // With 0, 0 and 0 all 4 records go out with mark '1'.
    bool continues = date == kDate && version == kVersion && known_count <= slots;
    int32_t from = continues ? known_count : 0;
    int32_t n = slots - from;
    size_t size = kMsgSnapshotHeaderSize + static_cast<size_t>(kWidth) * n;
    uint8_t* block = new uint8_t[size]();
    MsgSnapshotHeader header{};
    std::memcpy(header.id, id.data(), std::min<size_t>(id.size(), 8));
    header.date = kDate;
    header.version = kVersion;
    header.window_start = 930;
    header.window_end = 1500;
    header.mark = continues ? '0' : '1';
    header.record_width = kWidth;
    header.record_slots = slots;
    header.record_count_in_block = n;
    std::memcpy(block, &header, kMsgSnapshotHeaderSize);
    for (int32_t i = 0; i < n; ++i) {
      const std::string& record = records[from + i];
      std::memcpy(block + kMsgSnapshotHeaderSize + kWidth * i, record.data(), record.size());
    }
    *buffer = block;
    *length = static_cast<int32_t>(size);
    return 0;
  }
  void ClearBuffer(const std::string&, const std::string&) override {}
  void UpdateData(const std::string&, const std::string&) override {}
  int32_t IsMsgConnected(const std::string& id) override { return connected_.count(id) ? 1 : 0; }
  void AddUser(const std::string& id, const std::string& uid, const std::string& credential1,
               const std::string& credential2, const std::string& login_version) override {
    trace_.Line("AddUser " + id + " uid=" + uid + " cred1=" + credential1 +
                " cred2=" + credential2 + " version=" + login_version);
  }
  void SetTimeOffset(int32_t seconds) override {
    trace_.Line("SetTimeOffset " + std::to_string(seconds));
  }
  void SetClientTag2(const std::string& tag) override { trace_.Line("SetClientTag2 " + tag); }
  void SendOtherTradeKey(const std::string&, const std::string&) override {}
  int32_t ExecOrder(const std::string&, const std::string&, const std::vector<std::string>&,
                    const uint8_t*, int32_t, int32_t, MsgOrderResult* result) override {
    result->failed = 1;
    return 1;
  }

 private:
  using Notice = std::function<void(IMsgNotify*)>;

  int32_t Connect(const std::string& id, int32_t mode) {
    if (!id.empty() && id[0] == 'X') return 0;
    connected_[id] = mode;
    Queue([=](IMsgNotify* s) { s->OnMsgStatus(id, "", kMsgStatusRetrying, 0); });
    Queue([=](IMsgNotify* s) {
      MsgAddressRecord address;
      address.push_host = "fake-host";
      address.push_port = 9001;
      address.pull_address = "fake-pull";
      address.connect_mode = mode;
      address.conn_ids.push_back(MsgConnId{id, 1});
      s->OnMsgConnectTimeout(id, "", address, 9001);
    });
    Queue([=](IMsgNotify* s) { s->OnMsgStatus(id, "", kMsgStatusLoggedIn, 0); });
    return 1;
  }

  void Queue(Notice notice) {
    std::lock_guard<std::mutex> lock(lock_);
    notices_.push_back(std::move(notice));
    wake_.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(lock_);
    while (true) {
      // Once stop_ is set the condition stays true, so the loop sends the rest of the queue
      // without waiting.
      wake_.wait(lock, [this] { return stop_ || !notices_.empty(); });
      if (notices_.empty()) return;  // stopping, and everything was sent
      Notice notice = std::move(notices_.front());
      notices_.pop_front();
      // The list is copied and the lock released for the calls, so a sink may call AddNotify or a
      // method that queues notices; lock_ is not recursive and would deadlock.
      std::vector<IMsgNotify*> sinks = sinks_;
      lock.unlock();
      for (IMsgNotify* sink : sinks) notice(sink);
      lock.lock();
    }
  }

  void StopThread() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stop_ = true;
      wake_.notify_one();
    }
    // joinable() is false after the first join, which lets both Fini and the destructor come here.
    // A sink must not cause this call, since the thread would then join itself.
    if (thread_.joinable()) thread_.join();
  }

  CTrace trace_;
  std::map<std::string, int32_t> connected_;
  std::map<std::string, std::unique_ptr<CFakeItem>> items_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Notice> notices_;      // guarded by lock_
  std::vector<IMsgNotify*> sinks_;  // guarded by lock_
  bool stop_ = false;               // guarded by lock_
  // Must stay the last member: members are initialised in declaration order, and Run uses the
  // mutex, the queue and the flag as soon as the thread starts.
  std::thread thread_;
};

}  // namespace

#ifndef FAKE_MODULE_WITHOUT_FACTORY
// extern "C" keeps the name unmangled, so a host can look it up as plain text. The caller owns the
// proxy, and deleting it writes "Delete" to the trace.
extern "C" MSGPROXY_EXPORT IMsgProxy* QelMsgProxyFactory() { return new CFakeProxy(); }
#else
// The library still loads, but a lookup of QelMsgProxyFactory in it fails, which the host has to
// report with exit status 4.
extern "C" MSGPROXY_EXPORT int NotTheFactory() { return 0; }
#endif
