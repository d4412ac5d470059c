/*
 * Adapts the encryption engine to the login crypto interface. The constructor acquires the context
 * once; each operation then lets the engine fill a local string, and Result turns the engine's
 * status into an optional.
 */
#include "tools/sim/engine_crypto.h"

namespace msgproxy::sim {

namespace {

// Takes the text by reference: it must be read after the operation has filled it.
std::optional<std::string> Result(int32_t status, const std::string& text) {
  // Only status 0 counts as success; otherwise the text is dropped, so a caller never sees partial
  // output.
  if (status != 0) return std::nullopt;
  return text;
}

}  // namespace

CEngineCrypto::CEngineCrypto() { engine_.AcquireContext(); }

std::optional<std::string> CEngineCrypto::GenSeed(const std::string& phrase) {
  std::string seed;
  return Result(engine_.GenSeed(phrase, &seed), seed);
}

std::optional<std::string> CEngineCrypto::Encrypt(const std::string& key, const std::string& text) {
  std::string out;
  return Result(engine_.EncryptMessage(key, text, &out), out);
}

std::optional<std::string> CEngineCrypto::Decrypt(const std::string& key, const std::string& b64) {
  std::string out;
  return Result(engine_.DecryptData(key, b64, &out), out);
}

std::optional<std::string> CEngineCrypto::Hash(const std::string& text) {
  std::string out;
  return Result(engine_.HashMessage(text, &out), out);
}

}  // namespace msgproxy::sim
