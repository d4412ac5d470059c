/*
 * Compares Rc4Crypt with well-known RC4 vectors, shows that the same call also decrypts, and
 * probes the limits of its key and data arguments.
 */
#include "crypto/rc4.h"

#include <gtest/gtest.h>

#include <string>

namespace msgproxy {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps bytes from 0x80 up positive, so the shift gives an index from 0 to 15.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Rc4Crypt works in place, so data is taken by value and the caller's text stays as it was.
std::string Crypt(const std::string& key, std::string data) {
  EXPECT_TRUE(Rc4Crypt(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                       reinterpret_cast<uint8_t*>(data.data()), data.size()));
  return data;
}

TEST(Rc4Test, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher_hex;
  };
  const Case kCases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.cipher_hex, Hex(Crypt(c.key, c.plain))) << c.key;
  }
}

TEST(Rc4Test, EachCallStartsAFreshKeystream) {
  std::string cipher = Crypt("Key", "Plaintext");
  EXPECT_EQ(cipher, Crypt("Key", "Plaintext"));
  EXPECT_EQ("Plaintext", Crypt("Key", cipher));
}

TEST(Rc4Test, RefusesUnusableKeysAndLeavesTheDataAlone) {
  // One byte more than the longest key accepted below, which is 256.
  uint8_t key[257] = {1};
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(Rc4Crypt(nullptr, 5, data, sizeof(data)));
  EXPECT_FALSE(Rc4Crypt(key, 0, data, sizeof(data)));
  EXPECT_FALSE(Rc4Crypt(key, 257, data, sizeof(data)));
  EXPECT_FALSE(Rc4Crypt(key, 5, nullptr, 1));
  EXPECT_EQ(1, data[0]);
  EXPECT_EQ(4, data[3]);
  EXPECT_TRUE(Rc4Crypt(key, 256, data, sizeof(data)));
  // A null data pointer passes with length 0, but not with length 1 above.
  EXPECT_TRUE(Rc4Crypt(key, 5, nullptr, 0));
}

}  // namespace
}  // namespace msgproxy
