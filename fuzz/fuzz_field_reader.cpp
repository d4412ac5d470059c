// Reads arbitrary bytes through FieldReader: a script of fixed-width reads, then the order
// answer's header line, its fields and its body. Checks that nothing reads outside the data,
// that the position never passes the end, and that the copying and the viewing reads agree.
//
// Input: byte 0 = script length k (0-15), bytes 1..k = read operations (low 3 bits the kind:
// 0 text, 1 number, 2 byte, 3 rest, 5 bytes, 6 whole number, others the command; the rest the
// width), then the data the reader is attached to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/text_codecs.h"
#include "orders/field_reader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Inside(const msgproxy::FieldReader& r, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return n == 0 || (b >= r.data() && b + n <= r.data() + r.length());
}

void RunScript(msgproxy::FieldReader& a, msgproxy::FieldReader& b, const uint8_t* ops, size_t k) {
  for (size_t i = 0; i < k; ++i) {
    const size_t n = ops[i] >> 3;
    switch (ops[i] & 7) {
      case 0: {
        const std::string text = a.ReadText(n);
        const std::string_view view = b.ReadView(n);
        Check(text == view && text.size() <= n && text.find('\0') == std::string::npos);
        Check(Inside(b, view.data(), view.size()));
        break;
      }
      case 1:
        Check(a.ReadNumber(n) == msgproxy::ParseDigits(b.ReadText(n)));
        break;
      case 5: {
        const size_t left = a.remaining();
        const std::string_view bytes = a.ReadBytes(n);
        Check(bytes.size() == std::min(n, left) && Inside(a, bytes.data(), bytes.size()));
        Check(b.ReadBytes(n) == bytes);
        break;
      }
      case 6: {
        int32_t value = -1;
        const bool whole = a.ReadDigits(n, &value);
        const std::string text(b.ReadBytes(n));
        // Whole only when all n bytes came and they read as the number they are.
        Check(!whole || (text.size() == n && value >= 0 && value == msgproxy::ParseDigits(text)));
        break;
      }
      case 2:
        Check(a.ReadByte() == b.ReadByte());
        break;
      case 3:
        Check(a.ReadRest() == b.ReadRest());
        break;
      default:
        Check(a.PeekCommand() == b.PeekCommand() && a.PeekCommand().size() <= 2);
        break;
    }
    Check(a.position() == b.position() && a.position() <= a.length());
  }
}

void ReadAnswer(msgproxy::FieldReader& r) {
  if (r.ParseHeaderLine() != 1) {
    Check(r.body() == nullptr && r.DetachBody(1) == nullptr);
    return;
  }
  Check(Inside(r, r.body(), r.body_length()));
  Check((r.body() == nullptr) == (r.body_length() == 0));
  std::vector<std::string> fields;
  r.CopyFields(&fields);
  Check(fields.size() % 2 == 0);
  for (size_t i = 0; i < fields.size(); i += 2) Check(r.GetField(fields[i], 0) == fields[i + 1]);
  r.GetField("MsgID", 1);
  r.GetField("Token", 1);
  std::unique_ptr<uint8_t[]> copy(r.DetachBody(1));
  Check((copy == nullptr) == (r.body() == nullptr));
  if (copy) Check(std::memcmp(copy.get(), r.body(), r.body_length()) == 0);
  Check(r.DetachBody(0) == r.body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t k = std::min<size_t>(data[0] % 16, size - 1);
  const uint8_t* ops = data + 1;
  const size_t length = size - 1 - k;
  // Exact-size heap copies, so the sanitizer sees any byte outside them.
  auto borrowed = std::make_unique<uint8_t[]>(length);
  auto owned = std::make_unique<uint8_t[]>(length);
  if (length > 0) {
    std::memcpy(borrowed.get(), data + 1 + k, length);
    std::memcpy(owned.get(), data + 1 + k, length);
  }
  msgproxy::FieldReader a;
  msgproxy::FieldReader b;
  a.Attach(borrowed.get(), length);
  b.Attach(std::move(owned), length);
  RunScript(a, b, ops, k);
  ReadAnswer(a);
  ReadAnswer(b);
  return 0;
}
