// msgproxy: the message-proxy module's interface to its host.
//
// A host loads libmsgproxy.so (with dlopen, taking QelMsgProxyFactory with dlsym, or by
// linking it), calls QelMsgProxyFactory() for a front end (IMsgProxy), calls Init, registers
// connection records and notification sinks, connects, subscribes items and reads them through
// IMsgItem, and finally calls Fini and deletes the front end. examples/minimal_host.cpp does
// all of it in about forty lines.
//
// The interfaces pass std::string and std::vector, so a host must be built with the same C++
// library and string ABI as the module: g++ (libstdc++) with the default string ABI, C++17 or
// later. This header refuses anything else at compile time.
//
// Conventions: operations return 1 for success and 0 for failure where they return an int;
// strings are 8-bit texts; all 32-bit numbers are int32_t. Byte buffers that the module hands
// to the host (GetRecords, ExecQuery, order answers) are allocated with new[] and become the
// host's: release them with delete[]. The host may call IMsgProxy from any of its threads;
// notifications arrive on the module's threads (and, inside MsgConnect and ExecQuery, on the
// calling host thread).
#ifndef MSGPROXY_MSGPROXY_H_
#define MSGPROXY_MSGPROXY_H_

// The version of this header and of the module built with it (the build reads it from here).
// MSGPROXY_VERSION is one number to compare, 10000 x major + 100 x minor + patch: 10000 is 1.0.0.
#define MSGPROXY_VERSION_MAJOR 1
#define MSGPROXY_VERSION_MINOR 0
#define MSGPROXY_VERSION_PATCH 0
#define MSGPROXY_MAKE_VERSION(major, minor, patch) ((major)*10000 + (minor)*100 + (patch))
#define MSGPROXY_VERSION \
  MSGPROXY_MAKE_VERSION(MSGPROXY_VERSION_MAJOR, MSGPROXY_VERSION_MINOR, MSGPROXY_VERSION_PATCH)

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "msgproxy.h needs C++17 or later: compile the host with -std=c++17 (or -std=c++20)"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The module passes std::string and std::vector across its interfaces: a host built with
// another string layout would compile, run and misread every string.
#if defined(_GLIBCXX_USE_CXX11_ABI) && !_GLIBCXX_USE_CXX11_ABI
#error "msgproxy.h: the module uses the new std::string ABI; drop -D_GLIBCXX_USE_CXX11_ABI=0"
#endif
#if defined(_LIBCPP_VERSION)
#error "msgproxy.h: the module is built with libstdc++; build the host with it, not libc++"
#endif

#define MSGPROXY_EXPORT __attribute__((visibility("default")))

// One connection ID of a worker and the number of MsgConnect calls not yet released.
struct MsgConnId {
  std::string id;
  int32_t uses = 0;
};

// A connection worker's address record, handed by reference to OnMsgConnectTimeout. It stays
// owned by the module and is valid only during the call. The push host comes first.
struct MsgAddressRecord {
  std::string push_host;
  int32_t push_port = 0;
  std::string pull_address;  // host or host:port of the pull-data server
  int32_t connect_mode = 0;  // 0 automatic, 1 HTTP socket, 2 HTTP pull, 3 push socket only
  std::string client_tag;
  std::vector<MsgConnId> conn_ids;
};

// The 28-byte header block filled by IMsgItem::GetHeader; integers little-endian.
struct MsgItemHeader {
  char id[8];            // zero-padded; not terminated when the ID has 8 characters
  int32_t reserved;      // bytes 8-11: left as the caller set them
  int32_t date;          // yyyymmdd
  int32_t version;       // data version of the series
  int32_t window_start;  // hhmm, 0 = not known
  int32_t window_end;    // hhmm, 0 = not known; start > end runs over midnight
};
static_assert(sizeof(MsgItemHeader) == 28, "the item header block is 28 bytes");

