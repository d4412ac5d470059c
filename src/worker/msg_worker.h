// A connection worker: the link between the module and one message server (one push address),
// shared by every connection ID with that address. It owns its transports, its received-frame
// queue, a request queue and thread for pull-data requests, a timer thread and an HTTP client.
// It chooses the transport by connect mode, falls back from the push socket to HTTP, logs in,
// supervises the link, feeds received data to the items and carries orders.
//
// Threads: host threads call the front-end operations (under the front end's workers lock);
// the timer thread runs OnTimer (connect step, fallback, supervision); the frame thread
// (CU0Mgr) runs the command dispatch and the login handlers; a short run of pushed records may
// be handled by the push socket's I/O thread instead (CU0Mgr::ReadingThreadSink; never while the
// frame thread handles frames, so "frame thread" below means whichever of the two handles
// them); the request thread runs pulls; transports call OnTransportClose from their own
// threads.
//
// Lock order inside a worker: pull_lock_ before address_lock_; items_lock_, planner_lock_,
// address_lock_, users_lock_ and sent_lock_ are taken alone. Items are locked (their own
// guard) before any of them, never after: item lists are copied under items_lock_ and the
// items called outside it (docs/architecture.md has the whole table).
#ifndef MSGPROXY_WORKER_MSG_WORKER_H_
#define MSGPROXY_WORKER_MSG_WORKER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crypto/encrypt_engine.h"
#include "crypto/shared_settings.h"
#include "msgproxy/msgproxy.h"
#include "orders/frame_handler.h"
#include "orders/order_sender.h"
#include "runtime/clock.h"
#include "runtime/fair_mutex.h"
#include "runtime/req_thread.h"
#include "runtime/thread_annotations.h"
#include "runtime/thread_name.h"
#include "runtime/timer_thread.h"
#include "store/item_worker.h"
#include "transport/transport_owner.h"
#include "worker/connect_info.h"
#include "worker/frame_item_cache.h"
#include "worker/pull_planner.h"
#include "worker/string_map.h"

