// The worker's life, its transports and its status notices (the connect step and the fallback
// are in msg_worker_connect.cpp).
#include "worker/msg_worker.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/text_codecs.h"
#include "log/pax_log.h"
#include "orders/u0_mgr.h"
#include "store/msg_item.h"
#include "store/msg_req.h"
#include "transport/http/http_client.h"
#include "transport/http/http_pull.h"
#include "transport/http/msg_pull.h"
#include "transport/http/system_proxy.h"
#include "transport/socket/http_socket.h"
#include "transport/socket/push_socket.h"
#include "worker/msg_transport.h"
#include "worker/pull_transport.h"
#include "worker/socket_transport.h"
#include "worker/worker_host.h"

namespace msgproxy {

CMsgWorker::CMsgWorker(IWorkerHost* host, const WorkerOptions& options)
    : host_(host), dispatcher_(host->dispatcher()), options_(options), clock_(&host->clock()) {
  if (!options_.load_settings) {
    options_.load_settings = [](SharedSettings* settings, std::string* error) {
      return LoadSharedSettings(settings, error);
    };
  }
  if (!options_.getenv) options_.getenv = [](const char* name) { return std::getenv(name); };
}

CMsgWorker::~CMsgWorker() {
  {
    MutexLock lock(users_lock_);
    users_.clear();
  }
  // A pull in progress fails at once; the client itself is closed once no thread uses it.
  if (http_client_) http_client_->Abort();
  timer_thread_.reset();  // stops it
  // The transports are closed first (their threads post no more frames, the pull channel's
  // requests in flight fail at once), then the frame thread stops, and only then are the
  // transports destroyed: the frame thread sends through them (challenge replies, the client
  // tag, subscriptions, a pull channel's synchronous requests) until it has stopped.
  if (push_socket_) push_socket_->Close();
  if (http_socket_) http_socket_->Shutdown();  // after the queued logout has gone out
  if (pull_channel_) pull_channel_->Shutdown();
  OnTransportClose();  // the host hears of the end unless it already has
  u0_mgr_.reset();     // stops the frame thread
  push_transport_.reset();
  push_socket_.reset();
  http_transport_.reset();
  http_socket_.reset();
  pull_channel_.reset();
  req_thread_.reset();
  req_queue_.reset();
  if (http_client_) http_client_->Close();
  http_client_.reset();
}

int64_t CMsgWorker::Now() { return clock_->Now(); }

// ---- users and connection IDs ----

void CMsgWorker::AddUser(const std::string& uid, const std::string& credential1,
                         const std::string& credential2, const std::string& login_version) {
  MutexLock lock(users_lock_);
  for (const User& user : users_) {
    if (strcasecmp(user.uid.c_str(), uid.c_str()) == 0) return;
  }
  users_.push_back({uid, credential1, credential2});
  if (login_version_.empty()) login_version_ = login_version;
}

bool CMsgWorker::FirstUser(User* user) {
  MutexLock lock(users_lock_);
  if (users_.empty() || users_.front().uid.empty()) return false;
  *user = users_.front();
  return true;
}

int32_t CMsgWorker::LoginVersionNumber() {
  MutexLock lock(users_lock_);
  return ParseDecimal(login_version_);
}

std::vector<std::string> CMsgWorker::ConnIdsLocked() const {
  // The IDs the host still uses; once it has released them all (the worker is ending), every
  // ID the worker served, so that the last notices still name them.
  std::vector<std::string> ids;
  for (const MsgConnId& entry : address_.conn_ids) {
    if (entry.uses > 0) ids.push_back(entry.id);
  }
  if (ids.empty()) {
    for (const MsgConnId& entry : address_.conn_ids) ids.push_back(entry.id);
  }
  return ids;
}

void CMsgWorker::RebuildAddressText() {
  std::string ids;
  for (const std::string& id : ConnIdsLocked()) {
    if (!ids.empty()) ids += ',';
    ids += id;
  }
  char port[16];
  std::snprintf(port, sizeof(port), "%d", address_.push_port);
  address_text_ =
      "(" + address_.push_host + " : " + port + " : " + ids + " : " + address_.client_tag + ")";
}

std::string CMsgWorker::AddressText() {
  MutexLock lock(address_lock_);
  return address_text_;
}

std::vector<std::string> CMsgWorker::ConnIds() {
  MutexLock lock(address_lock_);
  return ConnIdsLocked();
}

std::string CMsgWorker::JoinedIds() {
  std::string joined;
  for (const std::string& id : ConnIds()) {
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return joined;
}

void CMsgWorker::AddConnID(const std::string& id) {
  {
    MutexLock lock(address_lock_);
    auto it = std::find_if(address_.conn_ids.begin(), address_.conn_ids.end(),
                           [&](const MsgConnId& entry) { return entry.id == id; });
    if (it != address_.conn_ids.end()) {
      it->uses += 1;
    } else {
      address_.conn_ids.push_back({id, 1});
    }
    RebuildAddressText();
  }
  if (IsReady()) host_->NotifyStatus(id, std::string(), kMsgStatusLoggedIn, 0);
}

void CMsgWorker::ReleaseConnID(const std::string& id) {
  MutexLock lock(address_lock_);
  for (MsgConnId& entry : address_.conn_ids) {
    if (entry.id == id && entry.uses > 0) {
      entry.uses -= 1;
      break;
    }
  }
  RebuildAddressText();
}

bool CMsgWorker::HasConnID() {
  MutexLock lock(address_lock_);
  return std::any_of(address_.conn_ids.begin(), address_.conn_ids.end(),
                     [](const MsgConnId& entry) { return entry.uses > 0; });
}

// ---- start ----

bool CMsgWorker::IsDirectConnection() {
  std::string host;
  {
    MutexLock lock(address_lock_);
    host = address_.push_host;
  }
  return IsDirectConnectionTo(HostOfAddress(host), options_.getenv);
}

void CMsgWorker::DestroyTransports() {
  u0_mgr_.reset();
  if (push_socket_) push_socket_->Close();
  push_transport_.reset();
  push_socket_.reset();
  http_transport_.reset();
  http_socket_.reset();
  pull_channel_.reset();  // no frame is handled: the frame queue has gone first
  if (http_client_) http_client_->Abort();
  timer_thread_.reset();
  req_thread_.reset();
  req_queue_.reset();
  if (http_client_) http_client_->Close();
  http_client_.reset();
}

int32_t CMsgWorker::Start(const ConnectInfo& record, int32_t mode) {
  if (!CSocketThdObj::StartupSockets()) {
    LogError("Worker Start Fail: the socket layer cannot start, ID=%s", record.id.c_str());
    return 0;
  }
  {
    MutexLock lock(address_lock_);
    address_.push_host = record.push_host;
    address_.push_port = record.push_port;
    address_.pull_address = record.pull_address;
    address_.connect_mode = mode;
    address_.client_tag = host_->GetClientTag();
    address_.conn_ids.push_back({record.id, 1});
    RebuildAddressText();
  }
  mode_ = mode;
  // What Start was doing, for the error line of a failure.
  const char* step = "the frame queue's thread cannot start";
  try {
    auto make_frame_queue = [&] {
      u0_mgr_ = std::make_unique<CU0Mgr>(this);
      return u0_mgr_->Start() != 0;
    };
    // Version 101 speaks through the message pull, every other version through the HTTP pull;
    // the choice is made here once, whatever AddUser brings later.
    auto make_pull_channel = [&] {
      step = "the pull channel cannot be set up";
      const bool message_pull = LoginVersionNumber() == 101;
      PullChannelOptions channel_options;
      channel_options.clock = clock_;
      channel_options.run_timer = options_.run_channel_poll;
      channel_options.period_ms = options_.channel_poll_period_ms;
      channel_options.timeout_ms = options_.channel_timeout_ms;
      std::unique_ptr<CPullChannel> channel;
      if (message_pull) {
        channel = std::make_unique<CMsgPull>(record.push_host, channel_options);
      } else {
        channel = std::make_unique<CHttpPull>(record.push_host, channel_options);
      }
      pull_channel_ =
          std::make_unique<PullChannelTransport>(this, std::move(channel), message_pull);
      return pull_channel_->Setup(u0_mgr_.get()) != 0;
    };
    auto make_push_socket = [&] {
      step = "the push socket cannot be set up";
      push_socket_ = std::make_unique<CPushSocket>();
      if (options_.resolver) push_socket_->SetResolver(options_.resolver);
      push_socket_->SetConnectWait(std::chrono::milliseconds(options_.connect_wait_ms));
      push_transport_ = std::make_unique<PushSocketTransport>(push_socket_.get());
      // Its I/O thread may handle a short scan of pushed records itself (CU0Mgr).
      return push_socket_->Init(this, u0_mgr_->ReadingThreadSink(), record.push_host,
                                record.push_port) != 0;
    };
    auto make_http_socket = [&] {
      step = "the HTTP socket cannot be set up";
      http_socket_ = std::make_unique<CHttpSocket>();
      if (options_.resolver) http_socket_->SetResolver(options_.resolver);
      http_socket_->SetConnectWait(std::chrono::milliseconds(options_.connect_wait_ms));
      http_transport_ = std::make_unique<HttpSocketTransport>(http_socket_.get());
      // As the push socket, its I/O thread may handle a short scan of pushed records itself.
      return http_socket_->Init(this, u0_mgr_->ReadingThreadSink(), host_->GetAccessKey(),
                                record.push_host, ReadSystemProxySettings(options_.getenv)) != 0;
    };
    bool ok = true;
    switch (mode) {
      case 0:
        ok = make_frame_queue() && make_push_socket();
        // The fallback: HTTP over our own socket on a direct connection, behind a proxy the
        // pull channel.
        if (ok) ok = IsDirectConnection() ? make_http_socket() : make_pull_channel();
        state_ = kStatePush;
        break;
      case 1:
        ok = make_frame_queue() && make_http_socket();
        state_ = kStateHttpSocket;
        break;
      case 2:
        ok = make_frame_queue() && make_pull_channel();
        state_ = kStateHttpPull;
        break;
      case 3:
        ok = make_frame_queue() && make_push_socket();
        state_ = kStatePush;
        break;
      default:
        LogError(
            "No transport for connect mode %d (0 automatic, 1 HTTP socket, 2 HTTP pull, "
            "3 push socket only) %s",
            mode, AddressText().c_str());
        ReportStatus(kMsgStatusNoTransport, 0);
        state_ = kStateNone;
        break;
    }
    if (ok) {
      step = "the pull-data HTTP client cannot be opened";
      http_client_ = std::make_unique<CHttpClient>();
      ok = http_client_->Open() != 0;
    }
    if (ok) {
      step = "the request thread cannot start";
      req_queue_ = std::make_unique<CReqQueue>();
      req_thread_ = std::make_unique<CReqThread>(static_cast<IReqThreadRunnable*>(this));
      ok = req_thread_->Start() != 0;
    }
    if (ok) {
      step = "the timer thread cannot start";
      first_failure_ = 0;
      timeout_reported_ = false;
      timer_thread_ = std::make_unique<CTimerThread>(static_cast<ITimerThreadRunnable*>(this));
      timer_thread_->SetPeriod(1000);
      if (options_.run_timer) ok = timer_thread_->Start() != 0;
    }
    if (!ok) {
      LogError("Worker Start Fail: %s %s", step, AddressText().c_str());
      DestroyTransports();
      return 0;
    }
  } catch (...) {
    LogError("Worker Start Fail: %s (out of memory or threads) %s", step, AddressText().c_str());
    DestroyTransports();
    return 0;
  }
  EnsureEngine();  // a failure is not fatal; the login code tries again
  last_alive_ = Now();
  return 1;
}

// ---- transports of the states ----

IMsgTransport* CMsgWorker::TransportOf(int32_t state) {
  switch (state) {
    case kStatePush:
      return push_transport_.get();
    case kStateHttpSocket:
      return http_transport_.get();
    case kStateHttpPull:
      return pull_channel_.get();
    default:
      return nullptr;
  }
}

int32_t CMsgWorker::IsLoggedIn() {
  IMsgTransport* transport = CurrentTransport();
  return transport && transport->IsConnected() && transport->IsLoggedIn() ? 1 : 0;
}

int32_t CMsgWorker::IsReady() {
  IMsgTransport* transport = CurrentTransport();
  return transport && transport->IsLoggedIn() ? 1 : 0;
}

int32_t CMsgWorker::IsConnecting() {
  int32_t state = state_.load();
  return state >= kStatePush && state <= kStateHttpPull ? 1 : 0;
}

void CMsgWorker::SetLoggedIn(int32_t flag) {
  IMsgTransport* transport = CurrentTransport();
  if (!transport) return;
  transport->SetLoggedIn(flag);
  if (!flag) transport->CloseTransport();
}

int32_t CMsgWorker::Logout() {
  if (!IsReady()) return 0;
  return CurrentTransport()->SendLogout(host_->GetAccessKey());
}

void CMsgWorker::DetachAllItems() {
  // An item rebound to another worker meanwhile keeps that binding.
  for (CMsgItem* item : ItemsSnapshot()) item->UnbindFrom(this);
  MutexLock lock(items_lock_);
  items_.clear();
}

void CMsgWorker::AbortPulls() {
  if (http_client_) http_client_->Abort();
}

int32_t CMsgWorker::SendOrder(const std::string& header_line, const uint8_t* data, size_t length) {
  IMsgTransport* transport = CurrentTransport();
  return transport ? transport->SendOrder(header_line, data, length) : 0;
}

// ---- status ----

void CMsgWorker::ReportStatus(int32_t code, int32_t argument) {
  last_status_ = code;
  host_->NotifyStatus(JoinedIds(), std::string(), code, argument);
}

void CMsgWorker::OnTransportClose() {
  LogInfo("Push Socket Close %s", AddressText().c_str());
  // Several transports' threads may end at once: the host hears of it once.
  if (last_status_.exchange(kMsgStatusDisconnected) != kMsgStatusDisconnected) {
    host_->NotifyStatus(JoinedIds(), std::string(), kMsgStatusDisconnected, 0);
  }
}

std::string CMsgWorker::GetTimeText() { return LocalTimeText(Now() - host_->GetTimeOffset()); }

CPullChannel* CMsgWorker::pull_channel() const {
  return pull_channel_ ? pull_channel_->channel() : nullptr;
}
}  // namespace msgproxy
