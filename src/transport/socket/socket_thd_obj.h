// One outgoing TCP connection and the I/O thread that serves it.
//
// Connect resolves the host, connects with a bounded wait and starts the I/O thread, which
// waits (poll) on the socket and on a stop event and calls one virtual handler per network
// event, always in the order READ, WRITE, CLOSE, CONNECT, ACCEPT, stopping at the first handler
// that sets its close flag. Bytes to send are queued in a ring and pushed out as far as the
// socket takes them; the rest leaves when the socket can send again (WRITE).
//
// Events keep their re-enabling rules: READ is reported again only after the handler has
// received (ReceiveRaw); WRITE only after a send would have blocked; CLOSE once, after which the
// socket is no longer watched. So the I/O thread never spins on a condition that nobody clears.
//
// Threads: the owner's threads call Connect, Send and Close; handlers run on the I/O thread
// only, one at a time. Lock order: life_lock_ (Connect, Close), then send_lock_ (the ring and
// every change of the socket handle or the events). Handlers may call Send but never Close.
#ifndef MSGPROXY_TRANSPORT_SOCKET_SOCKET_THD_OBJ_H_
#define MSGPROXY_TRANSPORT_SOCKET_SOCKET_THD_OBJ_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/bounded_thread.h"
#include "runtime/ring_buffer.h"
#include "runtime/thread_annotations.h"
#include "transport/frame.h"
#include "transport/socket/resolver.h"

namespace msgproxy {

inline constexpr std::chrono::milliseconds kConnectWait{10000};
inline constexpr size_t kSendBlockSize = 1024;
inline constexpr uint32_t kOutgoingCapacity = 65535;
inline constexpr uint32_t kOutgoingGrowStep = 4096;
inline constexpr int kSocketReceiveBuffer = 65536;
inline constexpr int kPausedPollWaitMs = 10;

// Last errors of Connect besides the socket errors of socket_error.h.
inline constexpr int32_t kConnectWaitFailed = -3;
inline constexpr int32_t kConnectNotReported = -2;

class CSocketThdObj {
 public:
  CSocketThdObj();
  CSocketThdObj(const CSocketThdObj&) = delete;
  CSocketThdObj& operator=(const CSocketThdObj&) = delete;
  // Closes whatever is still open (as Close). A derived class calls Close in its own destructor,
  // so that the I/O thread has ended before the derived part is gone.
  virtual ~CSocketThdObj();

  // Process start-up of the socket layer. Nothing needs starting on this platform (sends never
  // raise SIGPIPE: they pass MSG_NOSIGNAL); returns 1.
  static int32_t StartupSockets();

  // Creates the outgoing ring (65535 bytes, grows by 4096) and stores host and port. Returns 1,
  // or 0 when the ring cannot be allocated. Once, after construction, on the owner's thread.
  int32_t Init(const std::string& host, int32_t port);
  // Closes what is open, resolves the host (a dotted IPv4 text without a lookup), connects
  // waiting at most the connect wait, and starts the I/O thread. Returns 1 when connected and the
  // thread runs; else 0 with GetLastError telling why (10049 not resolvable or address 0, 10060
  // no answer in time, -3 the wait failed, -2 the wait ended without a connect report, otherwise
  // the socket error). A failed Connect may leave the socket open until the next Connect or
  // Close. Owner's threads only (0 at once on the I/O thread); serialised with Close.
  int32_t Connect();
  // Queues `length` bytes (none when `data` is null or `length` 0, which only flushes) and sends
  // as much of the queue as the socket takes, at most 1024 bytes per send call. Returns 1 when
  // the bytes are queued and sending stopped only because the socket would block (the rest
  // leaves in order on WRITE); 0 on a hard send error (the bytes stay queued until Close; the
  // caller closes) or when the bytes cannot be queued. Any thread; serialised by the send lock.
  int32_t Send(const uint8_t* data, size_t length);
  // Stops the I/O thread (waiting at most 5000 ms), shuts down and closes the socket and the
  // events, drops the bytes still queued for this connection, and clears the connected flag.
  // Safe when nothing is open and when called twice. Owner's threads only: on the I/O thread it
  // only asks the thread to end after its handler and leaves the closing to the owner.
  void Close();

  // 1 after a successful Connect until Close or until the I/O thread ends by itself.
  int32_t IsConnected() const { return connected_.load(); }
  // Why the last Connect failed (0 after a successful one).
  int32_t GetLastError() const { return last_error_.load(); }
  // Bytes waiting in the outgoing ring. Any thread.
  size_t GetQueuedBytes();
  const std::string& host() const { return host_; }
  int32_t port() const { return port_; }

  // The resolver for host names (not owned; must outlive the object); null restores the system
  // resolver. Set before Connect, on the owner's thread.
  void SetResolver(IHostResolver* resolver) { resolver_ = resolver; }
  // The bound of the connect wait, 10000 ms unless lowered (tests). Before Connect.
  void SetConnectWait(std::chrono::milliseconds wait) { connect_wait_ = wait; }
  std::chrono::milliseconds connect_wait() const { return connect_wait_; }
  // How long the I/O thread keeps looking for the socket's next event (polling without
  // waiting) before it sleeps in the poll; 0 (the default) sleeps at once. While data comes in
  // close succession this spares each arrival the thread's wake-up; the look adapts as the
  // frame queue's does, so an idle connection costs next to nothing. Before Connect.
  void SetReceiveSpinWait(std::chrono::microseconds spin) { receive_spin_ = spin; }

