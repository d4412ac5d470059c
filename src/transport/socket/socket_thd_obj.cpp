/*
 * Runs one TCP client connection with its own I/O thread. Connect clears away the last connection,
 * resolves the host, connects within a time limit, opens two eventfds and starts the thread, which
 * polls both events and the socket and calls the virtual On handlers. Send works on the calling
 * thread and leaves what the kernel refuses in a queue, which the I/O thread flushes once the
 * socket is writable. life_lock_ serialises Connect and Close, send_lock_ guards the queue and
 * changes of descriptors; where both are held, life_lock_ is taken first.
 */
#include "transport/socket/socket_thd_obj.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "log/pax_log.h"
#include "runtime/adaptive_spin.h"
#include "runtime/short_slice.h"
#include "runtime/thread_name.h"
#include "transport/socket/socket_error.h"

namespace msgproxy {

namespace {

// Network event kinds, in the order in which their handlers run.
constexpr uint32_t kEventRead = 1u << 0;
constexpr uint32_t kEventWrite = 1u << 1;
constexpr uint32_t kEventAccept = 1u << 3;
constexpr uint32_t kEventConnect = 1u << 4;
constexpr uint32_t kEventClose = 1u << 5;

// Non-blocking, so that ResetEvent on an unsignalled event returns at once instead of hanging the
// I/O thread.
int OpenEvent() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void SetEvent(int event) {
  if (event < 0) return;
  const uint64_t one = 1;
  ssize_t written = write(event, &one, sizeof(one));
  (void)written;  // a full counter is still signalled
}

void ResetEvent(int event) {
  uint64_t count = 0;
  ssize_t got = read(event, &count, sizeof(count));
  (void)got;  // nothing to read means it was not signalled
}

void CloseEvent(std::atomic<int>& event) {
  const int fd = event.exchange(-1);
  if (fd >= 0) close(fd);
}

int32_t FailWithErrno(std::atomic<int32_t>& last_error) {
  const int32_t error = SocketErrorFromErrno(errno);
  SetLastSocketError(error);
  last_error = error;
  return 0;
}

int BytesAvailable(int fd) {
  int available = 0;
  if (ioctl(fd, FIONREAD, &available) != 0) return 0;
  return available;
}

}  // namespace

CSocketThdObj::CSocketThdObj() = default;

// A derived class has to call Close in its own destructor: by the time this one runs the derived
// part is gone, and an I/O thread still running would reach the base handlers.
CSocketThdObj::~CSocketThdObj() {
  Close();
  MutexLock lock(send_lock_);
  outgoing_.Free();
}

int32_t CSocketThdObj::StartupSockets() { return 1; }

int32_t CSocketThdObj::Init(const std::string& host, int32_t port) {
  {
    MutexLock lock(send_lock_);
    if (!outgoing_.Create(kOutgoingCapacity, kOutgoingGrowStep, true)) return 0;
  }
  host_ = host;
  port_ = port;
  return 1;
}

int32_t CSocketThdObj::Connect() {
  if (io_thread_.load() == std::this_thread::get_id()) return 0;  // it would wait for itself
  MutexLock life(life_lock_);
  return ConnectLocked();
}

// On the I/O thread this only asks the loop to end; the descriptors and the queue stay until
// another thread calls Close or Connect, or the object is destroyed.
void CSocketThdObj::Close() {
  if (io_thread_.load() == std::this_thread::get_id()) {
    // Waiting for ourselves would never end: let the loop stop after this handler instead.
    stop_requested_ = true;
    SignalStop();
    return;
  }
  MutexLock life(life_lock_);
  CloseLocked();
}

size_t CSocketThdObj::GetQueuedBytes() {
  MutexLock lock(send_lock_);
  return outgoing_.GetUsed();
}

int32_t CSocketThdObj::ConnectLocked() {
  // Ends the old thread and empties the queue first. A failure further down leaves the new socket
  // in socket_, to be closed by the next CloseLocked.
  CloseLocked();
  uint32_t address = 0;
  if (!Resolve(&address) || address == 0) {
    last_error_ = kSockAddressNotAvailable;
    return 0;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return FailWithErrno(last_error_);
  {
    MutexLock lock(send_lock_);
    socket_ = fd;
  }
  // Sized before connect because TCP settles its window scale in the handshake.
  const int receive_buffer = kSocketReceiveBuffer;
  const int no_delay = 1;
  // Either option failing still leaves a usable connection.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));

  server_address_ = sockaddr_in{};
  server_address_.sin_family = AF_INET;
  server_address_.sin_port = htons(static_cast<uint16_t>(port_));
  server_address_.sin_addr.s_addr = address;

  const int flags = fcntl(fd, F_GETFL, 0);
  // Set before connect so that WaitConnected can limit the wait. The socket stays non-blocking,
  // which is how Send learns that the kernel's buffer is full.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno(last_error_);

  if (connect(fd, reinterpret_cast<const sockaddr*>(&server_address_), sizeof(server_address_)) !=
      0) {
    const int32_t error = SocketErrorFromErrno(errno);
    if (error != kSockWouldBlock) {
      SetLastSocketError(error);
      last_error_ = error;
      return 0;
    }
    const int32_t result = WaitConnected(fd);
    last_error_ = result;
    if (result != 0) {
      if (result > 0) SetLastSocketError(result);
      return 0;
    }
  }
  last_error_ = 0;

  {
    MutexLock lock(send_lock_);
    stop_event_ = OpenEvent();
    wake_event_ = OpenEvent();
  }
  if (stop_event_ < 0 || wake_event_ < 0) return FailWithErrno(last_error_);
  return StartIoThread();
}

int32_t CSocketThdObj::Resolve(uint32_t* address) {
  in_addr numeric{};
  // A host that is already a numeric IPv4 address skips the resolver, and with it a lookup that
  // may block.
  if (inet_pton(AF_INET, host_.c_str(), &numeric) == 1) {
    *address = numeric.s_addr;
    return 1;
  }
  IHostResolver& resolver = resolver_ != nullptr ? *resolver_ : DefaultResolver();
  return resolver.ResolveIpv4(host_, address);
}

// Returns 0 once connected, otherwise the code for last_error_. The deadline is fixed before the
// loop, so signals that interrupt poll cannot stretch the wait.
int32_t CSocketThdObj::WaitConnected(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + connect_wait_;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on 0. Past the deadline the
    // count is held at 0, because a negative timeout makes poll wait without limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready == 0) return kSockTimedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kConnectWaitFailed;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    // Waking up does not prove success: a refused connect ends the poll too, and SO_ERROR tells
    // the two apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      return SocketErrorFromErrno(errno);
    }
    if (error != 0) return SocketErrorFromErrno(error);
    return (entry.revents & POLLOUT) != 0 ? 0 : kConnectNotReported;
  }
}

