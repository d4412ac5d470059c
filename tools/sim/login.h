// The server's side of the logins: the plain login "C1", the key login "CL" of versions 100,
// 200 and 101, the challenge "SC" and its reply "CR", and the results "D1" and "SR".
//
//   C1{key}                      -> D1 code key          (code 0: the scenario's access key)
//   CL{100|200;tag;UID;key}      -> D1 code key
//   CL{101;tag;UID;key;enc;hash;time;tag2}
//        credentials checked     -> SC 101;servertime;encrypted phrase;hash
//   CR{101;servertime;enc;hash}  -> SR 101;servertime;code
//   CL{101;...} once logged in (another trade key) -> SR 101;servertime;6 (or 7)
//
// Result codes: 0 accepted, 1 wrong access key, 2 version not served, 4 unknown user,
// 5 wrong trade key or credential hash, 6/7 other trade key accepted/refused, 99 malformed;
// the refuse_login fault answers its own code.
#ifndef MSGPROXY_TOOLS_SIM_LOGIN_H_
#define MSGPROXY_TOOLS_SIM_LOGIN_H_

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "tools/sim/faults.h"
#include "tools/sim/scenario.h"

namespace msgproxy::sim {

// The four text operations the version-101 exchange is made of (the module's encryption
// engine behind an interface). Each returns nullopt on failure. Thread of the caller.
class ILoginCrypto {
 public:
  virtual ~ILoginCrypto() = default;
  virtual std::optional<std::string> GenSeed(const std::string& phrase) = 0;
  virtual std::optional<std::string> Encrypt(const std::string& key, const std::string& text) = 0;
  virtual std::optional<std::string> Decrypt(const std::string& key, const std::string& b64) = 0;
  virtual std::optional<std::string> Hash(const std::string& text) = 0;
};

// One connection's login progress.
struct LoginState {
  bool logged_in = false;
  int version = 0;  // of the last key login; 0 after a plain login
  std::string uid;
  bool challenged = false;  // an "SC" is waiting for its "CR"
  std::string server_time;
  std::string phrase;  // the challenge phrase in the clear
};

// What one login message leads to.
struct LoginReply {
  std::vector<std::string> texts;  // command texts to send, in order
  enum class Outcome { kNone, kAccepted, kRefused, kChallenged, kOtherKey };
  Outcome outcome = Outcome::kNone;
  int code = 0;
};

class CLoginDesk {
 public:
  // `crypto` may be null: version-101 logins are then answered with code 2, as they are
  // while a shared secret is missing. Not owned; both
  // outlive the desk.
  CLoginDesk(const Scenario& scenario, ILoginCrypto* crypto, IClock& clock);

  LoginReply OnPlainLogin(LoginState& state, std::string_view key, const SimFaults& faults);
  LoginReply OnKeyLogin(LoginState& state, std::string_view message, const SimFaults& faults);
  LoginReply OnChallengeReply(LoginState& state, std::string_view message, const SimFaults& faults);

  // The server time of challenges and results ("%Y%m%d-%H%M%S").
  std::string ServerTime() const;
  // Whether version-101 logins can be served: a crypto and all three secrets.
  bool Serves101() const;
  // The secrets in use: the scenario's, else the MSGPROXY_* settings.
  const SharedSecrets& secrets() const { return secrets_; }

 private:
  LoginReply OnVersion101(LoginState& state, const std::vector<std::string>& fields,
                          const SimFaults& faults);
  const UserSpec* FindUser(std::string_view uid) const;
  std::string NewPhrase();

  std::string access_key_;
  std::vector<UserSpec> users_;
  SharedSecrets secrets_;
  ILoginCrypto* crypto_;
  IClock& clock_;
  std::mt19937_64 rng_;
};

// Cuts `text` at every ';', keeping empty pieces (the positions of a login message matter).
std::vector<std::string> SplitFields(std::string_view text);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_LOGIN_H_
