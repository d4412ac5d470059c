/*
 * Builds the RC4 permutation on the stack and XORs its keystream onto the caller's buffer. Since
 * each call starts the keystream again, a message cannot be split over several calls.
 */
#include "crypto/rc4.h"

#include <openssl/crypto.h>

#include <utility>

namespace msgproxy {

bool Rc4Crypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) {
  if (key == nullptr || key_length == 0 || key_length > 256) return false;
  if (data == nullptr && length != 0) return false;
  uint8_t s[256];
  for (int n = 0; n < 256; ++n) s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + s[n] + key[n % key_length]);
    std::swap(s[n], s[j]);
  }
  uint8_t i = 0;
  j = 0;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    // The uint8_t casts give the modulo-256 arithmetic that keeps indexes within `s`.
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    data[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  OPENSSL_cleanse(s, sizeof(s));
  return true;
}

}  // namespace msgproxy
