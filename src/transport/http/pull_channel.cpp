#include "transport/http/pull_channel.h"

#include <algorithm>
#include <chrono>

#include "crypto/text_codecs.h"
#include "log/pax_log.h"
#include "runtime/thread_name.h"
#include "transport/http/connect_cid.h"
#include "transport/http/http_client.h"

namespace msgproxy {

namespace {

constexpr const char kPollThreadName[] = "mp-pull-poll";
constexpr const char kCommandThreadName[] = "mp-pull-cmds";

bool FitsCommand(const std::string& text) { return text.size() <= CPullChannel::kMaxCommandText; }

}  // namespace

// One call into the channel from any thread, counted so that Shutdown can wait for it; refused
// once Shutdown has begun.
class CPullChannel::CallScope {
 public:
  explicit CallScope(CPullChannel* channel) : channel_(channel) {
    MutexLock lock(channel_->flight_lock_);
    ok_ = !channel_->shut_;
    if (ok_) ++channel_->calls_;
  }
  ~CallScope() {
    if (!ok_) return;
    MutexLock lock(channel_->flight_lock_);
    if (--channel_->calls_ == 0) channel_->flight_done_.notify_all();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  bool ok() const { return ok_; }

 private:
  CPullChannel* channel_;
  bool ok_ = false;
};

CPullChannel::CPullChannel(std::string host, const PullChannelOptions& options)
    : host_(std::move(host)),
      options_(options),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()) {}

CPullChannel::~CPullChannel() {
  Shutdown();
  timer_.reset();
  req_thread_.reset();
  queue_.reset();
}

int32_t CPullChannel::Setup(IPullChannelOwner* owner, IFrameSink* frames) {
  owner_ = owner;
  frames_ = frames;
  queue_ = std::make_unique<CReqQueue>();
  req_thread_ = std::make_unique<CReqThread>(static_cast<IReqThreadRunnable*>(this));
  if (req_thread_->Start() == 0) {
    req_thread_.reset();
    queue_.reset();
    return 0;
  }
  {
    // The thread clears the logged-in flag as it starts; a login that came before that would
    // be undone, so the channel is not handed out before the thread has started.
    MutexLock lock(flight_lock_);
    flight_done_.wait_for(lock.native(), kThreadStopWait,
                          [this]() REQUIRES(flight_lock_) { return req_thread_started_; });
  }
  timer_ = std::make_unique<CTimerThread>(static_cast<ITimerThreadRunnable*>(this));
  connected_ = 0;
  return 1;
}

// ---- the operations ----

std::string CPullChannel::ConnectCIDOf(std::string_view access_key) {
  std::string cid;
  ConnectCidOf(access_key, &cid);  // empty unless the key has four fields
  return cid;
}

std::string CPullChannel::GetConnectCID() {
  return owner_ != nullptr ? ConnectCIDOf(owner_->GetAccessKey()) : std::string();
}

int32_t CPullChannel::Connect() {
  if (owner_ == nullptr) return 0;
  return ConnectKind(kPullConnect, owner_->GetAccessKey());
}

int32_t CPullChannel::Login(const std::string& message) { return ConnectKind(kPullLogin, message); }

int32_t CPullChannel::ConnectKind(int32_t kind, const std::string& text) {
  CallScope call(this);
  if (!call.ok() || owner_ == nullptr || timer_ == nullptr || !FitsCommand(text)) return 0;
  // From here on, what earlier requests bring back belongs to a connection that is gone.
  NextConnection();
  // The stream starts empty for the new connection; nothing polls while not connected.
  ResetStream();
  std::unique_ptr<CPullReq> request = NewRequest(kind, text);
  if (DoRequest(*request) == 0) return 0;
  MutexLock lock(stream_lock_);
  polls_stopped_ = false;
  timer_->SetPeriod(options_.period_ms);
  return options_.run_timer ? timer_->Start() : 1;
}

int32_t CPullChannel::SendCR(const std::string& text) {
  CallScope call(this);
  if (!call.ok() || owner_ == nullptr || !FitsCommand(text)) return 0;
  return DoRequest(*NewRequest(kPullChallengeReply, text));
}

int32_t CPullChannel::Logout(const std::string& text) {
  CallScope call(this);
  if (!call.ok() || owner_ == nullptr || !FitsCommand(text)) return 0;
  return DoRequest(*NewRequest(kPullLogout, text));
}

int32_t CPullChannel::PostCommand(int32_t kind, const std::string& text) {
  if (queue_ == nullptr || !FitsCommand(text) || PullCommandText(kind, text).empty()) return 0;
  queue_->AddReq(NewRequest(kind, text));
  return 1;
}

int32_t CPullChannel::SendOrder(const std::string& header_line, const uint8_t* data,
                                size_t length) {
  CallScope call(this);
  if (!call.ok() || owner_ == nullptr || (length > 0 && data == nullptr)) return 0;
  std::unique_ptr<CPullReq> request = NewRequest(kPullOrder, header_line);
  return DoRequest(*request, std::string_view(reinterpret_cast<const char*>(data), length));
}

void CPullChannel::StopPolling() {
  {
    // A poll in flight would hold the thread for up to its time-out; its end is no news.
    MutexLock lock(flight_lock_);
    polls_stopped_ = true;
    for (const Flight& flight : flights_) {
      if (flight.kind == kPullGetData) flight.client->Abort();
    }
  }
  if (timer_ != nullptr && poll_thread_.load() != std::this_thread::get_id()) timer_->Stop();
  connected_ = 0;
}

void CPullChannel::Shutdown() {
  {
    MutexLock lock(flight_lock_);
    if (shut_) return;
    shut_ = true;
    shutting_ = true;
    for (const Flight& flight : flights_) flight.client->Abort();
    // Requests in flight end at once; the calls that made them come back and touch nothing
    // more than their own results.
    flight_done_.wait_for(lock.native(), kThreadStopWait,
                          [this]() REQUIRES(flight_lock_) { return calls_ == 0; });
  }
  StopPolling();
  if (req_thread_ != nullptr) req_thread_->Stop();
}

bool CPullChannel::IsShut() { return shutting_.load(); }

// ---- one request ----

std::string CPullChannel::CurrentContext() {
  MutexLock lock(context_lock_);
  return ContextLocked();
}

std::unique_ptr<CPullReq> CPullChannel::NewRequest(int32_t kind, std::string text) {
  const bool connect = kind == kPullConnect || kind == kPullLogin;
  std::string context = connect ? GetConnectCID() : std::string();  // asks the owner: no lock
  uint64_t connection = 0;
  {
    MutexLock lock(context_lock_);
    connection = connection_.load();
    if (!connect) context = ContextLocked();
  }
  std::unique_ptr<CPullReq> request = MakeRequest(kind, std::move(text), std::move(context));
  request->connection = connection;
  return request;
}

void CPullChannel::NextConnection() {
  MutexLock lock(context_lock_);
  connection_.fetch_add(1);
  ClearContextLocked();
}

bool CPullChannel::BeginFlight(CHttpClient* client, int32_t kind) {
  MutexLock lock(flight_lock_);
  if (shut_) return false;
  flights_.push_back({client, kind});
  return true;
}

void CPullChannel::EndFlight(CHttpClient* client) {
  MutexLock lock(flight_lock_);
  flights_.erase(std::find_if(flights_.begin(), flights_.end(),
                              [client](const Flight& flight) { return flight.client == client; }));
}

std::string CPullChannel::BuildFrame(const CPullReq& request, std::string_view order_data) const {
  std::string frame;
  if (request.kind == kPullOrder) {
    frame.resize(request.text.size() + order_data.size() + 7);
    EncodeBinaryFrame(request.text, reinterpret_cast<const uint8_t*>(order_data.data()),
                      order_data.size(), reinterpret_cast<uint8_t*>(frame.data()));
  } else if (request.kind != kPullGetData) {
    const std::string text = PullCommandText(request.kind, request.text);
    frame.resize(text.size() + 3);
    EncodeTextFrame(text, reinterpret_cast<uint8_t*>(frame.data()));
  }
  return frame;
}

int32_t CPullChannel::DoRequest(const CPullReq& request, std::string_view order_data) {
  int32_t result = 0;
  // The client is in flight (where Shutdown may abort it from another thread) only while it
  // is open: an abort never meets the handles that Open and Close change, and never comes
  // before Open, which would forget it.
  CHttpClient client;
  const bool open = client.Open() != 0;
  if (!BeginFlight(&client, request.kind)) return 0;
  std::string body;
  if (open && owner_ != nullptr && frames_ != nullptr && BuildPrefix(request, &body)) {
    body += BuildFrame(request, order_data);
    PrepareClient(&client);
    const std::string url = BuildUrl(request);
    if (body.size() <= static_cast<size_t>(INT32_MAX) &&
        client.Request(url.c_str(), "", "", options_.timeout_ms,
                       body.empty() ? nullptr : body.data(),
                       static_cast<int32_t>(body.size())) != 0 &&
        client.GetStatus() == kHttpStatusOk) {
      const auto length = static_cast<size_t>(client.GetLength());
      result = request.kind == kPullGetData ? ProcessPullData(request, client.GetData(), length)
                                            : ProcessReply(request, client.GetData(), length);
    }
  }
  EndFlight(&client);
  client.Reset();
  client.Close();
  ApplyResult(request, result);
  return result;
}

void CPullChannel::ApplyResult(const CPullReq& request, int32_t result) {
  const int32_t kind = request.kind;
  // A request made for an earlier connection (queued before a reconnect, answered after it)
  // says nothing about the connection made since.
  if (kind != kPullLogout && !IsCurrent(request)) return;
  switch (kind) {
    case kPullConnect:
    case kPullLogin:
      connected_ = result != 0 ? 1 : 0;
      return;
    case kPullLogout:
      connected_ = 0;
      logged_in_ = 0;
      NextConnection();
      return;
    default:
      if (result != 0) return;
      connected_ = 0;
      // A request ended by StopPolling or Shutdown is no news for the owner.
      if (IsShut() || (kind == kPullGetData && polls_stopped_.load())) return;
      owner_->OnTransportClose();
      return;
  }
}

// ---- the poll ----

int32_t CPullChannel::OnTimerThreadStart() {
  NameThisThread(kPollThreadName);
  poll_thread_ = std::this_thread::get_id();
  return 0;
}

int32_t CPullChannel::OnTimer() {
  CallScope call(this);
  if (!call.ok() || connected_.load() == 0 || owner_ == nullptr) return 0;
  const int64_t now = ServerTimeOf(clock_->Now());
  if (now - last_poll_.load() < 1) return 0;  // at most one poll per clock second
  // While the worker's frames have no room the server keeps what it has for a later poll.
  if (frames_ != nullptr && !frames_->HasRoom()) return 0;
  std::unique_ptr<CPullReq> request = NewRequest(kPullGetData, owner_->GetAccessKey());
  if (DoRequest(*request) != 0) last_poll_ = now;
  return 0;
}

// ---- the stream ----

bool CPullChannel::FeedStream(const uint8_t* data, size_t length) {
  CPullStream::FeedResult fed;
  {
    MutexLock lock(stream_lock_);
    fed = stream_.Feed(data, length, *frames_);
  }
  if (fed.impossible_binary) {
    LogError(
        "%s Frame Error: a binary frame of L=%u cannot fit the %zu-byte stream buffer, "
        "connection ended (%s)",
        Name(), fed.impossible_length, CPullStream::kSize, host_.c_str());
    return false;
  }
  if (fed.dropped > 0) {
    LogError("%s stream full: %zu bytes of a poll reply dropped (%s)", Name(), fed.dropped,
             host_.c_str());
  }
  return true;
}

size_t CPullChannel::StreamFill() {
  MutexLock lock(stream_lock_);
  return stream_.fill();
}

void CPullChannel::ResetStream() {
  MutexLock lock(stream_lock_);
  stream_.Reset();
}

// ---- the request thread ----

int32_t CPullChannel::GetReqQueue(CReqQueue** queue) {
  *queue = queue_.get();
  return 0;
}

int32_t CPullChannel::OnReqThreadStart() {
  NameThisThread(kCommandThreadName);
  logged_in_ = 0;
  MutexLock lock(flight_lock_);
  req_thread_started_ = true;
  flight_done_.notify_all();
  return 0;
}

int32_t CPullChannel::ProcessReq(CReqBase* request) {
  CallScope call(this);
  if (!call.ok()) return 0;
  if (auto* pull = dynamic_cast<CPullReq*>(request)) DoRequest(*pull);
  return 0;
}

int32_t CPullChannel::OnReqThreadEnd() {
  logged_in_ = 0;
  return 0;
}

}  // namespace msgproxy
