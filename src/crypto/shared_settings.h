// The three secrets shared with the servers: the pass phrase of the credentials and the
// message pull envelopes, and the prefixes of the login challenge and its reply. Their values
// belong to the deployment and come from the environment; they never reach a log line, and
// nothing here reports a value.
#ifndef MSGPROXY_CRYPTO_SHARED_SETTINGS_H_
#define MSGPROXY_CRYPTO_SHARED_SETTINGS_H_

#include <functional>
#include <string>

namespace msgproxy {

inline constexpr char kPassPhraseVariable[] = "MSGPROXY_PASS_PHRASE";
inline constexpr char kServerPrefixVariable[] = "MSGPROXY_SERVER_PREFIX";
inline constexpr char kClientPrefixVariable[] = "MSGPROXY_CLIENT_PREFIX";
inline constexpr size_t kPassPhraseLength = 36;
inline constexpr size_t kPrefixLength = 7;

struct SharedSettings {
  // 36 characters in GUID form: 8-4-4-4-12 hexadecimal digits joined by hyphens.
  std::string pass_phrase;
  // 7 characters each; checks the server's login challenge / starts the client's reply.
  std::string server_prefix;
  std::string client_prefix;
};

// Reads one variable: its value, or null when it is not set. Must stay valid until the next
// call. std::getenv is one.
using GetEnvFunction = std::function<const char*(const char* name)>;

// Reads and checks the three settings through `getenv`. Returns true and fills `*out`; or
// returns false, leaves `*out` unchanged and, when `error` is not null, stores a text naming
// each missing or malformed variable (never a value). Any thread; no state of its own.
bool LoadSharedSettings(const GetEnvFunction& getenv, SharedSettings* out, std::string* error);
// The same from the process environment.
bool LoadSharedSettings(SharedSettings* out, std::string* error);

// Whether `text` is 36 characters of the form 8-4-4-4-12 hexadecimal digits with hyphens.
bool IsGuidText(const std::string& text);

}  // namespace msgproxy

#endif  // MSGPROXY_CRYPTO_SHARED_SETTINGS_H_
