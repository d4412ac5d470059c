#include "transport/socket/http_socket.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "log/pax_log.h"
#include "runtime/cpu_count.h"
#include "runtime/thread_name.h"
#include "transport/http/connect_cid.h"
#include "transport/http/http_client.h"
#include "transport/socket/socket_url.h"

namespace msgproxy {

namespace {

constexpr const char* kConnectPage = "/hpsvrmsg/conn.aspx?CID=";
constexpr const char* kCommandPage = "/hpsvrmsg/cmd.aspx?CID=";
// As the push socket: the I/O thread looks for the next bytes before it sleeps, wherever the
// process has a second processor.
constexpr std::chrono::microseconds kReceiveSpinWait{250};
constexpr int kReceiveSpinMinCpus = 2;

class DiscardFrames final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t, const uint8_t*, size_t) override { return 0; }
};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

CHttpSocket::CHttpSocket() : receive_buffer_(new uint8_t[kReceiveBufferSize]()) {
  if (UsableCpuCount() >= kReceiveSpinMinCpus) SetReceiveSpinWait(kReceiveSpinWait);
}

CHttpSocket::~CHttpSocket() {
  stopping_ = true;
  DrainCommands();
  if (client_) client_->Abort();  // a post in progress ends at once
  thread_.reset();                // stops the command thread
  queue_.reset();                 // deletes the commands still waiting
  if (client_) client_->Close();
  client_.reset();
  Close();
}

void CHttpSocket::Shutdown() {
  stopping_ = true;
  DrainCommands();
  logged_in_ = 0;
  key_login_ = 0;
  Close();
}

