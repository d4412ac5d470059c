// Feeds arbitrary bytes to the reading of the HTTP socket's connect response, in the pieces that
// receives would bring them (the first byte picks the piece sizes), into the socket's 64 KiB
// buffer. It must never crash or read outside the buffer; what it reads must not depend on how
// the bytes were cut; once it has refused it ends; once it has read the head and the first line
// it leaves the buffer to the frame scan, whose scan then keeps the buffer within its bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transport/socket/connect_response.h"
#include "transport/frame.h"

namespace {

using msgproxy::ConnectResponseReader;

class CountingSink final : public msgproxy::IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t*, size_t length) override {
    if (kind != msgproxy::kKindText && kind != msgproxy::kKindBinary) abort();
    if (kind == msgproxy::kKindText && length > msgproxy::kMaxTextFrame) abort();
    return 0;
  }
};

struct Outcome {
  ConnectResponseReader::Step step = ConnectResponseReader::Step::kNeedMore;
  int32_t status = 0;
  std::string cid = "before";
  std::string rest;  // the buffer when the head and the first line were read
};

Outcome Read(const uint8_t* data, size_t size, size_t piece) {
  std::vector<uint8_t> buffer(msgproxy::kReceiveBufferSize);
  size_t fill = 0;
  ConnectResponseReader reader;
  Outcome outcome;
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min({piece, size - at, buffer.size() - fill});
    if (n == 0) break;  // the buffer is full: the socket would end the connection
    std::memcpy(buffer.data() + fill, data + at, n);
    fill += n;
    at += n;
    const size_t before = fill;
    outcome.step = reader.Consume(buffer.data(), &fill, &outcome.cid);
    if (fill > before) abort();
    outcome.status = reader.status();
    if (outcome.step == ConnectResponseReader::Step::kRefused) {
      if (fill != 0 || outcome.status == msgproxy::kConnectOk) abort();
      return outcome;
    }
    if (outcome.step == ConnectResponseReader::Step::kFrames) {
      if (!reader.head_parsed() || !reader.first_line_read()) abort();
      outcome.rest.assign(reinterpret_cast<const char*>(buffer.data()), fill);
      // From here on the bytes are the frame scan's; the reader leaves them alone.
      const size_t kept = fill;
      if (reader.Consume(buffer.data(), &fill, &outcome.cid) !=
              ConnectResponseReader::Step::kFrames ||
          fill != kept) {
        abort();
      }
      CountingSink sink;
      const msgproxy::ScanResult scan =
          msgproxy::ScanFrames(buffer.data(), fill, msgproxy::ScanPolicy::kHttpSocket, sink);
      if (scan.fill > fill) abort();
      outcome.rest.append(reinterpret_cast<const char*>(data + at), size - at);
      return outcome;
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 16;
  ++data;
  --size;
  if (size > msgproxy::kReceiveBufferSize) size = msgproxy::kReceiveBufferSize;
  const Outcome whole = Read(data, size, size == 0 ? 1 : size);
  const Outcome cut = Read(data, size, piece);
  if (whole.step != cut.step || whole.status != cut.status || whole.cid != cut.cid ||
      whole.rest != cut.rest) {
    abort();
  }
  return 0;
}
