// The replies of the HTTP pull as the channel reads them: the result line parsers on the text
// up to the first CR LF, the scan of a command reply (with the line test at each CR LF), and
// the stream buffer fed the rest of the reply in pieces, as polls feed it. Checks that every
// frame handed on lies inside the bytes it was read from, in its envelope, and that the stream
// never holds more than its buffer. Never crashes, leaks or hangs.
//
// Input: byte 0 = how many pieces the rest is fed in (1-16), then the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/http/pull_result.h"
#include "transport/http/pull_stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class CheckingSink : public msgproxy::IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override {
    Check(data >= lo && data + length <= hi);
    Check(kind == msgproxy::kKindText || kind == msgproxy::kKindBinary);
    Check(data[length] == msgproxy::kFrameEnd);
    if (kind == msgproxy::kKindText) Check(length >= 1 && length <= msgproxy::kMaxTextFrame - 2);
    sum += msgproxy::FrameChecksum(data, length);
    return 1;
  }
  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  uint8_t sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t pieces = 1 + data[0] % 16;
  const uint8_t* reply = data + 1;
  const size_t length = size - 1;

  const size_t line_end = msgproxy::FindCrLf(reply, length, 1);
  const std::string_view line(reinterpret_cast<const char*>(reply), line_end);
  msgproxy::CheckResult(line);
  std::string sid;
  std::string cid;
  if (msgproxy::ParseConnectResult(line, &sid, &cid) == 1) Check(msgproxy::IsUrlValue(cid));

  CheckingSink sink;
  sink.lo = reply;
  sink.hi = reply + length;
  msgproxy::ScanCommandReply(
      reply, length, 0, [](std::string_view head) { return msgproxy::CheckResult(head) == 1; },
      sink);

  msgproxy::CPullStream stream;
  const size_t rest = line_end < length ? line_end + 2 : length;
  size_t done = rest;
  for (size_t i = 0; i < pieces && done < length; ++i) {
    const size_t n =
        i + 1 == pieces ? length - done : std::max<size_t>(1, (length - rest) / pieces);
    const size_t take = std::min(n, length - done);
    sink.lo = stream.data();
    sink.hi = stream.data() + msgproxy::CPullStream::kSize;
    msgproxy::CPullStream::FeedResult fed = stream.Feed(reply + done, take, sink);
    Check(fed.dropped <= take);
    Check(stream.fill() <= msgproxy::CPullStream::kSize);
    done += take;
  }
  return 0;
}