void CHttpSocket::DrainCommands() {
  if (!queue_ || !thread_ || !logged_in_.load()) return;
  const auto deadline = std::chrono::steady_clock::now() + kCommandDrainWait;
  while (unposted_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int32_t CHttpSocket::Init(ITransportOwner* owner, IFrameSink* frames, const std::string& access_key,
                          const std::string& address, const SystemProxySettings& proxy) {
  owner_ = owner;
  frames_ = frames;
  if (!ConnectCidOf(access_key, &connect_cid_)) {
    LogError("Http Socket Init Fail: the access key does not have four fields");
    return 0;
  }
  const std::string url = "http://" + address + kConnectPage + QueryValueText(connect_cid_);
  SocketUrl target;
  std::string proxy_text = ProxyFor(proxy, HostOfAddress(address));
  if (!proxy_text.empty()) {
    proxy_text = Lower(proxy_text);
    if (!StartsWith(proxy_text, "https://") && !StartsWith(proxy_text, "http://")) {
      proxy_text = "https://" + proxy_text;
    }
    // A user name and password in the proxy text are not ours to send (and never logged): the
    // socket connects to the host after them.
    const size_t scheme_end = proxy_text.find("//") + 2;
    const size_t host_end = proxy_text.find('/', scheme_end);
    const size_t at = proxy_text.rfind('@', host_end);
    if (at != std::string::npos && at >= scheme_end)
      proxy_text.erase(scheme_end, at + 1 - scheme_end);
    if (!SplitSocketUrl(proxy_text, &target)) {
      LogError("Http Socket Init Fail: the proxy setting cannot be read");
      return 0;
    }
    request_target_ = url;
  } else {
    if (!SplitSocketUrl(url, &target)) {
      LogError("Http Socket Init Fail: address %s cannot be read", address.c_str());
      return 0;
    }
    request_target_ = target.path;
  }
  // The address as given, its port included: the Host header and the host of every command.
  host_header_ = address;
  if (!CSocketThdObj::Init(target.host, target.port)) {
    LogError("Http Socket Init Fail: no memory for the outgoing buffer");
    return 0;
  }
  client_ = std::make_unique<CHttpClient>();
  queue_ = std::make_unique<CReqQueue>();
  thread_ = std::make_unique<CReqThread>(static_cast<IReqThreadRunnable*>(this));
  if (!client_->Open() || !thread_->Start()) {
    LogError("Http Socket Init Fail: the command thread cannot start");
    thread_.reset();
    queue_.reset();
    client_->Close();
    client_.reset();
    return 0;
  }
  return 1;
}

int32_t CHttpSocket::Connect() {
  MutexLock lock(connection_lock_);
  // Once the old I/O thread has ended its state is ours; nothing of the last response may run
  // into the next one, and its waiting commands are not for the next connection.
  Close();
  fill_ = 0;
  reader_.Reset();
  logged_in_ = 0;
  key_login_ = 0;
  connect_sent_ = false;
  close_reported_ = false;
  connection_ += 1;
  return CSocketThdObj::Connect();
}

void CHttpSocket::Close() {
  close_reported_ = true;  // the owner's own end of the connection is not reported to it
  CSocketThdObj::Close();
}

std::string CHttpSocket::command_cid() {
  MutexLock lock(cid_lock_);
  return command_cid_;
}

int32_t CHttpSocket::QueuedCommands() const { return queue_ ? queue_->GetCount() : 0; }

// ---- the connect request ----

int32_t CHttpSocket::SendLogin(const std::string& text) {
  return SendConnectRequest("C1{%s}", text, false);
}

int32_t CHttpSocket::SendLoginNew(const std::string& text) {
  // After this connection's connect request, a key login (another trade key) is a command: a
  // second connect request on the connection would cut into the stream the frames come on.
  if (connect_sent_.load()) return QueueCommand("CL{%s}", text);
  return SendConnectRequest("CL{%s}", text, true);
}

int32_t CHttpSocket::SendConnectRequest(const char* format, const std::string& text,
                                        bool key_login) {
  const std::string command = CommandText(format, text);
  if (command.size() > kMaxFrameText) return 0;
  {
    // Commands queued before the login are not the new login's: none of them may use its
    // key-login pass. The pass comes with the count, in one step for the command thread
    // (ProcessReq), so only a command queued after this request can take it.
    MutexLock lock(connection_lock_);
    connection_ += 1;
    connect_sent_ = true;
    if (key_login) key_login_ = 1;
  }
  uint8_t frame[kMaxTextFrame];
  const size_t length = EncodeTextFrame(command, frame);
  std::string request = "POST " + request_target_ + " HTTP/1.0\r\n";
  request += "Host: " + host_header_ + "\r\n";
  request += "Content-Length: " + std::to_string(length) + "\r\n";
  request += "Connection: keep-alive\r\n";
  request += "Proxy-Connection: keep-alive\r\n";
  request += "Pragma: no-cache\r\n";
  request += "\r\n";
  request.append(reinterpret_cast<const char*>(frame), length);
  if (Send(reinterpret_cast<const uint8_t*>(request.data()), request.size())) return 1;
  Close();
  return 0;
}

// ---- queued commands ----

int32_t CHttpSocket::SendAlive(const std::string& text) {
  const std::string command = CommandText("C2{%s}", text);
  if (command.size() > kMaxFrameText) return 0;
  if (QueuedCommands() > 0) return 1;  // the command waiting tells the server as much
  return QueueCommand("C2{%s}", text);
}

int32_t CHttpSocket::SendLogout(const std::string& text) { return QueueCommand("C3{%s}", text); }

int32_t CHttpSocket::SendRef(const std::string& text) { return QueueCommand("C4{%s}", text); }

int32_t CHttpSocket::SendTag(const std::string& text) { return QueueCommand("C5{%s}", text); }

int32_t CHttpSocket::SendRef2(const std::string& text) { return QueueCommand("C7{%s}", text); }

int32_t CHttpSocket::SendChallengeReply(const std::string& text) {
  return QueueCommand("CR{%s}", text);
}

int32_t CHttpSocket::QueueCommand(const char* format, const std::string& text) {
  const std::string command = CommandText(format, text);
  if (command.size() > kMaxFrameText) return 0;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[command.size() + 3]);
  if (!frame) return 0;
  const size_t length = EncodeTextFrame(command, frame.get());
  return QueueFrame(std::move(frame), length);
}

int32_t CHttpSocket::SendOrder(const std::string& header_line, const uint8_t* data, size_t length) {
  if (!IsOrderFrameValid(header_line.size(), data, length)) return 0;
  const size_t total = header_line.size() + length + 7;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[total]);
  if (!frame) return 0;
  EncodeBinaryFrame(header_line, data, length, frame.get());
  return QueueFrame(std::move(frame), total);
}

int32_t CHttpSocket::QueueFrame(std::unique_ptr<uint8_t[]> frame, size_t length) {
  if (!queue_) return 0;
  auto request = std::make_unique<CHttpSocketReq>(std::move(frame), length, connection_.load());
  unposted_ += 1;
  return queue_->AddReq(std::move(request));
}

// ---- the command thread ----

int32_t CHttpSocket::GetReqQueue(CReqQueue** queue) {
  *queue = queue_.get();
  return 0;
}

int32_t CHttpSocket::OnReqThreadStart() {
  NameThisThread(kHttpCommandThreadName);
  return 0;
}

