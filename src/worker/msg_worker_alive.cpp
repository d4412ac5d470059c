// Supervision, once a second on the timer thread: the connect step, the no-alive warnings,
// the drop of a silent link, the keep-alive and the idle retry of a push-only worker; before
// all that, the records pulls whose pause after a failure has ended go out again, and so do
// the second catch-up pulls after subscriptions.
#include <algorithm>

#include "log/pax_log.h"
#include "orders/u0_mgr.h"
#include "store/msg_item.h"
#include "transport/socket/push_socket.h"
#include "worker/msg_transport.h"
#include "worker/msg_worker.h"
#include "worker/worker_host.h"

namespace msgproxy {

int32_t CMsgWorker::OnTimer() {
  RetryPulls();
  RunSecondCatchUps();
  if (state_.load() == kStateNone) {
    IdleTick();
  } else {
    Supervise();
  }
  return 0;
}

void CMsgWorker::IdleTick() {
  if (++idle_ticks_ >= kIdleRetryTicks) {
    idle_ticks_ = 0;
    if (mode_ == 3 && push_socket_) {
      // Always the plain login here, even when the worker has users.
      if (push_socket_->Connect() && push_socket_->SendLogin(host_->GetAccessKey())) {
        LogInfo("Push Socket Re-Connect OK %s", AddressText().c_str());
        state_ = kStatePush;
        return;
      }
      push_socket_->Close();
    }
  }
  TickItems();
}

void CMsgWorker::TickItems() {
  // An item in its pause after a failed pull skips its periodic pull too.
  for (CMsgItem* item : ItemsSnapshot()) {
    if (!PullsPaused(item->id(), item->key())) item->CheckPull();
  }
}

void CMsgWorker::Supervise() {
  if (ConnectStep() == 0) return;
  int64_t now = Now();
  // Frames the module itself has not read or handled yet are no silence of the server.
  if (u0_mgr_ != nullptr && u0_mgr_->Holding()) frames_held_at_ = now;
  const int64_t alive = std::max(last_alive_.load(), frames_held_at_);
  if (now >= alive + kAliveDropSeconds) {
    LogInfo("Push Socket Alive Error %s", AddressText().c_str());
    SetLoggedIn(0);
    OnTransportClose();
  } else if (now >= alive + kAliveWarnSeconds &&
             (last_warning_.load() < alive || now >= last_warning_.load() + kAliveWarnSeconds)) {
    ReportStatus(kMsgStatusNoAlive, 0);
    last_warning_ = now;
    LogInfo("Push Socket NoAlive Warning %s", AddressText().c_str());
  }
  if (!IsReady()) return;
  now = Now();
  if (now <= last_sent_alive_.load() + kKeepAliveSeconds) return;
  const int32_t state = state_.load();
  IMsgTransport* transport = TransportOf(state);
  if (transport == nullptr || state == kStateHttpPull) {
    last_sent_alive_ = now;  // the pull channels keep their own rhythm
    return;
  }
  const int32_t sent = transport->SendAlive(host_->GetAccessKey());
  last_sent_alive_ = now;
  if (!sent) {
    transport->CloseTransport();
    OnTransportClose();
  }
}

void CMsgWorker::OnReadingResumed(std::chrono::milliseconds paused, size_t peak_bytes) {
  LogError("Frame queue full: reading held %lld ms (at most %zu bytes queued) %s",
           static_cast<long long>(paused.count()), peak_bytes, AddressText().c_str());
}

void CMsgWorker::OnAliveFrame(std::string_view server_time) {
  last_alive_ = Now();
  LogInfo("Receiving alive frame, time=%.*s %s", static_cast<int>(server_time.size()),
          server_time.data(), AddressText().c_str());
}

}  // namespace msgproxy