namespace msgproxy {

class IWorkerHost;
class MsgDispatcher;
class CMsgItem;
class CMsgReq;
class CU0Mgr;
class CPushSocket;
class CHttpSocket;
class CHttpClient;
class IMsgTransport;
class PullChannelTransport;
class CPullChannel;
class IHostResolver;
class FieldReader;

// The access-key message as it may be logged: the access key and the credential block (the
// encrypted trade key and the hash) replaced by kLogMask.
std::string MaskLoginMessage(const std::string& message);

// How a front end builds its workers; tests replace the parts that touch time and the world.
struct WorkerOptions {
  bool run_timer = true;              // false: the timer thread is not started (tests call OnTimer)
  IHostResolver* resolver = nullptr;  // name lookups of the push socket (null: the system's)
  int32_t connect_wait_ms = 10000;
  // The deadline of one pull-data request, from its start to the last byte of its answer.
  int32_t pull_timeout_ms = 15000;
  // Reads the three shared settings (default: the MSGPROXY_* environment variables).
  std::function<bool(SharedSettings*, std::string*)> load_settings;
  // Reads the proxy settings (http_proxy, no_proxy) of the direct-connection probe and of the
  // HTTP socket (default: the process's environment).
  std::function<const char*(const char*)> getenv;
  // The pull channel of state 3: whether its poll thread runs (tests poll it themselves), the
  // poll thread's period and the deadline of each of its requests.
  bool run_channel_poll = true;
  int32_t channel_poll_period_ms = 1000;
  int32_t channel_timeout_ms = 60000;
};

// Worker states: the transport in use.
enum WorkerState : int32_t {
  kStateNone = 0,
  kStatePush = 1,
  kStateHttpSocket = 2,
  kStateHttpPull = 3,
};

class CMsgWorker final : public ITimerThreadRunnable,
                         public IReqThreadRunnable,
                         public IItemWorker,
                         public IFrameHandler,
                         public IOrderSender,
                         public ITransportOwner {
 public:
  static constexpr int32_t kConnectTimeoutSeconds = 10;
  static constexpr int32_t kAliveWarnSeconds = 30;
  static constexpr int32_t kAliveDropSeconds = 120;
  static constexpr int32_t kKeepAliveSeconds = 30;
  static constexpr int32_t kIdleRetryTicks = 60;
  static constexpr int32_t kPullTimeoutMs = 15000;
  // A full item pulls what follows its records once more this long after each subscription.
  static constexpr int32_t kSecondCatchUpSeconds = 5;

  CMsgWorker(IWorkerHost* host, const WorkerOptions& options);
  // Stops the threads and closes the transports (see the .cpp for the order). The front end
  // calls Logout first, destroys a worker only once no other thread uses it (every lease of it
  // is back, see runtime/lease.h) and unbinds every item from it before; never on one of the
  // worker's own threads.
  ~CMsgWorker() override;
  CMsgWorker(const CMsgWorker&) = delete;
  CMsgWorker& operator=(const CMsgWorker&) = delete;

  // Records pulls waiting (queued or held by a failure's pause) and requests in the request
  // queue; for tests and the soak's figures. Any thread.
  bool WaitingPull(const std::string& id, const std::string& key, PullRange* range);
  int32_t PullBackoffSeconds(const std::string& id, const std::string& key);
  int32_t QueuedRequests() const;

  // ---- the front end's operations (host threads, under the workers lock) ----
  // Appends a user unless its UID (ignoring case) is known; the login version is taken only
  // while the worker has none.
  void AddUser(const std::string& uid, const std::string& credential1,
               const std::string& credential2, const std::string& login_version);
  // Copies the record, creates the transports of `mode` and starts the threads. 1, or 0 with
  // nothing left running.
  int32_t Start(const ConnectInfo& record, int32_t mode);
  // One more use of `id`; reports 100 for it alone when the worker is ready.
  void AddConnID(const std::string& id);
  void ReleaseConnID(const std::string& id);
  bool HasConnID();
  // Whether the transport of the current state is connected and logged in.
  int32_t IsLoggedIn();
  // Sends the logout with the access key when ready; the send result, else 0.
  int32_t Logout();
  // Unbinds every registered item that is still bound to this worker.
  void DetachAllItems();
  // Makes a pull in progress fail at once, and every later one (the worker is about to go).
  void AbortPulls();
  // Sends the other-trade-key logins of the further users (version 101). 1, or 0 on failure.
  int32_t SendOtherTradeKey(const std::string& uid);
  // The kind-3 routing stores the server's window here.
  void SetTimeWindow(int32_t start, int32_t end);
  // IOrderSender (host threads): hands an order to the transport of the current state; 0 when
  // there is none.
  int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length) override;

  // ---- ITimerThreadRunnable (the timer thread) ----
  int32_t OnTimerThreadStart() override { return 0; }
  int32_t OnTimer() override;
  int32_t OnTimerThreadEnd() override { return 0; }
  // ---- IReqThreadRunnable (the request thread) ----
  int32_t GetReqQueue(CReqQueue** queue) override;
  int32_t OnReqThreadStart() override {
    NameThisThread(kWorkerThreadName);
    return 0;
  }
  int32_t ProcessReq(CReqBase* request) override;
  int32_t OnReqThreadEnd() override { return 0; }
  // ---- IItemWorker (items, on any thread) ----
  int32_t AddItem(CMsgItem* item) override;
  void RemoveItem(CMsgItem* item) override;
  void SendRef(int32_t flag, const std::string& id, const std::string& key) override;
  void SendRef2(int32_t flag, const std::string& id, const std::string& key) override;
  void GetTimeWindow(CMsgItem* item) override;
  int32_t QueuePull(CMsgItem* item, int32_t kind, int32_t first, int32_t count,
                    int32_t flag) override;
  int32_t PullNow(CMsgReq& request) override;
  int32_t IsConnecting() override;
  // ---- IFrameHandler (the frame thread, or the I/O thread for pushed records) ----
  void OnCommandFrame(FieldReader& reader) override;
  // A pushed record whose fields the queue read as it queued the frame: the same as the "02"
  // command of OnCommandFrame.
  void OnTickFrame(std::string_view text, const TickFields& tick) override;
  void OnOrderAnswer(FieldReader& reader) override;
  // Reads the clock once for the frames of a run (their sign of life is that time).
  void OnFrameRun() override;
  // The frame queue was full (the host handles records slower than they come) and drains
  // again: one error line naming the worker, how long reading was held and the peak.
  void OnReadingResumed(std::chrono::milliseconds paused, size_t peak_bytes) override;
  // ---- ITransportOwner (transport threads) ----
  void OnTransportClose() override;

