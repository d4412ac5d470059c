// The two byte envelopes of every message on the wire, and the scanner that cuts a received
// byte stream into them.
//
//   text frame:   0x02, checksum, text (n bytes), 0x03                  at most 1024 bytes
//   binary frame: 0x04, L (uint32 LE, = 1 + t + b), checksum, header (t), raw (b), 0x03
//
// A checksum is the 8-bit wrap-around sum of the bytes it covers (the text, or header + raw).
// The scanner is a pure function over a buffer: it never does I/O and hands each complete
// frame to an IFrameSink.
#ifndef MSGPROXY_TRANSPORT_FRAME_H_
#define MSGPROXY_TRANSPORT_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace msgproxy {

inline constexpr uint8_t kFrameText = 0x02;
inline constexpr uint8_t kFrameEnd = 0x03;
inline constexpr uint8_t kFrameBinary = 0x04;
inline constexpr size_t kMaxTextFrame = 1024;  // whole envelope
inline constexpr size_t kMaxFrameText = kMaxTextFrame - 3;
inline constexpr size_t kReceiveBufferSize = 65536;
inline constexpr size_t kMaxReceiveChunk = 32768;

// Frame kinds handed to a sink.
inline constexpr int32_t kKindText = 1;    // bytes: checksum + text (n + 1)
inline constexpr int32_t kKindBinary = 2;  // bytes: checksum + header + raw (L)

// One frame found by a scan: its kind and its bytes inside the scanned buffer.
struct FrameRef {
  int32_t kind;
  const uint8_t* data;
  size_t length;
};

// Where scanned frames go (the worker's received-frame queue). Called on transport threads;
// `data` is valid only for the call.
class IFrameSink {
 public:
  virtual ~IFrameSink() = default;
  virtual int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) = 0;
  // A run of `count` frames of one scan, in stream order, each as PostFrame would take it: all
  // lie in the one scanned buffer, each after the one before it, and the bytes from the first
  // frame's start to the last one's end are readable (a sink may copy them in one pass). The
  // bytes are valid only for the call. The default posts them one by one; a sink may queue
  // them together (one lock and one wake-up for the run).
  virtual void PostFrames(const FrameRef* frames, size_t count) {
    for (size_t i = 0; i < count; ++i) PostFrame(frames[i].kind, frames[i].data, frames[i].length);
  }
  // False while the sink holds as many frames as it will take: the transport then stops
  // reading its stream (the server meets the stream's flow control) and asks again a little
  // later, before it reads more. Any thread. A sink without a bound always has room.
  virtual bool HasRoom() { return true; }
};

uint8_t FrameChecksum(const uint8_t* data, size_t length);

// Writes the text frame of `text` to `out` (room for text.size() + 3) and returns its length.
// The caller checks the 1024-byte limit (senders refuse longer texts).
size_t EncodeTextFrame(std::string_view text, uint8_t* out);
// Writes the binary frame of `header` and `raw` to `out` (room for t + b + 7); returns t + b + 7.
size_t EncodeBinaryFrame(std::string_view header, const uint8_t* raw, size_t raw_length,
                         uint8_t* out);
// Whether an order frame of a `header_length`-byte header and `length` bytes of `data` can be
// built: data is given when its length is not 0, and L = 1 + header + data fits 32 bits.
bool IsOrderFrameValid(size_t header_length, const uint8_t* data, size_t length);
// A command text: `format` ("C4{%s}") with its one "%s" replaced by `text` (any bytes).
std::string CommandText(const char* format, std::string_view text);
// Convenience forms that return the frame.
std::vector<uint8_t> TextFrame(std::string_view text);
std::vector<uint8_t> BinaryFrame(std::string_view header, std::string_view raw);

// How a scan that handled no frame treats the bytes it leaves.
enum class ScanPolicy {
  // Push socket and pull channels: emptied once it holds 1024 bytes or more, unless a binary
  // frame start was seen (then kept until it completes or the buffer fills).
  kPushSocket,
  kPullChannel,
  // HTTP socket: emptied at 1024 bytes or more, or 4096 bytes or more after a binary start.
  kHttpSocket,
};

struct ScanResult {
  size_t fill = 0;           // bytes left at the front of the buffer
  size_t frames = 0;         // frames handed to the sink
  bool binary_seen = false;  // a binary frame start was seen in the last pass
  // The scan met an incomplete binary frame whose length (L + 6 bytes) exceeds
  // kReceiveBufferSize: it can never complete in a receive buffer, and every byte behind it
  // would wait for ever. The scan stops there (the frames before it are handed over); a
  // transport that reads into a receive buffer ends its connection, and the records missed
  // are pulled after the reconnect.
  bool impossible_binary = false;
  uint32_t impossible_length = 0;  // its L
};

// Scans `buffer[0, fill)`, hands every complete frame to `sink` in stream order (in runs, through
// PostFrames, before the buffer is compacted), and compacts
// the buffer in place: everything up to the end of the last frame handled (skipped bytes
// included) is removed; when nothing was handled the policy decides whether the buffer is
// emptied. Bytes of an incomplete frame stay at the front. A text frame longer than 1024 bytes
// is dropped with everything before it and the scan starts again.
ScanResult ScanFrames(uint8_t* buffer, size_t fill, ScanPolicy policy, IFrameSink& sink);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_FRAME_H_
