/*
 * Takes frames out of reply bodies in two ways. Feed gathers poll data in a fixed buffer that
 * lives across calls, so a frame may be split between replies; ScanCommandReply walks one complete
 * body in place and keeps nothing.
 */
#include "transport/http/pull_stream.h"

#include <algorithm>
#include <cstring>

namespace msgproxy {

namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

CPullStream::CPullStream() : buffer_(std::make_unique<uint8_t[]>(kSize)) {}

CPullStream::FeedResult CPullStream::Feed(const uint8_t* data, size_t length, IFrameSink& sink) {
  FeedResult result;
  size_t taken = 0;
  while (taken < length) {
    // Bounded by the free space, so the copy below cannot overrun the buffer.
    const size_t chunk = std::min({kSize - fill_, kChunk, length - taken});
    if (chunk == 0) {
      result.dropped = length - taken;  // full, and nothing in it can be handled
      break;
    }
    std::memcpy(buffer_.get() + fill_, data + taken, chunk);
    fill_ += chunk;
    taken += chunk;
    const ScanResult scan = ScanFrames(buffer_.get(), fill_, ScanPolicy::kPullChannel, sink);
    fill_ = scan.fill;
    result.frames += scan.frames;
    if (scan.impossible_binary) {
      result.impossible_binary = true;
      result.impossible_length = scan.impossible_length;
      // Counts only the input not yet copied, not the buffered bytes discarded with it.
      result.dropped = length - taken;
      fill_ = 0;
      break;
    }
  }
  return result;
}

int32_t ScanCommandReply(const uint8_t* data, size_t length, size_t from, const ReplyLineTest& test,
                         IFrameSink& sink) {
  size_t pos = from;
  while (pos < length) {
    const uint8_t byte = data[pos];
    if (byte == '\r' && pos + 1 < length && data[pos + 1] == '\n') {
      // The test sees the body from its first byte, not from `from`. A refusal here does not take
      // back frames already posted.
      if (test && !test(std::string_view(reinterpret_cast<const char*>(data), pos))) return 0;
      pos += 2;
    } else if (byte == kFrameText) {
      pos += 2;  // the checksum byte is never taken for a marker
    } else if (byte == kFrameBinary) {
      const size_t left = length - pos;
      // Marker, four length bytes and end byte make 6. A frame cut short ends the scan, yet the
      // reply counts as accepted.
      if (left < 6) break;
      const uint64_t total = uint64_t{ReadLe32(data + pos + 1)} + 6;  // wide: L cannot wrap
      if (left < total) break;
      const size_t end = pos + static_cast<size_t>(total);
      // For L = 10 the total is 16: data from pos + 5, end byte at pos + 15. With another end byte
      // the whole span is skipped unposted.
      if (data[end - 1] == kFrameEnd) {
        sink.PostFrame(kKindBinary, data + pos + 5, static_cast<size_t>(total) - 6);
      }
      pos = end;
    } else {
      ++pos;  // 0x03 and every other byte
    }
  }
  return 1;
}

}  // namespace msgproxy
