// Reads arbitrary command texts as pushed records: the word-at-a-time reading of the usual
// frame must give exactly what FieldReader gives, read field by field, and every place must lie
// inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "orders/field_reader.h"
#include "orders/tick_fields.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same(const msgproxy::TickFields& a, const msgproxy::TickFields& b) {
  auto same = [](const msgproxy::TickFields::Place& x, const msgproxy::TickFields::Place& y) {
    return x.at == y.at && x.length == y.length;
  };
  return a.date == b.date && a.index == b.index && a.third == b.third && a.version == b.version &&
         a.record_length == b.record_length && a.mark == b.mark && same(a.id, b.id) &&
         same(a.key, b.key) && same(a.record, b.record);
}

bool Inside(const msgproxy::TickFields::Place& place, size_t size) {
  return place.at <= size && place.length <= size - place.at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy that starts with "02", so the sanitizer sees any byte outside it.
  const size_t length = size + 2;
  auto text = std::make_unique<char[]>(length);
  text[0] = '0';
  text[1] = '2';
  if (size > 0) std::memcpy(text.get() + 2, data, size);
  const std::string_view view(text.get(), length);

  msgproxy::TickFields fast;
  Check(msgproxy::ReadTickFields(view, &fast));
  msgproxy::FieldReader reader;
  reader.Attach(reinterpret_cast<const uint8_t*>(text.get()), length);
  reader.ReadView(2);
  msgproxy::TickFields general;
  msgproxy::ReadTickFields(reader, &general);
  Check(Same(fast, general));
  Check(Inside(fast.id, length) && Inside(fast.key, length) && Inside(fast.record, length));
  Check(fast.id.length <= 8 && fast.record.length <= 9999);
  return 0;
}
