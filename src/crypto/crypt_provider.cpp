/*
 * Backs ICryptProvider with libcrypto's one-shot digests and with Rc4Crypt. The class has no
 * fields, so one instance can serve several threads at once.
 */
#include "crypto/crypt_provider.h"

#include <openssl/evp.h>

#include "crypto/rc4.h"

namespace msgproxy {

namespace {

// `digest` must have room for the whole output of `md`: EVP_Digest writes it before the length is
// compared with `expected`.
bool Digest(const EVP_MD* md, std::string_view data, uint8_t* digest, size_t expected) {
  if (md == nullptr) return false;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) return false;
  return length == expected;
}

class PlatformCryptProvider final : public ICryptProvider {
 public:
  bool Md5(std::string_view data, uint8_t (&digest)[kMd5Length]) override {
    return Digest(EVP_md5(), data, digest, kMd5Length);
  }
  bool Sha1(std::string_view data, uint8_t (&digest)[kSha1Length]) override {
    return Digest(EVP_sha1(), data, digest, kSha1Length);
  }
  bool Rc4(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) override {
    return Rc4Crypt(key, key_length, data, length);
  }
};

}  // namespace

std::unique_ptr<ICryptProvider> NewPlatformCryptProvider() {
  return std::make_unique<PlatformCryptProvider>();
}

}  // namespace msgproxy
