// The connect step that the timer runs each second in states 1-3, the connect-timeout notice and
// the fallback between transports. Both the step and the fallback are tables: one row per state
// (how its transport connects and logs in, and the lines it logs) and one row per case of the
// fallback (mode, state, condition, effect, line, status). A transport joins by its rows.
#include "log/pax_log.h"
#include "worker/msg_transport.h"
#include "worker/msg_worker.h"
#include "worker/pull_transport.h"
#include "worker/worker_host.h"

namespace msgproxy {

namespace {

// How a state's transport gets connected.
enum class LoginRoad {
  // Sockets: Connect opens the connection, then the login goes over it. A login that cannot be
  // sent closes the connection and the step still counts as handled (the next tick connects).
  kAfterConnect,
  // Pull channels: the login request is what connects (Connect for the plain login,
  // SendLoginNew for the key login). A login that fails is a failed step.
  kIsConnect,
};

// What a key-login message that cannot be built leads to.
enum class KeyFailure {
  kSendFails,     // as a failed send: the connection is closed, the step is handled
  kCloseHandled,  // the connection is closed, the step is handled
  kCloseFailed,   // the transport is closed, the step failed
};

// Which first states a fallback row applies to.
enum class FirstState { kAny, kNeverPush, kWasPush };

// Where a fallback row moves the worker.
enum class FallBackMove {
  kStay,
  kToHttp,  // state 2 when the worker has an HTTP socket, else 3 (automatic mode only)
  kToNone,  // state 0: only the idle push retry is left (push-only mode)
};

// What a fallback line's placeholders take.
enum class LineArgs {
  kAddress,            // <addr>
  kFirstStateAddress,  // the first state, <addr>
  kTransportAddress,   // "Http Socket" or "Http Async mode", <addr>
};

// One state's connect step.
struct ConnectRow {
  int32_t state;
  LoginRoad road;
  const char* key_ok_line;    // with the masked message; null: nothing is logged
  const char* key_fail_line;  // with <addr>
  // The line of the message pull channel where it differs (state 3 with login version 101).
  const char* msg_pull_key_fail_line;
  KeyFailure key_failure;
  const char* connect_ok_line;  // with <addr>
};

// One case of the fallback after the first failed step of a run.
struct FallBackRow {
  int32_t mode;
  int32_t state;  // kStateNone: any state
  FirstState first;
  // Nothing is logged or reported while the last status is already 200 (retrying): the host
  // hears of a run of failures once.
  bool once_per_run;
  FallBackMove move;
  const char* line;
  LineArgs args;
  int32_t status;
};

constexpr ConnectRow kConnectRows[] = {
    {kStatePush, LoginRoad::kAfterConnect, "Push Socket GetLoginAccessKey OK [%s]",
     "Push Socket GetLoginAccessKey Fail %s", nullptr, KeyFailure::kSendFails,
     "Push Socket Connect OK %s"},
    {kStateHttpSocket, LoginRoad::kAfterConnect, nullptr, "Http Socket GetLoginAccessKey Fail %s",
     nullptr, KeyFailure::kCloseHandled, "Http Socket Connect OK %s"},
    {kStateHttpPull, LoginRoad::kIsConnect, nullptr, "HttpPull GetLoginAccessKey Fail %s",
     "MsgPull GetLoginAccessKey Fail %s", KeyFailure::kCloseFailed,
     "Http Async mode Connect OK %s"},
};

constexpr const char* kRetryLine = "HTTP Push (%s) Connect Fail, Retry Again %s";

constexpr FallBackRow kFallBackRows[] = {
    {0, kStatePush, FirstState::kNeverPush, false, FallBackMove::kToHttp,
     "Push Socket Connect Fail, Use HTTP Push %s", LineArgs::kAddress, kMsgStatusFallingBack},
    {0, kStatePush, FirstState::kWasPush, true, FallBackMove::kStay,
     "Push Socket Connect Fail, First Status=%d %s", LineArgs::kFirstStateAddress,
     kMsgStatusRetrying},
    {0, kStateNone, FirstState::kAny, true, FallBackMove::kStay, kRetryLine,
     LineArgs::kTransportAddress, kMsgStatusRetrying},
    {1, kStateNone, FirstState::kAny, true, FallBackMove::kStay, kRetryLine,
     LineArgs::kTransportAddress, kMsgStatusRetrying},
    {2, kStateNone, FirstState::kAny, true, FallBackMove::kStay, kRetryLine,
     LineArgs::kTransportAddress, kMsgStatusRetrying},
    {3, kStateNone, FirstState::kAny, false, FallBackMove::kToNone,
     "Push Socket Connect Fail, Use HTTP %s", LineArgs::kAddress, kMsgStatusPushFailed},
};

const ConnectRow* ConnectRowOf(int32_t state) {
  for (const ConnectRow& row : kConnectRows) {
    if (row.state == state) return &row;
  }
  return nullptr;
}

// The first row of `mode` that applies in `state`; null for a mode without a transport.
const FallBackRow* FallBackRowOf(int32_t mode, int32_t state, bool was_push) {
  for (const FallBackRow& row : kFallBackRows) {
    if (row.mode != mode) continue;
    if (row.state != kStateNone && row.state != state) continue;
    if (row.first == FirstState::kNeverPush && was_push) continue;
    if (row.first == FirstState::kWasPush && !was_push) continue;
    return &row;
  }
  return nullptr;
}

}  // namespace

void CMsgWorker::ConnectSucceeded(int32_t state) {
  failures_ = 0;
  first_failure_ = 0;
  timeout_reported_ = false;
  int32_t expected = -1;
  first_state_.compare_exchange_strong(expected, state);
}

int32_t CMsgWorker::ConnectStep() {
  const int32_t state = state_.load();
  const ConnectRow* row = ConnectRowOf(state);
  IMsgTransport* transport = TransportOf(state);
  if (row == nullptr) return ConnectFailed();
  if (transport == nullptr) return NoTransport(state);
  if (transport->IsConnected()) return 1;
  const bool sockets = row->road == LoginRoad::kAfterConnect;
  if (sockets) {
    if (!transport->Connect()) {
      transport->CloseTransport();
      return ConnectFailed();
    }
    ConnectSucceeded(state);
  }

  User user;
  int32_t sent = 0;
  if (!FirstUser(&user)) {
    sent = sockets ? transport->SendLogin(host_->GetAccessKey()) : transport->Connect();
  } else {
    std::string message;
    if (GetLoginAccessKey(user.uid, user.trade_key, user.credential2, GetTimeText(),
                          host_->GetClientTag2(), &message)) {
      if (row->key_ok_line != nullptr) {
        LogInfo(row->key_ok_line, MaskLoginMessage(message).c_str());
      }
      sent = transport->SendLoginNew(message);
    } else {
      // The channel that Start made, whatever login version a later AddUser brought.
      const bool msg_pull = row->msg_pull_key_fail_line != nullptr && pull_channel_ != nullptr &&
                            pull_channel_->message_pull();
      LogInfo(msg_pull ? row->msg_pull_key_fail_line : row->key_fail_line, AddressText().c_str());
      if (row->key_failure == KeyFailure::kCloseHandled) {
        transport->CloseTransport();
        return 1;
      }
      if (row->key_failure == KeyFailure::kCloseFailed) {
        transport->CloseTransport();
        return ConnectFailed();
      }
      // kSendFails: as a send that failed, below.
    }
  }
  if (!sent) {
    transport->CloseTransport();
    // A socket connects again at the next tick without counting a failure.
    return sockets ? 1 : ConnectFailed();
  }
  if (!sockets) ConnectSucceeded(state);
  last_alive_ = Now();
  LogInfo(row->connect_ok_line, AddressText().c_str());
  return 1;
}

int32_t CMsgWorker::NoTransport(int32_t state) {
  if (!no_transport_logged_) {
    no_transport_logged_ = true;
    LogError("Connect Fail: this worker has no %s transport, so it cannot connect %s",
             state == kStateHttpSocket ? "HTTP socket" : "HTTP pull", AddressText().c_str());
  }
  return ConnectFailed();
}

int32_t CMsgWorker::ConnectFailed() {
  ++failures_;
  const int32_t fired = CheckConnectTimeout();
  if (!fired && failures_ == 1) FallBack();
  return 0;
}

int32_t CMsgWorker::CheckConnectTimeout() {
  const int64_t now = Now();
  if (first_failure_ == 0) first_failure_ = now;
  if (now - first_failure_ < connect_timeout_ || timeout_reported_) return 0;
  MsgAddressRecord address;
  {
    MutexLock lock(address_lock_);
    address = address_;
  }
  for (const std::string& id : ConnIds()) {
    host_->NotifyConnectTimeout(id, std::string(), address, address.push_port);
  }
  timeout_reported_ = true;
  return 1;
}

void CMsgWorker::FallBack() {
  const int32_t state = state_.load();
  const FallBackRow* row = FallBackRowOf(mode_, state, first_state_.load() == kStatePush);
  if (row == nullptr) return;  // a mode without a transport: nothing falls back
  failures_ = 0;
  if (row->once_per_run && last_status_.load() == kMsgStatusRetrying) return;
  if (row->move == FallBackMove::kToHttp) {
    state_ = http_socket_ ? kStateHttpSocket : kStateHttpPull;
  } else if (row->move == FallBackMove::kToNone) {
    state_ = kStateNone;
  }
  const std::string addr = AddressText();
  switch (row->args) {
    case LineArgs::kAddress:
      LogInfo(row->line, addr.c_str());
      break;
    case LineArgs::kFirstStateAddress:
      LogInfo(row->line, first_state_.load(), addr.c_str());
      break;
    case LineArgs::kTransportAddress:
      LogInfo(row->line, state == kStateHttpSocket ? "Http Socket" : "Http Async mode",
              addr.c_str());
      break;
  }
  ReportStatus(row->status, 0);
}

}  // namespace msgproxy
