// The machinery that the two pull channels share: a connection worker's transport made of
// separate HTTP requests. Commands go up as POST bodies, each one frame; server data comes down
// in the bodies of the replies, above all of the getdata poll that the channel's poll thread
// sends once a second while the channel is connected. Every reply begins with a head (a result
// line, or an encrypted envelope) that the channel judges before it takes frames out of it.
// CHttpPull and CMsgPull differ only in the URLs, the head of a request and the reading of the
// head of a reply (the hooks below).
//
// Threads: the caller's thread for the synchronous operations (Connect, Login, SendCR, Logout,
// SendOrder: the worker's threads); the channel's request thread for queued commands
// (SendC4, SendC5, SendC7); the channel's poll thread for polls. Each request uses a client of
// its own, so requests of different threads run at the same time.
//
// Locks: stream_lock_ guards the stream buffer (and the poll thread's start); context_lock_
// guards the connection context (its fields are the channels') together with the count of the
// connection it belongs to, so that a request carries a context and the connection of that
// context; flight_lock_ guards the requests in flight. None is held while another is taken,
// and none while the owner is called.
#ifndef MSGPROXY_TRANSPORT_HTTP_PULL_CHANNEL_H_
#define MSGPROXY_TRANSPORT_HTTP_PULL_CHANNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/req_thread.h"
#include "runtime/thread_annotations.h"
#include "runtime/timer_thread.h"
#include "transport/http/pull_request.h"
#include "transport/http/pull_stream.h"
#include "transport/frame.h"
#include "transport/transport_owner.h"

namespace msgproxy {

class CHttpClient;

// What a pull channel asks of its owner (the connection worker). Called on the channel's
// threads and on the callers of its synchronous operations.
class IPullChannelOwner : public ITransportOwner {
 public:
  // The access key (QelKey): the login text, the cookie, and where the connect CID comes from.
  virtual std::string GetAccessKey() = 0;
  // The local time of a request, "%Y%m%d-%H%M%S" (the time of the message pull's envelopes).
  virtual std::string GetTimeText() = 0;
  // The shared pass phrase of the envelopes; false when it is not configured.
  virtual bool GetPassPhrase(std::string* phrase) = 0;
};

struct PullChannelOptions {
  IClock* clock = nullptr;     // spaces the polls (whole seconds); null: the system clock
  bool run_timer = true;       // false: Connect and Login do not start the poll thread
  int32_t period_ms = 1000;    // the poll thread's period
  int32_t timeout_ms = 60000;  // every request's time-out
};

class CPullChannel : public ITimerThreadRunnable, public IReqThreadRunnable {
 public:
  // The longest command text: with its 3 frame bytes it fills a 4096-byte request buffer.
  static constexpr size_t kMaxCommandText = 4096 - 3;

  // `host` is the push host text of the worker's address record: the host of every URL.
  CPullChannel(std::string host, const PullChannelOptions& options);
  // Shutdown, then the poll thread, the request thread and the queue go.
  ~CPullChannel() override;
  CPullChannel(const CPullChannel&) = delete;
  CPullChannel& operator=(const CPullChannel&) = delete;

  // Stores the owner and where frames go (both not owned, both outlive the channel's use),
  // creates the request queue and thread, starts the thread and waits (at most 5000 ms) until
  // it has started, and creates the poll thread without starting it. 1, or 0 with nothing left
  // running. Once, after construction.
  int32_t Setup(IPullChannelOwner* owner, IFrameSink* frames);

