// How the pull channels take frames out of their reply bodies. Pure: no I/O, no lock, no log.
//
// Poll replies feed one stream buffer, which carries a frame cut between two replies from one
// poll to the next. Command replies are scanned on their own: only their binary frames (order
// answers) are handed on.
#ifndef MSGPROXY_TRANSPORT_HTTP_PULL_STREAM_H_
#define MSGPROXY_TRANSPORT_HTTP_PULL_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "transport/frame.h"

namespace msgproxy {

// The stream buffer of a pull channel: 65536 bytes with a fill count. Used by one thread at a
// time (the channel's stream lock).
class CPullStream {
 public:
  static constexpr size_t kSize = kReceiveBufferSize;
  static constexpr size_t kChunk = kMaxReceiveChunk;

  struct FeedResult {
    size_t frames = 0;   // frames handed to the sink
    size_t dropped = 0;  // bytes of the data that found no room (the buffer was full)
    // A binary frame too long for the buffer was met (ScanResult::impossible_binary): the
    // buffer was emptied and the rest of the data dropped; the channel ends its connection.
    bool impossible_binary = false;
    uint32_t impossible_length = 0;
  };

  CPullStream();
  CPullStream(const CPullStream&) = delete;
  CPullStream& operator=(const CPullStream&) = delete;

  // Appends `data` in chunks, each the smallest of the free space, kChunk and what is left,
  // and scans the buffer after each chunk: every complete frame goes to `sink` (text frames
  // as kind 1, binary frames as kind 2), in stream order, and the buffer keeps what follows the
  // last frame handled. A scan that handles nothing empties a buffer of 1024 bytes or more
  // unless a binary frame start was seen (it then waits for the rest); a text frame longer
  // than 1024 bytes is dropped with everything before it. When a chunk finds no room (a binary
  // frame longer than the buffer fills it), the rest of `data` is dropped and counted.
  FeedResult Feed(const uint8_t* data, size_t length, IFrameSink& sink);
  // Empties the buffer.
  void Reset() { fill_ = 0; }
  size_t fill() const { return fill_; }
  const uint8_t* data() const { return buffer_.get(); }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t fill_ = 0;
};

// Decides whether the head of a command reply is accepted: called with the text from the start
// of the reply up to a CR (its LF follows).
using ReplyLineTest = std::function<bool(std::string_view head)>;

// Scans a command reply from `from` on. At each CR LF pair met, `test` (when given) is called
// with the text from the start of the reply up to the CR; a refusal ends the scan with 0.
// 0x02 opens a text frame and its checksum byte is skipped unseen; 0x03 is passed over; a
// complete binary frame is handed to `sink` as kind 2 when its last byte is 0x03 (skipped
// otherwise) and the scan goes on after it; an incomplete one ends the scan. Text frames are
// not handed on. Returns 1 when the end is reached or the scan stopped at a binary frame.
int32_t ScanCommandReply(const uint8_t* data, size_t length, size_t from, const ReplyLineTest& test,
                         IFrameSink& sink);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_PULL_STREAM_H_