// Layout of the snapshot block that IMsgProxy::ExecQuery hands out: this 41-byte header,
// then record_count_in_block records of record_width bytes each (zero-padded). Integers are
// little-endian and unaligned; read the block with memcpy.
#pragma pack(push, 1)
struct MsgSnapshotHeader {
  char id[8];                     // offset 0, zero-padded
  int32_t zero;                   // offset 8, always 0
  int32_t date;                   // offset 12, yyyymmdd
  int32_t version;                // offset 16
  int32_t window_start;           // offset 20, hhmm
  int32_t window_end;             // offset 24, hhmm
  char mark;                      // offset 28: '0' continues the caller's series, '1' restarts it
  int32_t record_width;           // offset 29
  int32_t record_slots;           // offset 33: record slots the item holds
  int32_t record_count_in_block;  // offset 37
};
#pragma pack(pop)
static_assert(sizeof(MsgSnapshotHeader) == 41, "the snapshot header is 41 bytes");
inline constexpr std::size_t kMsgSnapshotHeaderSize = 41;

// The result record of IMsgProxy::ExecOrder, owned by the host. The module writes every
// member but `reserved`.
struct MsgOrderResult {
  std::vector<std::string> answer_lines;  // name, value, name, value, ... of the answer header
  int32_t answer_length = 0;              // bytes at answer_data
  uint8_t* answer_data = nullptr;         // new[]-allocated answer body; the host delete[]s it
  int32_t reserved = 0;                   // never touched by the module
  int32_t error_code = 0;                 // non-zero when the server answered with an error
  std::string error_text;
  int32_t failed = 0;  // 1 on every outcome other than an answer
};

// Status codes of IMsgNotify::OnMsgStatus.
enum MsgStatusCode : int32_t {
  kMsgStatusLoggedIn = 100,      // connected and logged in (detail 1 after a re-login)
  kMsgStatusNoTransport = 101,   // the connect mode has no transport
  kMsgStatusRetrying = 200,      // connect failed, retrying
  kMsgStatusDisconnected = 201,  // the transport connection closed
  kMsgStatusLoginFailed = 202,   // login refused, or challenge or result wrong
  kMsgStatusPushFailed = 203,    // push-only mode: the push socket cannot connect
  kMsgStatusFallingBack = 204,   // automatic mode: switching to HTTP
  kMsgStatusNoAlive = 205,       // no alive or data frame for the alive period
  kMsgStatusCleared = 300,       // an item's records were cleared; detail = clear kind
};

// The meaning of a status code of OnMsgStatus in a few words ("logged in", "login failed",
// ...), for a host's log or screen; "unknown status" for any other code. Never null.
inline const char* MsgStatusText(int32_t code) {
  switch (code) {
    case kMsgStatusLoggedIn:
      return "logged in";
    case kMsgStatusNoTransport:
      return "no transport for this connect mode";
    case kMsgStatusRetrying:
      return "connect failed, retrying";
    case kMsgStatusDisconnected:
      return "disconnected";
    case kMsgStatusLoginFailed:
      return "login failed";
    case kMsgStatusPushFailed:
      return "push connection failed";
    case kMsgStatusFallingBack:
      return "push socket failed, falling back to HTTP";
    case kMsgStatusNoAlive:
      return "no alive frame";
    case kMsgStatusCleared:
      return "records cleared";
    default:
      return "unknown status";
  }
}

// The host's read interface of one message item. Items are owned by the front end and live
// until Fini; never delete one. Any host thread may call these, concurrently with the module.
class IMsgItem {
 public:
  // Counts one use of the item by the host; nothing in the module acts on it. Returns 1.
  virtual int32_t AddHostRef() = 0;
  // Counts one use less (not below 0). Returns 1.
  virtual int32_t ReleaseHostRef() = 0;
  // Number of record slots held (received records and empty gaps).
  virtual int32_t GetRecordCount() = 0;
  // The data version of the stored series.
  virtual int32_t GetVersion() = 0;
  // Fills the caller's 28-byte header block (bytes 8-11 untouched). Returns 1.
  virtual int32_t GetHeader(MsgItemHeader* header) = 0;
  // Copies `*count` records from the 1-based index `first` into a new[] buffer of
  // width x count bytes stored in `*buffer` (the host delete[]s it). On return `*width` is the
  // record width and `*count` the records copied; both 0 (and `*buffer` untouched) when there
  // is nothing to copy. Returns 1, or 0 after an internal failure (count 0, no buffer).
  virtual int32_t GetRecords(uint8_t** buffer, int32_t* width, int32_t first, int32_t* count) = 0;
  // Stores the connection ID (at most 8 characters) into `id`. Returns 1.
  virtual int32_t GetID(std::string& id) = 0;
  // Stores the Key (at most 16 characters) into `key`. Returns 1.
  virtual int32_t GetKey(std::string& key) = 0;