  // ---- shared with the transports and the tests ----
  int32_t IsReady();
  void SetLoggedIn(int32_t flag);
  void ReportStatus(int32_t code, int32_t argument);
  // Local time of (now - the front end's time offset), "%Y%m%d-%H%M%S".
  std::string GetTimeText();
  // "(%s : %d : %s : %s)": push host, push port, the IDs joined by ",", the client tag.
  std::string AddressText();
  int32_t state() const { return state_.load(); }
  int32_t last_status() const { return last_status_.load(); }
  int64_t last_alive() const { return last_alive_.load(); }
  CU0Mgr* frame_queue() const { return u0_mgr_.get(); }
  CPushSocket* push_socket() const { return push_socket_.get(); }
  CHttpSocket* http_socket() const { return http_socket_.get(); }
  // The pull channel made by Start (CHttpPull, or CMsgPull for login version 101), or null.
  CPullChannel* pull_channel() const;
  IWorkerHost* host() const { return host_; }
  // The shared pass phrase (the message pull's envelopes); false, with the reason logged, when
  // the shared settings are unusable. Any thread.
  bool GetPassPhrase(std::string* phrase);

  // The access-key message of a user; 0 when it cannot be built (see LoginNew2), after an
  // error line that names the UID and the reason.
  int32_t GetLoginAccessKey(const std::string& uid, const std::string& trade_key,
                            const std::string& credential2, const std::string& time_text,
                            const std::string& client_tag2, std::string* message);
  // The version-101 credential block: encrypted trade key, hash, time text. On 0, `*why` (when
  // given) says what failed, without a secret.
  int32_t LoginNew2(const std::string& trade_key, const std::string& credential2,
                    const std::string& time_text, std::string* block, std::string* why = nullptr);

 private:
  struct User {
    std::string uid;
    std::string trade_key;
    std::string credential2;
  };

  // ---- connection (msg_worker_connect.cpp) ----
  // The connect step of the current state (its row of the connect table): 1 when the transport
  // is up or was just handled, 0 when connecting failed (then the timeout check and, after the
  // first failure of a run, FallBack). Timer thread.
  int32_t ConnectStep();
  // The bookkeeping of a connection made: failure counts, the timeout notice, the first state.
  void ConnectSucceeded(int32_t state);
  int32_t ConnectFailed();
  // A connect step of a state whose transport this worker lacks: one error line, then failed.
  int32_t NoTransport(int32_t state);
  int32_t CheckConnectTimeout();
  // The row of the fallback table for the mode, the state and the first state. Timer thread.
  void FallBack();
  // ---- transports and records (msg_worker.cpp) ----
  IMsgTransport* TransportOf(int32_t state);
  IMsgTransport* CurrentTransport() { return TransportOf(state_.load()); }
  std::vector<std::string> ConnIds();
  std::vector<std::string> ConnIdsLocked() const REQUIRES(address_lock_);
  std::string JoinedIds();
  void RebuildAddressText() REQUIRES(address_lock_);
  bool IsDirectConnection();
  void DestroyTransports();
  int64_t Now();
  int32_t LoginVersionNumber();
  bool FirstUser(User* user);

