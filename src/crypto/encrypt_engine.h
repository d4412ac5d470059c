// CEncryptEngine: the module's text encryption. Every key is derived from a text (the text is
// the secret): RC4 keyed with 16 bytes, the first 5 bytes of the text's MD5 digest followed by
// 11 zero bytes, with a fresh keystream for every message. Encrypted texts travel as Base64.
// The servers compute the same bytes, so none of the steps may change.
#ifndef MSGPROXY_CRYPTO_ENCRYPT_ENGINE_H_
#define MSGPROXY_CRYPTO_ENCRYPT_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/crypt_provider.h"
#include "runtime/thread_annotations.h"

namespace msgproxy {

// Results of the engine's operations: 0 is success, a negative status a failure.
// The engine has no provider, or an intermediate result was empty or could not be made.
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
// A required text is missing or empty.
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
// A buffer could not be allocated (also HashMessage's Base64 step failing).
inline constexpr int32_t ERROR_OUTOFMEMORY = 14;

class CEncryptEngine {
 public:
  // Makes the provider of AcquireContext; returning null makes AcquireContext fail.
  using ProviderFactory = std::function<std::unique_ptr<ICryptProvider>()>;

  // An engine without a provider: every operation returns E_FAIL until AcquireContext.
  CEncryptEngine();
  // The same with `factory` in place of the platform's provider (tests inject faults so).
  explicit CEncryptEngine(ProviderFactory factory);
  virtual ~CEncryptEngine();
  CEncryptEngine(const CEncryptEngine&) = delete;
  CEncryptEngine& operator=(const CEncryptEngine&) = delete;

  // Acquires the provider, once per engine, before first use. Returns 0 (also when it was
  // already acquired), E_FAIL when no provider can be made, ERROR_OUTOFMEMORY when memory
  // runs out. Any thread; serialised by lock_.
  int32_t AcquireContext();

  // The operations below may run on several threads at once; each uses only the provider and
  // keys of its own. Each returns 0 and sets its out text, or a status and leaves the out
  // text unchanged: E_FAIL without a provider, then E_INVALIDARG for an empty input or a null
  // out text (before any other work), E_FAIL when a step fails, ERROR_OUTOFMEMORY when
  // memory runs out. The texts are bytes; no NUL is implied at the end of a view.

  // The 16-character key text of `pass_phrase` (8 for 1-2 characters, 12 for 3-5): the pass
  // phrase encrypted under itself in Base64, reversed, encrypted again, reversed, and the 16
  // characters from the middle.
  int32_t GenSeed(std::string_view pass_phrase, std::string* seed) const;
  // `message` with its terminating NUL encrypted under the key of `key_text`, in Base64:
  // 4 * ceil((n + 1) / 3) characters for n characters.
  int32_t EncryptMessage(std::string_view key_text, std::string_view message,
                         std::string* base64) const;
  // The reverse of EncryptMessage: decodes `base64` leniently (characters outside the
  // alphabet are skipped), decrypts under the key of `key_text`, and gives the bytes up to the
  // first NUL (all of them when there is none).
  int32_t DecryptData(std::string_view key_text, std::string_view base64, std::string* plain) const;
  // The Base64 of the SHA-1 digest of `text`: 28 characters ending in "=".
  int32_t HashMessage(std::string_view text, std::string* base64) const;

 private:
  ICryptProvider* provider() const { return provider_.load(std::memory_order_acquire); }

  Mutex lock_;
  ProviderFactory factory_ GUARDED_BY(lock_);
  // Set once, kept to the end.
  std::unique_ptr<ICryptProvider> owned_provider_ GUARDED_BY(lock_);
  // owned_provider_ as the operations read it without the lock; null until acquired.
  std::atomic<ICryptProvider*> provider_{nullptr};
};

}  // namespace msgproxy

#endif  // MSGPROXY_CRYPTO_ENCRYPT_ENGINE_H_