  // Synchronous: the plain login "C1{QelKey}" (kind 1) or the key login "CL{message}" (kind 8)
  // on conn.aspx, with the connection context emptied first and the connect CID sent instead.
  // On success the stream buffer is empty, the channel connected and the poll thread running:
  // 1. On failure 0 (not connected).
  int32_t Connect();
  int32_t Login(const std::string& message);
  // Synchronous "CR{text}" (kind 9) with the current context; the result of the request.
  int32_t SendCR(const std::string& text);
  // Synchronous "C3{text}" (kind 3); whatever its result the channel is then neither
  // connected nor logged in and its context is empty. What a request made before the logout
  // ended brings back belongs to the connection that is gone: it stores no context.
  int32_t Logout(const std::string& text);
  // Queue "C4{text}", "C5{text}", "C7{text}" with the context of this moment; 1 at once (0,
  // queueing nothing, for a text longer than kMaxCommandText or before Setup). A command that
  // fails makes the channel not connected and tells the owner, unless the channel has
  // connected again since the command was made (its failure is then no news).
  int32_t SendC4(const std::string& text) { return PostCommand(kPullRef, text); }
  int32_t SendC5(const std::string& text) { return PostCommand(kPullTag, text); }
  int32_t SendC7(const std::string& text) { return PostCommand(kPullRef2, text); }
  int32_t PostCommand(int32_t kind, const std::string& text);
  // Synchronous order (kind 10): the binary frame of `header_line` (ends with CR LF) and
  // `length` bytes of `data`; the order answer in the reply goes to the frame sink. 1 when
  // the reply was accepted; 0 makes the channel not connected and tells the owner.
  int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length);

  // Stops the poll thread (a poll in flight fails at once and tells nobody) and clears the
  // connected flag. Any thread but the poll thread (there it only clears the flag).
  void StopPolling();
  // Ends every use of the channel: requests in flight fail at once, later ones fail without
  // a request, the owner hears of none of them; the threads are stopped and the calls in
  // progress on other threads are waited for (at most 5000 ms). Called by the owner before
  // it lets go of the channel; then only the destructor follows. Idempotent.
  void Shutdown();

  void SetLoggedIn(int32_t flag) { logged_in_ = flag != 0 ? 1 : 0; }
  int32_t IsConnected() const { return connected_.load(); }
  int32_t IsLoggedIn() const { return logged_in_.load(); }
  // The second of the access key's fields split at ':' (empty fields dropped) with every '-'
  // turned into ';', when there are exactly four fields; else empty.
  std::string GetConnectCID();
  static std::string ConnectCIDOf(std::string_view access_key);
  // The bytes the stream buffer holds (tests).
  size_t StreamFill();

  // The context the next request carries: the CID, or the ClientID.
  std::string CurrentContext();

  // ---- ITimerThreadRunnable (the poll thread; tests without the thread call OnTimer) ----
  int32_t OnTimerThreadStart() override;
  // The poll: when connected, at least one clock second after the last successful poll and
  // while the worker's frames have room, a getdata request with the current context.
  int32_t OnTimer() override;
  int32_t OnTimerThreadEnd() override { return 0; }
  // ---- IReqThreadRunnable (the request thread) ----
  int32_t GetReqQueue(CReqQueue** queue) override;
  int32_t OnReqThreadStart() override;
  int32_t ProcessReq(CReqBase* request) override;
  int32_t OnReqThreadEnd() override;

 protected:
  // ---- what a channel makes of its requests and replies (on the thread of the request) ----
  virtual std::unique_ptr<CPullReq> MakeRequest(int32_t kind, std::string text,
                                                std::string context) const = 0;
  virtual std::string BuildUrl(const CPullReq& request) const = 0;
  // Sets the request headers on the fresh client of one request.
  virtual void PrepareClient(CHttpClient* client) = 0;
  // The bytes that go before the request's frame (the envelope); false when they cannot be
  // made (nothing is sent then).
  virtual bool BuildPrefix(const CPullReq& request, std::string* prefix) = 0;
  // A getdata reply: 1 when its head was accepted and its data fed to the stream.
  virtual int32_t ProcessPullData(const CPullReq& request, const uint8_t* data, size_t length) = 0;
  // A reply to any other kind: 1 when accepted.
  virtual int32_t ProcessReply(const CPullReq& request, const uint8_t* data, size_t length) = 0;
  // The context the next request carries, and its emptying when a connection begins (Connect,
  // Login) or ends (Logout).
  virtual std::string ContextLocked() REQUIRES(context_lock_) = 0;
  virtual void ClearContextLocked() REQUIRES(context_lock_) = 0;
  // "HttpPull" or "MsgPull", for the channel's own log lines.
  virtual const char* Name() const = 0;