  // ---- login (msg_worker_login.cpp) ----
  void OnLoginResult(std::string_view key_echo, int32_t code);
  void OnLoginChallenge(FieldReader& reader);
  void OnLoginNewResult(FieldReader& reader);
  // On 0, `*why` (when given) says what failed, without a secret.
  int32_t VerifyHash(const std::string& server_time, const std::string& encrypted,
                     const std::string& hash, std::string* why = nullptr);
  int32_t ReplyChallenge(std::string* why = nullptr);
  int32_t SendClientTag();
  void ResubscribeItems();
  bool EnsureEngine();
  // The shared settings; false with `*why` naming the unusable variables (never a value).
  bool LoadSettings(SharedSettings* settings, std::string* why);
  void LoginFailed();
  // An error line with `why` and the address, then LoginFailed.
  void ChallengeFailed(const char* why);
  const char* TransportName(int32_t state);

  // ---- supervision (msg_worker_alive.cpp) ----
  void IdleTick();
  void Supervise();
  void OnAliveFrame(std::string_view server_time);
  void TickItems();

  // ---- data (msg_worker_dispatch.cpp) ----
  void DispatchDynamic(std::string_view text);
  // The item of `id` and `key` as the front end's GetMsg finds it, remembered for the next
  // frame of the same item; null when there is none. Frame thread only.
  CMsgItem* FrameItem(std::string_view id, std::string_view key);
  // The sign of life of a data frame (frame thread).
  void MarkFrameAlive();
  // Stores a pushed record in its item (the fields' places are in `text`). A frame whose
  // record length declares more bytes than it carries is refused with an error line.
  void ProcTick(std::string_view text, const TickFields& tick);
  void LogShortRecord(const char* command, std::string_view id, std::string_view key,
                      int32_t declared, size_t carried);
  int32_t Pull(const CMsgReq& request);
  // Runs the item's waiting records pull (request thread) and queues the next one when the
  // planner says so.
  void RunPlannedPull(const CMsgReq& handle);
  // Queues one request that runs the item's waiting records pull when the thread takes it.
  void QueuePlannedPull(const std::string& id, const std::string& key);
  // Queues the waiting pulls whose pause after a failure has ended (timer thread).
  void RetryPulls();
  // Has the items subscribed at least kSecondCatchUpSeconds ago pull what follows their
  // records once more (timer thread). The server may answer a subscription's catch-up pull
  // before it has taken the subscription, and what it makes in between is pushed to nobody;
  // without this a Key that then goes quiet would lack those records until its next one.
  void RunSecondCatchUps();
  // Whether the item of `id` and `key` is in its pause after a failed pull.
  bool PullsPaused(const std::string& id, const std::string& key);
  // The answer of one pull-data request, under the pull lock; false on any failure.
  bool Fetch(const CMsgReq& request, FieldReader* reader);
  std::string BuildPullUrl(const CMsgReq& request);
  int32_t RoutePull(const CMsgReq& request, FieldReader& reader);
  void SendRefText(bool second, int32_t flag, const std::string& id, const std::string& key);
  std::vector<CMsgItem*> ItemsSnapshot();
  bool IsOwnId(std::string_view id);