int32_t CHttpSocket::ProcessReq(CReqBase* request) {
  struct Done {
    std::atomic<int32_t>& unposted;
    ~Done() { unposted -= 1; }
  } done{unposted_};
  auto* command = static_cast<CHttpSocketReq*>(request);
  {
    // Judged in one step against a connect request being sent: a command of before the
    // request never takes the pass that comes with it.
    MutexLock lock(connection_lock_);
    if (command->connection() != connection_.load()) return 0;  // of an earlier connection
    if (!logged_in_.load() && !key_login_.load()) return 0;     // before the login: dropped
    key_login_ = 0;
  }
  if (command->length() > static_cast<size_t>(INT32_MAX)) return 0;
  const std::string url = "http://" + host_header_ + kCommandPage + QueryValueText(command_cid());
  uint8_t* answer = nullptr;
  int32_t answer_length = 0;
  const int32_t posted =
      HttpFetch(client_.get(), url.c_str(), &answer, &answer_length, kCommandPostTimeoutMs,
                command->data(), static_cast<int32_t>(command->length()));
  delete[] answer;  // the answer carries nothing for us
  if (!posted && !stopping_.load()) {
    // A command the server never took (a subscription, an order) would be lost without a
    // sign while the stream looks healthy: the connection starts over, and its login
    // subscribes everything again.
    LogError("Http Socket Command Post Fail %s", host_header_.c_str());
    EndAfterFailedPost(command->connection());
  }
  return 0;
}

void CHttpSocket::EndAfterFailedPost(uint32_t connection) {
  {
    MutexLock lock(connection_lock_);
    if (connection != connection_.load()) return;  // a newer connection is not ours to end
    logged_in_ = 0;
    CSocketThdObj::Close();
  }
  ReportClose();
}

// ---- the I/O thread ----

void CHttpSocket::OnReceive(int32_t /*error*/, int32_t* close_flag) {
  *close_flag = 0;
  static DiscardFrames discard;
  IFrameSink& sink = frames_ != nullptr ? *frames_ : discard;
  uint8_t* buffer = receive_buffer_.get();
  while (!StopRequested()) {
    const size_t room = kReceiveBufferSize - fill_;
    const int32_t want = static_cast<int32_t>(std::min(room, kMaxReceiveChunk));
    const int32_t got = ReceiveRaw(buffer + fill_, want, 0);
    if (got == 0) {  // the server ended the stream, or a head or line too long for the buffer
      EndConnection(close_flag);
      return;
    }
    if (got < 0) return;  // drained (would block) or failed; a CLOSE follows a failure
    fill_ += static_cast<size_t>(got);
    std::string cid;
    bool cid_read = false;
    if (!reader_.first_line_read()) {
      const ConnectResponseReader::Step step = reader_.Consume(buffer, &fill_, &cid);
      if (step == ConnectResponseReader::Step::kRefused) {
        LogError("Http Socket Connect Refused, Status=%d %s:%d", reader_.status(), host().c_str(),
                 port());
        logged_in_ = 0;
        MarkDisconnected();
        *close_flag = 1;
        return;
      }
      cid_read = reader_.first_line_read() && !cid.empty();
      if (step == ConnectResponseReader::Step::kNeedMore) {
        if (got < want) return;
        continue;
      }
    }
    if (cid_read) {
      MutexLock lock(cid_lock_);
      command_cid_ = std::move(cid);
    }
    const ScanResult scan = ScanFrames(buffer, fill_, ScanPolicy::kHttpSocket, sink);
    if (AbandonedDuringScan()) return;
    fill_ = scan.fill;
    if (FrameCannotFit(scan, "Http Socket")) {
      EndConnection(close_flag);
      return;
    }
    if (!sink.HasRoom()) return;  // the rest waits in the socket until the frames drain
    // A short receive drained the socket: the wait tells when more comes.
    if (got < want) return;
  }
}

void CHttpSocket::OnSend(int32_t error, int32_t* close_flag) {
  CSocketThdObj::OnSend(error, close_flag);
  if (*close_flag != 0) EndConnection(close_flag);
}

void CHttpSocket::OnClose(int32_t /*error*/, int32_t* close_flag) { EndConnection(close_flag); }

void CHttpSocket::EndConnection(int32_t* close_flag) {
  logged_in_ = 0;
  *close_flag = 1;
  MarkDisconnected();
  ReportClose();
}

void CHttpSocket::ReportClose() {
  if (close_reported_.exchange(true) || stopping_.load()) return;
  if (owner_ != nullptr) owner_->OnTransportClose();
}

}  // namespace msgproxy