int32_t CSocketThdObj::StartIoThread() {
  // Flags of the last connection must not carry over: close_reported_ left true would keep the new
  // socket out of the poll set.
  read_enabled_ = true;
  close_reported_ = false;
  want_write_ = false;
  stop_requested_ = false;
  // Set before the thread runs, so that a thread ending at once leaves the flag at 0.
  connected_ = 1;
  if (!thread_.Start([this](ThreadRunState& state) { RunIoThread(state); })) {
    connected_ = 0;
    return 0;
  }
  return 1;
}

// The caller holds life_lock_. The thread is stopped before send_lock_ is taken, since its OnSend
// may need that lock to finish.
void CSocketThdObj::CloseLocked() {
  if (thread_.IsRecorded()) {
    stop_requested_ = true;
    thread_.Stop(kThreadStopWait, [this] { SignalStop(); });
  }
  // The system may give an ended thread's id to a new one, whose Close would then be mistaken for
  // a call from the I/O thread.
  io_thread_ = std::thread::id();
  MutexLock lock(send_lock_);
  const int fd = socket_.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  CloseEvent(wake_event_);
  CloseEvent(stop_event_);
  // Bytes queued for this connection must never lead the stream of the next one.
  outgoing_.Skip(outgoing_.GetUsed());
  want_write_ = false;
  connected_ = 0;
}

void CSocketThdObj::SignalStop() { SetEvent(stop_event_.load()); }

void CSocketThdObj::WakeIoThread() { SetEvent(wake_event_.load()); }