 protected:
  ~IMsgItem() = default;
};

// A notification sink implemented by the host and registered with IMsgProxy::AddNotify. The
// module never deletes it. The rules of a sink (every comment in the module says the same):
//  - Calls arrive on the module's threads, several at once (and, inside MsgConnect and
//    ExecQuery, on the calling host thread); the string arguments live only for the call.
//  - An item's notification comes after its change is complete and while the module holds no
//    lock of that item: reading the item from inside it (GetMsg, GetRecordCount, GetRecords,
//    GetHeader, GetVersion) finds what it announces, unless another thread has changed the item
//    since. One item's notifications arrive in the order of its changes.
//  - From inside a notification a sink may call GetMsg, the IMsgItem operations, ExecQuery,
//    AddMsg, RemoveMsg, ClearBuffer, UpdateData and IsMsgConnected.
//  - It must not call Init, Fini, SetClientTag, AddUser, MsgConnect, MsgDisconnect, AddNotify or
//    RemoveNotify there (they wait for the notifications in progress, or stop the very thread the
//    notification runs on), nor ExecOrder (its answer may have to come through that thread),
//    and must not wait there for another thread that does any of these.
class IMsgNotify {
 public:
  // A status of connections (ids: the worker's IDs joined by ",") or of an item (code 300).
  virtual void OnMsgStatus(const std::string& ids, const std::string& key, int32_t code,
                           int32_t detail) = 0;
  // The item started a new date; its records were dropped.
  virtual void OnMsgNewDate(const std::string& id, const std::string& key, int32_t date) = 0;
  // The full item stored a record at this 1-based index, pushed or pulled. Each stored record
  // is announced once. An index announced before is announced again only when the server
  // restarts the series there with another record: it replaces the old one, and the records
  // after it are dropped.
  virtual void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) = 0;
  // The full item stored records at every index from the 1-based `first` to first + count - 1,
  // none of which was announced before in this series: a pull that filled only some slots of
  // its range announces each run of slots it filled with a call of its own. After OnMsgNewDate
  // or OnMsgVersion the series starts again, and the whole new series is announced (usually
  // first = 1 and count = the record count), records announced before the change included.
  virtual void OnMsgRecords(const std::string& id, const std::string& key, int32_t first,
                            int32_t count) = 0;
  // The item's data version changed; its records were dropped.
  virtual void OnMsgVersion(const std::string& id, const std::string& key, int32_t version) = 0;
  // The instance item added this record.
  virtual void OnMsgInstRecord(const std::string& id, const std::string& key,
                               const std::string& record) = 0;
  // The instance item added this record, which carried the last-record mark.
  virtual void OnMsgInstLast(const std::string& id, const std::string& key,
                             const std::string& record) = 0;
  // The instance item received a dynamic frame it had not seen before (the frame's text).
  virtual void OnMsgDynamic(const std::string& id, const std::string& key,
                            const std::string& frame) = 0;
  // The worker of `id` could not connect within its connect timeout (text is always empty).
  virtual void OnMsgConnectTimeout(const std::string& id, const std::string& text,
                                   const MsgAddressRecord& address, int32_t push_port) = 0;

 protected:
  ~IMsgNotify() = default;
};

