/*
 * Encrypts, decrypts and hashes texts through a provider that AcquireContext publishes once. Each
 * public operation loads that pointer, checks its arguments and runs a helper inside Guarded,
 * which turns an allocation failure into a status. The encrypting and decrypting helpers derive a
 * new key for each message. Out texts are assigned only after the last step that can fail, so a
 * failure leaves them as they were.
 */
#include "crypto/encrypt_engine.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "crypto/text_codecs.h"

namespace msgproxy {

namespace {

// A 40-bit key padded with an 88-bit zero salt.
constexpr size_t kKeyLength = 16;
constexpr size_t kKeyBytesFromDigest = 5;
constexpr size_t kSeedLength = 16;

// The key of one message, wiped when it goes out of scope.
struct MessageKey {
  // The zero initialiser is part of the key format: DeriveKey fills the first 5 bytes only, and
  // the cipher is given all 16.
  uint8_t bytes[kKeyLength] = {};
  ~MessageKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// Overwrites only the start of `key`, which must therefore arrive zeroed. On failure the key is
// left as it was, and callers return before using it.
int32_t DeriveKey(ICryptProvider* provider, std::string_view text, MessageKey* key) {
  uint8_t digest[kMd5Length];
  bool ok = provider->Md5(text, digest);
  if (ok) std::memcpy(key->bytes, digest, kKeyBytesFromDigest);
  OPENSSL_cleanse(digest, sizeof(digest));
  return ok ? 0 : E_FAIL;
}

// Encrypts `text` and its NUL under the key of `key_text` into Base64 at `base64`.
int32_t EncryptText(ICryptProvider* provider, std::string_view key_text, std::string_view text,
                    std::string* base64) {
  MessageKey key;
  int32_t status = DeriveKey(provider, key_text, &key);
  if (status != 0) return status;
  // The view promises no NUL, so the extra zero byte supplies it. It is encrypted with the text
  // and marks the end for DoDecryptData. A 5-character text becomes 6 bytes and so 8 Base64
  // characters.
  std::vector<uint8_t> data(text.size() + 1, 0);
  std::memcpy(data.data(), text.data(), text.size());
  // A failed encryption yields no output, which the Base64 step reports as E_FAIL.
  if (!provider->Rc4(key.bytes, sizeof(key.bytes), data.data(), data.size())) return E_FAIL;
  std::string encoded;
  if (Base64Encode(data.data(), data.size(), &encoded) == 0 || encoded.empty()) return E_FAIL;
  *base64 = std::move(encoded);
  return 0;
}

// Runs one operation, turning an allocation failure into its status.
template <typename Operation>
int32_t Guarded(Operation&& operation) {
  // Only an allocation failure becomes a status; other exceptions pass through to the caller.
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

int32_t DoGenSeed(ICryptProvider* p, std::string_view pass_phrase, std::string* seed) {
  std::string a;
  int32_t status = EncryptText(p, pass_phrase, pass_phrase, &a);
  if (status != 0) return status;
  // The whole Base64 text is reversed, padding included, so any "=" moves to the front and is
  // encrypted there in the second round.
  std::reverse(a.begin(), a.end());
  std::string b;
  status = EncryptText(p, pass_phrase, a, &b);
  if (status != 0) return status;
  std::reverse(b.begin(), b.end());
  // A 36-character pass phrase gives 52 characters in `a` and 72 in `b`, so the seed starts at (72
  // - 16) / 2 = 28. The size test keeps the unsigned subtraction from wrapping for a short `b`,
  // which is then taken whole.
  size_t start = b.size() > kSeedLength ? (b.size() - kSeedLength) / 2 : 0;
  *seed = b.substr(start, kSeedLength);
  return 0;
}

int32_t DoDecryptData(ICryptProvider* p, std::string_view key_text, std::string_view base64,
                      std::string* plain) {
  MessageKey key;
  int32_t status = DeriveKey(p, key_text, &key);
  if (status != 0) return status;
  std::vector<uint8_t> data(base64.size());
  // Goes in as the buffer's capacity and comes back as the decoded count. Base64Decode refuses a
  // capacity below the text's size, hence the buffer of that size. A text with no alphabet
  // characters decodes to 0 bytes, which is no failure.
  size_t length = data.size();
  if (Base64Decode(base64, data.data(), &length) == 0) return E_FAIL;
  // A failed decryption is a failure, whatever the cipher reports.
  if (!p->Rc4(key.bytes, sizeof(key.bytes), data.data(), length)) return E_FAIL;
  const uint8_t* end = std::find(data.data(), data.data() + length, uint8_t{0});
  *plain = std::string(reinterpret_cast<const char*>(data.data()), end - data.data());
  OPENSSL_cleanse(data.data(), data.size());
  return 0;
}

// Hashes exactly the bytes of the view, without the NUL that EncryptText adds.
int32_t DoHashMessage(ICryptProvider* p, std::string_view text, std::string* base64) {
  uint8_t digest[kSha1Length];
  if (!p->Sha1(text, digest)) return E_FAIL;
  std::string encoded;
  if (Base64Encode(digest, sizeof(digest), &encoded) == 0) return ERROR_OUTOFMEMORY;
  *base64 = std::move(encoded);
  return 0;
}

}  // namespace

CEncryptEngine::CEncryptEngine() : CEncryptEngine(NewPlatformCryptProvider) {}

CEncryptEngine::CEncryptEngine(ProviderFactory factory) : factory_(std::move(factory)) {}

CEncryptEngine::~CEncryptEngine() = default;

int32_t CEncryptEngine::AcquireContext() {
  MutexLock hold(lock_);
  // A failed attempt leaves this null, so a later call tries the factory again. After success the
  // provider is never replaced, which keeps the raw pointers held by running operations valid for
  // the engine's lifetime.
  if (owned_provider_ != nullptr) return 0;
  if (!factory_) return E_FAIL;
  try {
    owned_provider_ = factory_();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  if (owned_provider_ == nullptr) return E_FAIL;
  // Pairs with the acquire load in provider(): a thread that sees the pointer also sees the
  // finished provider, without taking lock_.
  provider_.store(owned_provider_.get(), std::memory_order_release);
  return 0;
}

int32_t CEncryptEngine::GenSeed(std::string_view pass_phrase, std::string* seed) const {
  ICryptProvider* p = provider();
  // Tested before the arguments, so an engine without a provider reports E_FAIL even for an empty
  // pass phrase.
  if (p == nullptr) return E_FAIL;
  if (pass_phrase.empty() || seed == nullptr) return E_INVALIDARG;
  // Capturing by reference works because Guarded runs the lambda before it returns.
  return Guarded([&] { return DoGenSeed(p, pass_phrase, seed); });
}

int32_t CEncryptEngine::EncryptMessage(std::string_view key_text, std::string_view message,
                                       std::string* base64) const {
  ICryptProvider* p = provider();
  if (p == nullptr) return E_FAIL;
  if (key_text.empty() || message.empty() || base64 == nullptr) return E_INVALIDARG;
  return Guarded([&] { return EncryptText(p, key_text, message, base64); });
}

int32_t CEncryptEngine::DecryptData(std::string_view key_text, std::string_view base64,
                                    std::string* plain) const {
  ICryptProvider* p = provider();
  if (p == nullptr) return E_FAIL;
  if (key_text.empty() || base64.empty() || plain == nullptr) return E_INVALIDARG;
  return Guarded([&] { return DoDecryptData(p, key_text, base64, plain); });
}

int32_t CEncryptEngine::HashMessage(std::string_view text, std::string* base64) const {
  ICryptProvider* p = provider();
  if (p == nullptr) return E_FAIL;
  if (text.empty() || base64 == nullptr) return E_INVALIDARG;
  return Guarded([&] { return DoHashMessage(p, text, base64); });
}

}  // namespace msgproxy