void CSocketThdObj::RunIoThread(ThreadRunState& state) {
  io_thread_ = std::this_thread::get_id();
  NameThisThread(kSocketThreadName);
  RequestShortSlice();  // on a record's way: picked ahead of a busy neighbour (short_slice.h)
  if (!OnThreadInit()) {
    // An abandoned thread leaves connected_ alone, as it may already describe a newer connection.
    if (!state.abandoned.load()) connected_ = 0;
    return;
  }
  const int fd = socket_.load();
  AdaptiveSpin spin(receive_spin_);  // this thread's own look
  while (!state.stop.load()) {
    pollfd entries[3];
    entries[0] = {stop_event_.load(), POLLIN, 0};
    entries[1] = {wake_event_.load(), POLLIN, 0};
    // Paused: the bytes (and the end of the stream behind them) stay in the socket.
    const bool paused = ReceivePaused();
    int16_t interest = paused ? 0 : POLLRDHUP;
    if (read_enabled_ && !paused) interest |= POLLIN;
    if (want_write_.load()) interest |= POLLOUT;
    // poll skips a negative descriptor. Once CLOSE has been reported, the lasting hangup would
    // otherwise make every poll return at once.
    entries[2] = {close_reported_ ? -1 : fd, interest, 0};
    int ready = 0;
    AdaptiveSpin::Clock::time_point started{};
    if (spin.enabled() && !paused) {
      spin.Look([&] { return (ready = poll(entries, 3, 0)) != 0; }, &started);
    }
    if (ready == 0) {
      // Room in the sink signals none of these descriptors, so a paused loop wakes after
      // kPausedPollWaitMs to ask ReceivePaused again. Unpaused, it sleeps until a descriptor is
      // ready.
      ready = poll(entries, 3, paused ? kPausedPollWaitMs : -1);
      if (ready > 0) spin.Slept(started);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[0].revents != 0) break;                      // the stop event
    if ((entries[1].revents & ~POLLIN) != 0) break;          // the wake event is gone
    if (entries[1].revents != 0) ResetEvent(entries[1].fd);  // interest re-read above
    if ((entries[2].revents & POLLNVAL) != 0) break;         // the socket is gone
    if (entries[2].revents != 0 && DispatchEvents(state, entries[2].revents, fd)) break;
  }
  if (state.abandoned.load()) return;  // the owner has moved on; touch nothing of it
  OnThreadExit();
  connected_ = 0;
}

// Turns poll's bits into events, runs their handlers and returns true when the loop must end.
// Example: 300 unread bytes followed by the server's end of stream give POLLIN and POLLRDHUP;
// BytesAvailable is 300, so events is 1 | 32 = 33 and OnReceive runs before OnClose.
bool CSocketThdObj::DispatchEvents(ThreadRunState& state, int16_t revents, int fd) {
  const bool broken = (revents & (POLLHUP | POLLERR)) != 0;
  const bool hangup = broken || (revents & POLLRDHUP) != 0;
  int32_t close_error = 0;
  if ((revents & POLLERR) != 0) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0) {
      close_error = SocketErrorFromErrno(error);
    }
  }
  uint32_t events = 0;
  // At the end of the stream POLLIN stays set; READ means bytes to read, CLOSE the end.
  if ((revents & POLLIN) != 0 && read_enabled_ && (!hangup || BytesAvailable(fd) > 0)) {
    events |= kEventRead;
  }
  // A broken connection reports CLOSE, not a chance to send.
  if ((revents & POLLOUT) != 0 && !broken) events |= kEventWrite;
  if (hangup && !close_reported_) events |= kEventClose;

  struct Handler {
    uint32_t event;
    void (CSocketThdObj::*call)(int32_t, int32_t*);
  };
  // The position in this table sets the order, not the bit value: CLOSE is bit 5 yet comes before
  // CONNECT, bit 4.
  static constexpr Handler kOrder[] = {
      {kEventRead, &CSocketThdObj::OnReceive},  {kEventWrite, &CSocketThdObj::OnSend},
      {kEventClose, &CSocketThdObj::OnClose},   {kEventConnect, &CSocketThdObj::OnConnect},
      {kEventAccept, &CSocketThdObj::OnAccept},
  };
  for (const Handler& handler : kOrder) {
    if ((events & handler.event) == 0) continue;
    // A handler that never calls ReceiveRaw leaves reading off, so its unread bytes do not wake
    // poll over and over.
    if (handler.event == kEventRead) read_enabled_ = false;  // until the handler receives
    if (handler.event == kEventClose) close_reported_ = true;
    int32_t close_flag = 0;
    (this->*handler.call)(handler.event == kEventClose ? close_error : 0, &close_flag);
    if (close_flag != 0 || state.abandoned.load()) return true;
  }
  return false;
}

