// Fixed-width decimal fields read a word at a time: four or eight ASCII digits (the first in the
// lowest byte, as loaded from memory on this little-endian platform).
#ifndef MSGPROXY_ORDERS_DIGIT_WORDS_H_
#define MSGPROXY_ORDERS_DIGIT_WORDS_H_

#include <cstdint>

namespace msgproxy {

// Whether each byte of `word` is an ASCII digit: its high half is 3, and adding 6 keeps it 3
// (0x3a to 0x3f become 0x40 and more; no byte carries into the next). `ones` has 1 in every
// byte of the word.
constexpr bool AllDigits(uint64_t word, uint64_t ones) {
  const uint64_t high = ones * 0xf0;
  return (word & high) == ones * 0x30 && ((word + ones * 0x06) & high) == ones * 0x30;
}

// Eight ASCII digits as their decimal value: pairs, then fours, then the whole, each step a
// multiply.
constexpr uint32_t EightDigits(uint64_t word) {
  word -= 0x3030303030303030ull;
  word = word * 10 + (word >> 8);  // byte 2k: digit 2k * 10 + digit 2k + 1
  constexpr uint64_t kMask = 0x000000ff000000ffull;
  constexpr uint64_t kMul1 = 100 + (1000000ull << 32);
  constexpr uint64_t kMul2 = 1 + (10000ull << 32);
  return static_cast<uint32_t>(((word & kMask) * kMul1 + ((word >> 16) & kMask) * kMul2) >> 32);
}

constexpr uint32_t FourDigits(uint32_t word) {
  word -= 0x30303030u;
  word = word * 10 + (word >> 8);  // byte 0: digits 0 and 1, byte 2: digits 2 and 3
  return (word & 0xff) * 100 + ((word >> 16) & 0xff);
}

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_DIGIT_WORDS_H_
