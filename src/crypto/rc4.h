// RC4, the stream cipher of the module's encrypted texts. Our own routine: the platform's
// library keeps RC4 only behind its legacy provider.
#ifndef MSGPROXY_CRYPTO_RC4_H_
#define MSGPROXY_CRYPTO_RC4_H_

#include <cstddef>
#include <cstdint>

namespace msgproxy {

// Encrypts (or, the same thing, decrypts) `length` bytes at `data` in place with a fresh
// keystream of the `key_length`-byte key. Returns false, leaving the data untouched, when the
// key is missing, empty or longer than 256 bytes, or when `data` is null with a non-zero
// length. Stateless and safe from any thread; the key schedule is wiped before returning.
bool Rc4Crypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length);

}  // namespace msgproxy

#endif  // MSGPROXY_CRYPTO_RC4_H_