// New bytes join the end of the queue and sending starts at its front, so data held back earlier
// goes first and the frames of several threads do not mix. Null data or length 0 only flushes, as
// OnSend does. A result of 1 means accepted, though bytes may still be queued.
int32_t CSocketThdObj::Send(const uint8_t* data, size_t length) {
  MutexLock lock(send_lock_);
  if (data != nullptr && length > 0) {
    if (length > UINT32_MAX) return 0;
    if (outgoing_.Write(data, static_cast<uint32_t>(length)) != length) return 0;
  }
  while (outgoing_.GetUsed() > 0) {
    const uint32_t n = std::min<uint32_t>(kSendBlockSize, outgoing_.GetUsed());
    // The bytes leave the queue only through the Skip below, once the kernel has taken them: with
    // n at 1000 and 300 sent, 700 remain and lead the next block.
    outgoing_.Read(send_block_, n, false);
    const int32_t sent = SendRaw(send_block_, static_cast<int32_t>(n), 0);
    if (sent < 0) {
      if (LastSocketError() != kSockWouldBlock) {
        LogError("CSocketThdObj: Send Error nRetVal = %d", sent);
        return 0;
      }
      LogError("CSocketThdObj: Send WBlock %d", static_cast<int>(n));
      // The I/O thread may be asleep in a poll that does not ask for POLLOUT. Only the change from
      // false to true needs a wake-up.
      if (!want_write_.exchange(true)) WakeIoThread();
      return 1;
    }
    if (sent == 0) {  // nothing taken: wait for WRITE as after a would-block
      if (!want_write_.exchange(true)) WakeIoThread();
      return 1;
    }
    outgoing_.Skip(std::min<uint32_t>(static_cast<uint32_t>(sent), n));
  }
  // With the queue empty, POLLOUT must no longer be asked for: a writable socket would keep ending
  // the poll.
  want_write_ = false;
  return 1;
}

int32_t CSocketThdObj::ReceiveRaw(uint8_t* buffer, int32_t length, int32_t flags) {
  read_enabled_ = true;
  const ssize_t got = recv(socket_.load(), buffer, static_cast<size_t>(std::max(length, 0)), flags);
  if (got < 0) SetLastSocketError(SocketErrorFromErrno(errno));
  return static_cast<int32_t>(got);
}

int32_t CSocketThdObj::SendRaw(const uint8_t* buffer, int32_t length, int32_t flags) {
  // MSG_NOSIGNAL keeps a dropped peer from raising SIGPIPE, which by default ends the process;
  // send fails with EPIPE instead, stored as 10054.
  const ssize_t sent =
      send(socket_.load(), buffer, static_cast<size_t>(std::max(length, 0)), flags | MSG_NOSIGNAL);
  if (sent < 0) SetLastSocketError(SocketErrorFromErrno(errno));
  return static_cast<int32_t>(sent);
}

void CSocketThdObj::OnReceive(int32_t /*error*/, int32_t* close_flag) { *close_flag = 0; }

void CSocketThdObj::OnSend(int32_t /*error*/, int32_t* close_flag) {
  *close_flag = Send(nullptr, 0) ? 0 : 1;
}

void CSocketThdObj::OnAccept(int32_t /*error*/, int32_t* close_flag) { *close_flag = 0; }

void CSocketThdObj::OnConnect(int32_t /*error*/, int32_t* close_flag) { *close_flag = 0; }

// With the flag at 0 the loop goes on without the socket in its poll set, until Close or Connect
// stops it.
void CSocketThdObj::OnClose(int32_t /*error*/, int32_t* close_flag) { *close_flag = 0; }

// An override that returns 0 ends the thread before its first poll, and OnThreadExit is then not
// called.
int32_t CSocketThdObj::OnThreadInit() { return 1; }

void CSocketThdObj::OnThreadExit() {}

bool CSocketThdObj::AbandonedDuringScan() {
  const ThreadRunState* state = BoundedThread::CurrentRunState();
  return state != nullptr && state->abandoned.load();
}

bool CSocketThdObj::FrameCannotFit(const ScanResult& scan, const char* name) const {
  // On true the caller has to end the connection, since no further bytes could complete such a
  // frame in the buffer.
  if (!scan.impossible_binary) return false;
  LogError("%s Frame Error: a binary frame of L=%u cannot fit the %zu-byte receive buffer, "
           "connection ended (%s:%d)",
           name, scan.impossible_length, kReceiveBufferSize, host().c_str(), port());
  return true;
}

}  // namespace msgproxy
