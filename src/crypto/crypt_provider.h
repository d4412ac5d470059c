// The cryptographic primitives under CEncryptEngine: MD5 and SHA-1 from OpenSSL libcrypto,
// RC4 from our own routine. The engine reaches them only through ICryptProvider, so that tests
// can put a failing provider in their place.
#ifndef MSGPROXY_CRYPTO_CRYPT_PROVIDER_H_
#define MSGPROXY_CRYPTO_CRYPT_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace msgproxy {

inline constexpr size_t kMd5Length = 16;
inline constexpr size_t kSha1Length = 20;

class ICryptProvider {
 public:
  virtual ~ICryptProvider() = default;
  // Writes the MD5 digest of `data` to `digest`. False when the library fails (digest
  // unspecified). Called from any thread at once: implementations keep no state per call.
  virtual bool Md5(std::string_view data, uint8_t (&digest)[kMd5Length]) = 0;
  // Writes the SHA-1 digest of `data` to `digest`; as Md5.
  virtual bool Sha1(std::string_view data, uint8_t (&digest)[kSha1Length]) = 0;
  // RC4 over `length` bytes at `data` in place with a fresh keystream of `key`. False when the
  // cipher fails (the data is then untouched).
  virtual bool Rc4(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) = 0;
};

// The platform's provider. Never returns null; throws std::bad_alloc when memory runs out.
std::unique_ptr<ICryptProvider> NewPlatformCryptProvider();

}  // namespace msgproxy

#endif  // MSGPROXY_CRYPTO_CRYPT_PROVIDER_H_
