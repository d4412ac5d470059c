#include "transport/socket/push_socket.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/text_codecs.h"
#include "log/pax_log.h"
#include "log/order_log_text.h"
#include "runtime/cpu_count.h"
#include "transport/socket/socket_error.h"

namespace msgproxy {

namespace {

constexpr size_t kOrderArea = 4096;  // frames up to this size are built on the stack
// While pushed frames come in close succession the I/O thread looks for the next ones this long
// before it sleeps (the look shrinks to none on a quiet connection). It looks wherever the
// process has a second processor: the module's looks share one budget (half the processors),
// and the I/O thread handles short runs itself, so while frames come one or a few at a time it
// is the one looking and the frame thread sleeps; under contention no thread looks. On one
// processor a look would only hold off the sender it waits for.
constexpr std::chrono::microseconds kReceiveSpinWait{250};
constexpr int kReceiveSpinMinCpus = 2;

// Drops frames when the owner gave no sink.
class DiscardFrames final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t, const uint8_t*, size_t) override { return 0; }
};

}  // namespace

CPushSocket::CPushSocket() : receive_buffer_(new uint8_t[kReceiveBufferSize]()) {
  if (UsableCpuCount() >= kReceiveSpinMinCpus) SetReceiveSpinWait(kReceiveSpinWait);
}

CPushSocket::~CPushSocket() { Close(); }

int32_t CPushSocket::Init(ITransportOwner* owner, IFrameSink* frames, const std::string& host,
                          int32_t port) {
  owner_ = owner;
  frames_ = frames;
  return CSocketThdObj::Init(host, port);
}

int32_t CPushSocket::Connect() {
  // Once the old I/O thread has ended the buffer is ours: bytes of an unfinished frame of the
  // last connection must not run into the first frame of the next one.
  Close();
  fill_ = 0;
  return CSocketThdObj::Connect();
}

int32_t CPushSocket::SendLogin(const std::string& text) {
  return SendCommand("C1{%s}", text, false);
}

int32_t CPushSocket::SendAlive(const std::string& text) {
  return SendCommand("C2{%s}", text, false);
}

int32_t CPushSocket::SendLogout(const std::string& text) {
  return SendCommand("C3{%s}", text, false);
}

int32_t CPushSocket::SendRef(const std::string& text) { return SendCommand("C4{%s}", text, true); }

int32_t CPushSocket::SendTag(const std::string& text) { return SendCommand("C5{%s}", text, false); }

int32_t CPushSocket::SendRef2(const std::string& text) { return SendCommand("C7{%s}", text, true); }

int32_t CPushSocket::SendLoginNew(const std::string& text) {
  return SendCommand("CL{%s}", text, false);
}

int32_t CPushSocket::SendChallengeReply(const std::string& text) {
  return SendCommand("CR{%s}", text, false);
}

int32_t CPushSocket::SendCommand(const char* format, const std::string& text, bool log_failure) {
  const std::string command = CommandText(format, text);
  if (command.size() > kMaxFrameText) return 0;
  uint8_t frame[kMaxTextFrame];
  const size_t length = EncodeTextFrame(command, frame);
  if (Send(frame, length)) return 1;
  const int32_t error = LastSocketError();  // before Close makes calls of its own
  if (log_failure) LogError("PushSocket Ref Error: Last error=%d ID=%s", error, text.c_str());
  Close();
  return 0;
}

int32_t CPushSocket::SendOrder(const std::string& header_line, const uint8_t* data, size_t length) {
  if (!IsOrderFrameValid(header_line.size(), data, length)) return 0;
  const size_t total = header_line.size() + length + 7;
  uint8_t area[kOrderArea];
  std::unique_ptr<uint8_t[]> block;
  uint8_t* frame = area;
  if (total > kOrderArea) {
    block.reset(new (std::nothrow) uint8_t[total]);
    if (!block) return 0;
    frame = block.get();
  }
  EncodeBinaryFrame(header_line, data, length, frame);
  if (LogInfoEnabled()) {
    LogInfo("PushSocket SendOrder %s", OrderLogText(header_line, length).c_str());
  }
  if (Send(frame, total)) return 1;
  Close();
  return 0;
}

void CPushSocket::OnReceive(int32_t /*error*/, int32_t* close_flag) {
  *close_flag = 0;
  static DiscardFrames discard;
  IFrameSink& sink = frames_ != nullptr ? *frames_ : discard;
  uint8_t* buffer = receive_buffer_.get();
  while (!StopRequested()) {
    const int32_t room = static_cast<int32_t>(kReceiveBufferSize) - fill_;
    const int32_t want = std::min(room, static_cast<int32_t>(kMaxReceiveChunk));
    const int32_t got = ReceiveRaw(buffer + fill_, want, 0);
    if (got == 0) {  // the server ended the stream, or a frame too large for the buffer
      EndConnection(close_flag);
      return;
    }
    if (got < 0) return;  // drained (would block) or failed; a CLOSE follows a failure
    fill_ += got;
    const ScanResult scan =
        ScanFrames(buffer, static_cast<size_t>(fill_), ScanPolicy::kPushSocket, sink);
    if (AbandonedDuringScan()) return;
    fill_ = static_cast<int32_t>(scan.fill);
    if (FrameCannotFit(scan, "PushSocket")) {
      EndConnection(close_flag);
      return;
    }
    if (!sink.HasRoom()) return;  // the rest waits in the socket until the frames drain
    // A short receive drained the socket: rather than a receive that would block, the wait
    // tells when more comes (it reports bytes, and the end of the stream, as long as they last).
    if (got < want) return;
  }
}

void CPushSocket::OnSend(int32_t error, int32_t* close_flag) {
  CSocketThdObj::OnSend(error, close_flag);
  if (*close_flag != 0) EndConnection(close_flag);
}

void CPushSocket::OnClose(int32_t /*error*/, int32_t* close_flag) { EndConnection(close_flag); }

void CPushSocket::EndConnection(int32_t* close_flag) {
  logged_in_ = 0;
  *close_flag = 1;
  MarkDisconnected();
  if (owner_ != nullptr) owner_->OnTransportClose();
}

}  // namespace msgproxy
