#include "transport/frame.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace msgproxy {

namespace {

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void WriteLe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

bool EmptiesWhenIdle(ScanPolicy policy, size_t fill, bool binary_seen) {
  switch (policy) {
    case ScanPolicy::kPushSocket:
    case ScanPolicy::kPullChannel:
      return !binary_seen && fill >= 1024;
    case ScanPolicy::kHttpSocket:
      return fill >= (binary_seen ? 4096u : 1024u);
  }
  return false;
}

// Frames found but not yet handed to the sink; handed over in stream order before any byte of
// the buffer moves.
class PendingFrames {
 public:
  explicit PendingFrames(IFrameSink& sink) : sink_(sink) {}
  ~PendingFrames() { Flush(); }
  void Add(int32_t kind, const uint8_t* data, size_t length) {
    if (count_ == kCapacity) Flush();
    frames_[count_++] = FrameRef{kind, data, length};
  }
  void Flush() {
    if (count_ == 0) return;
    sink_.PostFrames(frames_, count_);
    count_ = 0;
  }

 private:
  static constexpr size_t kCapacity = 512;  // a 32 KiB receive holds at most ~8000 frames
  IFrameSink& sink_;
  FrameRef frames_[kCapacity];
  size_t count_ = 0;
};

// Whether the 8 bytes of `x` hold a byte from 0x02 to 0x04 (the frame markers). Exact: it is
// "has a byte between 1 and 5" of the well-known bit tricks.
bool HoldsMarker(uint64_t x) {
  constexpr uint64_t kOnes = ~uint64_t{0} / 255;
  return (((kOnes * (127 + 5)) - (x & (kOnes * 127))) & ~x &
          ((x & (kOnes * 127)) + kOnes * (127 - 1)) & (kOnes * 128)) != 0;
}

// The first position at or after `pos` that may hold a marker: sixteen bytes at a time where
// the processor has vector registers (the exact position), then eight at a time (the start of
// the word that holds one), which the caller looks at byte by byte.
size_t SkipToMarker(const uint8_t* buffer, size_t pos, size_t fill) {
#if defined(__SSE2__)
  const __m128i two = _mm_set1_epi8(2);
  while (pos + 16 <= fill) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + pos));
    // The markers 0x02 to 0x04 become 0 to 2; everything else stays above 2 (unsigned).
    const __m128i shifted = _mm_sub_epi8(bytes, two);
    const __m128i marker = _mm_cmpeq_epi8(_mm_min_epu8(shifted, two), shifted);
    const int mask = _mm_movemask_epi8(marker);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos + 8 <= fill) {
    uint64_t word;
    std::memcpy(&word, buffer + pos, sizeof(word));
    if (HoldsMarker(word)) break;
    pos += 8;
  }
  return pos;
}

void DropFront(uint8_t* buffer, size_t& fill, size_t count) {
  std::memmove(buffer, buffer + count, fill - count);
  fill -= count;
}

}  // namespace

uint8_t FrameChecksum(const uint8_t* data, size_t length) {
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the sum of absolute differences from zero adds eight bytes into
  // each half of the register. Only the low 8 bits of the total count.
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= length; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(bytes, zero));
  }
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < length; ++i) sum += data[i];
  return static_cast<uint8_t>(sum);
}

size_t EncodeTextFrame(std::string_view text, uint8_t* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  out[0] = kFrameText;
  out[1] = FrameChecksum(bytes, text.size());
  // An empty view may carry a null pointer, which memcpy must never be given.
  if (!text.empty()) std::memcpy(out + 2, bytes, text.size());
  out[2 + text.size()] = kFrameEnd;
  return text.size() + 3;
}

size_t EncodeBinaryFrame(std::string_view header, const uint8_t* raw, size_t raw_length,
                         uint8_t* out) {
  const size_t body = header.size() + raw_length;
  out[0] = kFrameBinary;
  WriteLe32(out + 1, static_cast<uint32_t>(1 + body));
  if (!header.empty()) std::memcpy(out + 6, header.data(), header.size());
  if (raw_length > 0) std::memcpy(out + 6 + header.size(), raw, raw_length);
  out[5] = FrameChecksum(out + 6, body);
  out[6 + body] = kFrameEnd;
  return body + 7;
}

bool IsOrderFrameValid(size_t header_length, const uint8_t* data, size_t length) {
  if (data == nullptr && length > 0) return false;
  return uint64_t{header_length} + length + 1 <= UINT32_MAX;
}

std::string CommandText(const char* format, std::string_view text) {
  std::string command(format);
  const size_t at = command.find("%s");
  if (at != std::string::npos) command.replace(at, 2, text);
  return command;
}

std::vector<uint8_t> TextFrame(std::string_view text) {
  std::vector<uint8_t> frame(text.size() + 3);
  EncodeTextFrame(text, frame.data());
  return frame;
}

std::vector<uint8_t> BinaryFrame(std::string_view header, std::string_view raw) {
  std::vector<uint8_t> frame(header.size() + raw.size() + 7);
  EncodeBinaryFrame(header, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), frame.data());
  return frame;
}

ScanResult ScanFrames(uint8_t* buffer, size_t fill, ScanPolicy policy, IFrameSink& sink) {
  ScanResult result;
  PendingFrames pending(sink);
  for (;;) {
    size_t pos = 0;
    size_t frame_start = 0;
    bool frame_open = false;
    size_t handled_end = 0;  // end of the last frame handled in this pass; 0 = none
    bool binary_seen = false;
    bool restart = false;
    while (pos < fill) {
      const uint8_t byte = buffer[pos];
      if (byte == kFrameText) {
        frame_open = true;
        frame_start = pos;
        pos += 2;  // the checksum byte is never taken for a marker
      } else if (byte == kFrameEnd) {
        if (frame_open) {
          const size_t span = pos - frame_start + 1;
          if (span > kMaxTextFrame) {
            pending.Flush();
            DropFront(buffer, fill, pos + 1);
            restart = true;
            break;
          }
          pending.Add(kKindText, buffer + frame_start + 1, span - 2);
          ++result.frames;
          handled_end = pos + 1;
          frame_open = false;
        }
        pos = SkipToMarker(buffer, pos + 1, fill);
      } else if (byte == kFrameBinary) {
        binary_seen = true;
        const size_t left = fill - pos;
        if (left < 6) break;
        const uint32_t body = ReadLe32(buffer + pos + 1);
        const uint64_t total = uint64_t{body} + 6;  // computed wide: a hostile L cannot wrap
        if (left < total) {
          if (total > kReceiveBufferSize) {
            result.impossible_binary = true;
            result.impossible_length = body;
          }
          break;
        }
        const size_t end = pos + static_cast<size_t>(total);
        if (buffer[end - 1] == kFrameEnd) {
          pending.Add(kKindBinary, buffer + pos + 5, body);
          ++result.frames;
        }
        handled_end = end;
        frame_open = false;
        pos = end;
      } else {
        pos = SkipToMarker(buffer, pos + 1, fill);  // plain bytes: nothing to do
      }
    }
    if (restart) continue;
    pending.Flush();
    result.binary_seen = binary_seen;
    if (handled_end > 0) {
      DropFront(buffer, fill, handled_end);
    } else if (EmptiesWhenIdle(policy, fill, binary_seen)) {
      fill = 0;
    }
    result.fill = fill;
    return result;
  }
}

}  // namespace msgproxy