// The front end. Created by QelMsgProxyFactory; call Init first and Fini last, then delete it.
// Fini and the destructor must not run while another thread is inside an operation.
class IMsgProxy {
 public:
  // Releases the front end's own members only: call Fini first.
  virtual ~IMsgProxy() = default;
  // Points the log at `log_dir` and creates the dispatcher and order manager. 1, or 0 on error.
  virtual int32_t Init(const std::string& log_dir) = 0;
  // Tears down records, workers, items, the order manager and the dispatcher.
  virtual void Fini() = 0;
  // Stores the client tag sent after every login.
  virtual void SetClientTag(const std::string& tag) = 0;
  // Adds or updates the connection record of `id` and replaces the front end's access key.
  virtual int32_t AddConnectInfo(const std::string& access_key, const std::string& id,
                                 const std::string& push_host, const std::string& pull_address,
                                 int32_t push_port) = 0;
  // Counts one use of the record of `id` less; deletes it at 0.
  virtual void RemoveConnectInfo(const std::string& id) = 0;
  // Joins `id` to the worker of its push address, creating and starting it in `mode`.
  // Returns 1 when the ID is on a worker, 0 otherwise.
  virtual int32_t MsgConnect(const std::string& id, int32_t mode) = 0;
  // Releases one use of `id`; the worker is logged out and deleted with its last ID.
  virtual void MsgDisconnect(const std::string& id) = 0;
  // As MsgConnect, and adds the user (UID, credentials, login version) to the worker.
  virtual int32_t MsgConnect(const std::string& id, int32_t mode, const std::string& uid,
                             const std::string& credential1, const std::string& credential2,
                             const std::string& login_version) = 0;
  // Creates or reuses the item of `id` and `key` (mode 0 full, 1 or 2 instance) and subscribes
  // it. Returns 1 when subscribed, 0 when nothing was done (for example, `id` not connected).
  virtual int32_t AddMsg(const std::string& id, const std::string& key, int32_t mode) = 0;
  // Drops one subscription of the item.
  virtual void RemoveMsg(const std::string& id, const std::string& key) = 0;
  // The item of `id` and `key`, or null. It stays owned by the front end until Fini.
  virtual IMsgItem* GetMsg(const std::string& id, const std::string& key) = 0;
  // Appends a notification sink (not owned; duplicates allowed). Returns 1.
  virtual int32_t AddNotify(IMsgNotify* sink) = 0;
  // Removes the first registration of `sink`.
  virtual void RemoveNotify(IMsgNotify* sink) = 0;
  // Snapshot of a full item: compares the host's date, version and record count with the
  // item's and stores a new[] block (MsgSnapshotHeader then records) in `*buffer` and its
  // size in `*length`. Returns 0 when a block was handed out, another value otherwise.
  virtual int32_t ExecQuery(const std::string& id, const std::string& key, int32_t date,
                            int32_t version, int32_t known_count, uint8_t** buffer,
                            int32_t* length) = 0;
  // Drops the records of a full item.
  virtual void ClearBuffer(const std::string& id, const std::string& key) = 0;
  // Asks the server again for a full item's missing records.
  virtual void UpdateData(const std::string& id, const std::string& key) = 0;
  // 1 when the worker of `id` is connected and logged in, else 0.
  virtual int32_t IsMsgConnected(const std::string& id) = 0;
  // Adds a user to the worker of `id` (no effect when the ID has no worker).
  virtual void AddUser(const std::string& id, const std::string& uid,
                       const std::string& credential1, const std::string& credential2,
                       const std::string& login_version) = 0;
  // Seconds subtracted from the local clock for login times.
  virtual void SetTimeOffset(int32_t seconds) = 0;
  // Stores the second client tag (last field of version-101 logins).
  virtual void SetClientTag2(const std::string& tag) = 0;
  // Sends the other-trade-key logins of the worker of `id` for `uid`.
  virtual void SendOtherTradeKey(const std::string& id, const std::string& uid) = 0;
  // Sends an order (API name, name/value request lines, a data block) through the worker of
  // `id` and blocks until its answer, the timeout or Fini. Returns 0 answered, 1 not sent,
  // 2 timed out, 3 cancelled or no order manager, 4 answered with an error code; `result` is
  // written as MsgOrderResult describes.
  virtual int32_t ExecOrder(const std::string& id, const std::string& api,
                            const std::vector<std::string>& request_lines, const uint8_t* data,
                            int32_t data_length, int32_t timeout_seconds,
                            MsgOrderResult* result) = 0;
};

extern "C" {
// Creates a new front end, or returns null when it cannot be allocated. The host deletes it
// after Fini.
MSGPROXY_EXPORT IMsgProxy* QelMsgProxyFactory();
}

// The factory's type and name, for a host that loads the module with dlopen:
//   auto factory = reinterpret_cast<MsgProxyFactoryFunction>(dlsym(module, kMsgProxyFactoryName));
typedef IMsgProxy* (*MsgProxyFactoryFunction)();
inline constexpr const char* kMsgProxyFactoryName = "QelMsgProxyFactory";

#endif  // MSGPROXY_MSGPROXY_H_