  // 1.-2.
  IWorkerHost* host_;          // not owned: the front end
  MsgDispatcher* dispatcher_;  // not owned
  WorkerOptions options_;
  IClock* clock_;  // not owned (the front end's)
  // 3. the address record and its lock
  Mutex address_lock_;
  MsgAddressRecord address_ GUARDED_BY(address_lock_);
  std::string address_text_ GUARDED_BY(address_lock_);
  // 4.-5. registered items (not owned) and the known window, guarded by items_lock_
  Mutex items_lock_;
  std::vector<CMsgItem*> items_ GUARDED_BY(items_lock_);
  int32_t window_start_ GUARDED_BY(items_lock_) = 0;
  int32_t window_end_ GUARDED_BY(items_lock_) = 0;
  // 6.-12. written by the timer and frame threads, read by any thread
  std::atomic<int32_t> state_{kStatePush};
  int32_t idle_ticks_ = 0;  // timer thread only
  int32_t failures_ = 0;    // timer thread only
  std::atomic<int64_t> last_alive_{0};
  // The last supervision tick that found the frame queue holding frames back (its alives may
  // wait there): the link counts as alive until then. Timer thread only.
  int64_t frames_held_at_ = 0;
  std::atomic<int64_t> last_warning_{0};
  std::atomic<int64_t> last_sent_alive_{0};
  std::atomic<int32_t> last_status_{0};
  // 13. owned objects
  std::unique_ptr<CReqThread> req_thread_;
  std::unique_ptr<CReqQueue> req_queue_;
  std::unique_ptr<CHttpSocket> http_socket_;       // HTTP over a socket (state 2)
  std::unique_ptr<IMsgTransport> http_transport_;  // the HTTP socket as a worker transport
  std::unique_ptr<CTimerThread> timer_thread_;
  std::unique_ptr<CHttpClient> http_client_;
  std::unique_ptr<CPushSocket> push_socket_;
  std::unique_ptr<IMsgTransport> push_transport_;  // the push socket as a worker transport
  std::unique_ptr<CU0Mgr> u0_mgr_;
  // HTTP pull or message pull (state 3), chosen once by Start; freed after the frame thread
  // has stopped (it may be inside a synchronous request of the channel until then).
  std::unique_ptr<PullChannelTransport> pull_channel_;
  // 15. one pull-data request at a time, taken in the order asked for: a host thread's
  // immediate pull waits for the one in flight, not for the whole queue.
  FairMutex pull_lock_ ACQUIRED_BEFORE(address_lock_);
  // Which records pulls go out, item by item (coalesced, paused after failures). Taken alone,
  // never with another of the worker's locks.
  Mutex planner_lock_;
  PullPlanner planner_ GUARDED_BY(planner_lock_);
  // When each item (its key) subscribed at the server is due for its second catch-up pull.
  std::map<std::string, int64_t> second_catch_ups_ GUARDED_BY(planner_lock_);
  // Items found by the frame thread (not owned; the front end keeps them until Fini, and Fini
  // deletes this worker first). Frame thread only.
  FrameItemCache frame_items_;
  // The time read for the current run of frames; valid once the queue has announced a run
  // (a caller that hands frames to OnCommandFrame directly gets a reading per frame).
  int64_t run_time_ = 0;
  bool in_run_ = false;
  // 16.-18.
  CEncryptEngine engine_;
  std::atomic<bool> engine_ready_{false};
  std::string server_time_;       // frame thread only
  std::string challenge_phrase_;  // frame thread only; never logged
  // 19.-23.
  std::atomic<int32_t> first_state_{-1};
  std::atomic<int32_t> login_count_{0};
  bool timeout_reported_ = false;  // timer thread only
  int64_t first_failure_ = 0;      // timer thread only
  int32_t connect_timeout_ = kConnectTimeoutSeconds;
  bool no_transport_logged_ = false;  // timer thread only: NoTransport wrote its line
  // 24.-26. users, guarded by users_lock_; the sent set by sent_lock_
  Mutex users_lock_;
  std::string login_version_ GUARDED_BY(users_lock_);
  std::vector<User> users_ GUARDED_BY(users_lock_);
  Mutex sent_lock_;
  std::set<std::string> other_trade_keys_sent_ GUARDED_BY(sent_lock_);
  int32_t mode_ = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_MSG_WORKER_H_
