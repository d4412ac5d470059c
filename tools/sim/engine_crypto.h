// The version-101 crypto of the simulator: the module's own encryption engine, so that both
// sides compute the same bytes.
#ifndef MSGPROXY_TOOLS_SIM_ENGINE_CRYPTO_H_
#define MSGPROXY_TOOLS_SIM_ENGINE_CRYPTO_H_

#include "crypto/encrypt_engine.h"
#include "tools/sim/login.h"

namespace msgproxy::sim {

class CEngineCrypto final : public ILoginCrypto {
 public:
  // Acquires the engine's provider; when that fails every operation returns nullopt.
  CEngineCrypto();
  CEngineCrypto(const CEngineCrypto&) = delete;
  CEngineCrypto& operator=(const CEngineCrypto&) = delete;

  std::optional<std::string> GenSeed(const std::string& phrase) override;
  std::optional<std::string> Encrypt(const std::string& key, const std::string& text) override;
  std::optional<std::string> Decrypt(const std::string& key, const std::string& b64) override;
  std::optional<std::string> Hash(const std::string& text) override;

 private:
  CEncryptEngine engine_;
};

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_ENGINE_CRYPTO_H_