 protected:
  // For a handler that ends the connection: the connected flag reads 0 from now on, before
  // the I/O thread has left its loop, so that whoever it tells sees a closed connection.
  void MarkDisconnected() { connected_ = 0; }
  // One recv on the socket; returns its result. On failure sets the thread's last socket error.
  // Receiving re-enables READ reports, so an override must call this one to get more of them.
  virtual int32_t ReceiveRaw(uint8_t* buffer, int32_t length, int32_t flags);
  // One send on the socket (never raising SIGPIPE); returns its result. On failure sets the
  // thread's last socket error, which Send reads.
  virtual int32_t SendRaw(const uint8_t* buffer, int32_t length, int32_t flags);
  // Handlers, on the I/O thread, in slot order; `error` is the event's socket error (0 unless
  // the connection failed). Setting *close_flag to 1 ends the I/O thread after the handler.
  // Data can be read: sets 0.
  virtual void OnReceive(int32_t error, int32_t* close_flag);
  // The socket can send again after a would-block: flushes the ring; 1 if that failed, else 0.
  virtual void OnSend(int32_t error, int32_t* close_flag);
  // Sets 0 (an outgoing connection never accepts).
  virtual void OnAccept(int32_t error, int32_t* close_flag);
  // Sets 0 (Connect finishes connecting before the thread starts).
  virtual void OnConnect(int32_t error, int32_t* close_flag);
  // The peer closed or reset the connection: sets 0.
  virtual void OnClose(int32_t error, int32_t* close_flag);
  // First call on a new I/O thread; 0 ends the thread at once. Returns 1.
  virtual int32_t OnThreadInit();
  // Last call on the I/O thread when it ends (not when it is abandoned). Does nothing.
  virtual void OnThreadExit();

  // Whether the owner's frames have no room for more (I/O thread, before each wait): the socket
  // is then not read, nor watched for its end, and asked again every kPausedPollWaitMs, so the
  // bytes wait in the socket and the server meets its flow control. Sends go on. By default
  // never.
  virtual bool ReceivePaused() { return false; }

  // For OnReceive after a scan of its receive buffer. Whether the owner gave up waiting for this
  // I/O thread while the scan's sink ran host code: this object may be gone, and the caller
  // returns at once without touching it.
  static bool AbandonedDuringScan();
  // Whether the scan met a binary frame that can never fit the receive buffer (it would hold
  // every later byte, records and alives, until the buffer filled up); if so logs
  // "<name> Frame Error: ..." once, and the caller ends the connection.
  bool FrameCannotFit(const ScanResult& scan, const char* name) const;

  // Whether Close has asked the running I/O thread to end; a handler that loops (receiving
  // while data keeps coming) returns when this turns true. I/O thread.
  bool StopRequested() const { return stop_requested_.load(); }

 private:
  int32_t ConnectLocked();
  void CloseLocked();
  int32_t Resolve(uint32_t* address);
  int32_t WaitConnected(int fd);
  int32_t StartIoThread();
  void RunIoThread(ThreadRunState& state);
  // Reads the events of one poll result and calls the handlers; true when one set its flag.
  bool DispatchEvents(ThreadRunState& state, int16_t revents, int fd);
  void SignalStop();
  void WakeIoThread();

  BoundedThread thread_;                    // the I/O thread; changed under life_lock_
  std::atomic<std::thread::id> io_thread_;  // id of the running I/O thread
  std::atomic<int> stop_event_{-1};         // eventfd: readable once a stop is requested
  std::atomic<int> wake_event_{-1};         // eventfd: the poll's interest has changed
  std::atomic<int> socket_{-1};             // changed under send_lock_ while no thread runs
  sockaddr_in server_address_{};            // filled by Connect
  std::atomic<int32_t> connected_{0};
  std::string host_;
  int32_t port_ = 0;
  std::atomic<int32_t> last_error_{0};
  IHostResolver* resolver_ = nullptr;  // not owned; null: DefaultResolver()
  std::chrono::milliseconds connect_wait_{kConnectWait};
  std::chrono::microseconds receive_spin_{0};

  Mutex life_lock_;  // serialises Connect and Close
  Mutex send_lock_ ACQUIRED_AFTER(life_lock_);
  uint8_t send_block_[kSendBlockSize] GUARDED_BY(send_lock_) = {};
  CBSRingBuffer outgoing_ GUARDED_BY(send_lock_);

  // Poll interest, shared between Send and the I/O thread.
  std::atomic<bool> want_write_{false};  // a send would block and bytes are queued
  std::atomic<bool> stop_requested_{false};
  // I/O thread only (reset by Connect before the thread starts).
  bool read_enabled_ = true;
  bool close_reported_ = false;
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_SOCKET_THD_OBJ_H_