  // Feeds the data of a getdata reply to the stream buffer under the stream lock; a drop
  // (the buffer full with a frame that cannot be handled) is logged once per reply. False,
  // with an error line, when a binary frame too long for the buffer was met: the reply then
  // fails and the connection ends.
  bool FeedStream(const uint8_t* data, size_t length);
  void ResetStream();
  // Whether `request` was made for the channel's current connection: the reply of a request
  // made before the latest Connect or Login began, or before the latest Logout ended, changes
  // nothing (neither the context nor the stream nor the connected flag), and its failure is no
  // news. A reply stores a context only under context_lock_ and while this holds.
  bool IsCurrent(const CPullReq& request) const { return request.connection == connection_.load(); }
  IFrameSink* frames() const { return frames_; }
  IPullChannelOwner* owner() const { return owner_; }
  const std::string& host() const { return host_; }

  // Guards the channels' context fields and, with them, connection_ (see the file comment).
  Mutex context_lock_;

 private:
  class CallScope;
  struct Flight {
    CHttpClient* client;
    int32_t kind;
  };

  int32_t ConnectKind(int32_t kind, const std::string& text);
  // One request: a fresh client, the URL, the body (prefix and frame; a poll of the HTTP pull
  // has none and is a GET), the reply to ProcessPullData or ProcessReply, then the result's
  // effect on the channel. `order_data` is an order's block (kind 10).
  int32_t DoRequest(const CPullReq& request, std::string_view order_data = {});
  std::string BuildFrame(const CPullReq& request, std::string_view order_data) const;
  // MakeRequest with the current context (a connect or login: the connect CID), stamped with
  // the connection that context belongs to.
  std::unique_ptr<CPullReq> NewRequest(int32_t kind, std::string text);
  // Counts a new connection and empties the context, at once for every other thread: a
  // connect or login begins, or a logout has ended.
  void NextConnection();
  void ApplyResult(const CPullReq& request, int32_t result);
  // Registers a request's client so that StopPolling and Shutdown can make it fail at once;
  // false after Shutdown.
  bool BeginFlight(CHttpClient* client, int32_t kind);
  void EndFlight(CHttpClient* client);
  bool IsShut();

  const std::string host_;
  const PullChannelOptions options_;
  IClock* clock_;                       // not owned
  IPullChannelOwner* owner_ = nullptr;  // not owned; set by Setup
  IFrameSink* frames_ = nullptr;        // not owned; set by Setup

  Mutex stream_lock_;
  CPullStream stream_ GUARDED_BY(stream_lock_);

  std::atomic<int32_t> connected_{0};
  std::atomic<int32_t> logged_in_{0};
  std::atomic<int64_t> last_poll_{0};    // server seconds of the last successful poll
  // Counts the Connect and Login requests begun and the Logout requests ended; written under
  // context_lock_.
  std::atomic<uint64_t> connection_{0};
  std::atomic<std::thread::id> poll_thread_{};

  Mutex flight_lock_;
  // Signalled when calls_ drops to 0 and when the request thread has started.
  std::condition_variable flight_done_;
  std::vector<Flight> flights_ GUARDED_BY(flight_lock_);
  int32_t calls_ GUARDED_BY(flight_lock_) = 0;  // calls in progress
  bool shut_ GUARDED_BY(flight_lock_) = false;
  bool req_thread_started_ GUARDED_BY(flight_lock_) = false;
  std::atomic<bool> shutting_{false};       // shut_, read without the lock
  std::atomic<bool> polls_stopped_{false};  // StopPolling ran since the poll thread's start

  // Owned; the poll thread goes first, then the request thread, then the queue.
  std::unique_ptr<CReqQueue> queue_;
  std::unique_ptr<CReqThread> req_thread_;
  std::unique_ptr<CTimerThread> timer_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_PULL_CHANNEL_H_
