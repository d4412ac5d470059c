/*
 * Answers login messages with the texts to send back and moves the connection's LoginState along.
 * Plain logins and key logins of versions 100 and 200 are settled in one step. Version 101 takes
 * two: OnVersion101 checks the credentials and leaves a challenge in the state, and
 * OnChallengeReply compares the client's answer with it. The state belongs to the caller and must
 * be the same object for both steps. The desk itself keeps only the users, the keys and secrets,
 * and the generator of the phrases.
 */
#include "tools/sim/login.h"

#include <strings.h>

#include <cstdlib>

#include "crypto/shared_settings.h"
#include "crypto/text_codecs.h"
#include "tools/sim/data_frames.h"

namespace msgproxy::sim {

namespace {

constexpr int kVersion101 = 101;
constexpr int kAccepted = 0;
constexpr int kWrongKey = 1;
constexpr int kWrongVersion = 2;
constexpr int kUnknownUser = 4;
constexpr int kWrongTradeKey = 5;
constexpr int kOtherKeyOk = 6;
constexpr int kOtherKeyFail = 7;
constexpr int kMalformed = 99;

// The scenario's value wins over the environment. An unset variable gives an empty string, which
// Serves101 counts as a missing secret.
std::string SettingOr(const std::string& value, const char* variable) {
  if (!value.empty()) return value;
  const char* text = std::getenv(variable);
  return text == nullptr ? std::string() : std::string(text);
}

// The sizes must match first, since strncasecmp is limited to a.size() characters and would accept
// "AB" against "abcd".
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

LoginReply Result101(const std::string& server_time, int code, LoginReply::Outcome outcome) {
  LoginReply reply;
  reply.texts.push_back(LoginNewResultText(kVersion101, server_time, code));
  reply.outcome = outcome;
  reply.code = code;
  return reply;
}

}  // namespace

// Gives one field more than there are semicolons: "101;;x" becomes "101", "" and "x", and an empty
// text one empty field, so fields[0] can be read without a check. At the last piece semi is npos,
// and substr cuts the oversized length down to the end of the text.
std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    fields.emplace_back(text.substr(start, semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return fields;
}

// Challenge phrases come from a generator seeded by the scenario, so the same seed and the same
// order of challenges give the same phrases.
CLoginDesk::CLoginDesk(const Scenario& scenario, ILoginCrypto* crypto, IClock& clock)
    : access_key_(scenario.access_key),
      users_(scenario.users),
      crypto_(crypto),
      clock_(clock),
      rng_(scenario.seed ^ 0x5eed5eed5eedULL) {
  secrets_.pass_phrase = SettingOr(scenario.secrets.pass_phrase, kPassPhraseVariable);
  secrets_.server_prefix = SettingOr(scenario.secrets.server_prefix, kServerPrefixVariable);
  secrets_.client_prefix = SettingOr(scenario.secrets.client_prefix, kClientPrefixVariable);
}

bool CLoginDesk::Serves101() const {
  return crypto_ != nullptr && !secrets_.pass_phrase.empty() && !secrets_.server_prefix.empty() &&
         !secrets_.client_prefix.empty();
}

std::string CLoginDesk::ServerTime() const { return LocalTimeText(clock_.Now()); }

const UserSpec* CLoginDesk::FindUser(std::string_view uid) const {
  for (const auto& user : users_) {
    if (user.uid == uid) return &user;
  }
  return nullptr;
}

std::string CLoginDesk::NewPhrase() {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string phrase;
  for (int i = 0; i < 16; ++i) phrase += kDigits[rng_() % 16];
  return phrase;
}

LoginReply CLoginDesk::OnPlainLogin(LoginState& state, std::string_view key,
                                    const SimFaults& faults) {
  LoginReply reply;
  int code = kAccepted;
  // The fault is tested before the key, so its code is answered even for a key that is right.
  if (faults.refuse_login > 0) {
    code = faults.refuse_login;
  } else if (key != access_key_) {
    code = kWrongKey;
  }
  reply.texts.push_back(LoginResultText(code, key));
  reply.code = code;
  // Starting from a fresh state also drops a pending challenge and an earlier login, even when
  // this login is refused.
  state = LoginState();
  state.logged_in = code == kAccepted;
  reply.outcome =
      code == kAccepted ? LoginReply::Outcome::kAccepted : LoginReply::Outcome::kRefused;
  return reply;
}

LoginReply CLoginDesk::OnKeyLogin(LoginState& state, std::string_view message,
                                  const SimFaults& faults) {
  std::vector<std::string> fields = SplitFields(message);
  if (ParseDecimal(fields[0]) == kVersion101) return OnVersion101(state, fields, faults);

  // Versions 100 and 200 (and anything else, which clients send as 100): "v;tag;UID;key".
  LoginReply reply;
  std::string key = fields.size() > 3 ? fields[3] : std::string();
  int code = kAccepted;
  if (fields.size() < 4) {
    code = kMalformed;
  } else if (faults.refuse_login > 0) {
    code = faults.refuse_login;
  } else if (key != access_key_) {
    code = kWrongKey;
  } else if (!users_.empty() && FindUser(fields[2]) == nullptr) {
    // Reached only when the scenario lists users. With an empty list any UID passes here, whereas
    // version 101 needs a listed user for its credential and trade key.
    code = kUnknownUser;
  }
  reply.texts.push_back(LoginResultText(code, key));
  reply.code = code;
  state = LoginState();
  state.version = ParseDecimal(fields[0]) == 200 ? 200 : 100;
  state.uid = fields.size() > 2 ? fields[2] : std::string();
  state.logged_in = code == kAccepted;
  reply.outcome =
      code == kAccepted ? LoginReply::Outcome::kAccepted : LoginReply::Outcome::kRefused;
  return reply;
}

LoginReply CLoginDesk::OnVersion101(LoginState& state, const std::vector<std::string>& fields,
                                    const SimFaults& faults) {
  // 101;tag;UID;key;encrypted trade key;hash;time;tag2
  const std::string server_time = ServerTime();
  // An accepted challenge leaves version at 101 with logged_in set, so a further 101 login on that
  // connection is taken as one for another trade key.
  const bool other_key = state.logged_in && state.version == kVersion101;
  // For another trade key each refusal becomes code 7, whatever the cause. The state is not
  // touched, so the login already in place stands.
  const auto refuse = [&](int code) {
    return Result101(server_time, other_key ? kOtherKeyFail : code, LoginReply::Outcome::kRefused);
  };
  if (fields.size() < 8) return refuse(kMalformed);
  if (faults.refuse_login > 0) return refuse(faults.refuse_login);
  if (fields[3] != access_key_) return refuse(kWrongKey);
  const UserSpec* user = FindUser(fields[2]);
  if (user == nullptr) return refuse(kUnknownUser);
  if (!Serves101()) return refuse(kWrongVersion);

  const std::string& time_text = fields[6];
  // The seed of the trade key's cipher is the client's own time text followed by the pass phrase,
  // and the same time text is appended to the credential before hashing. Both must therefore use
  // fields[6] exactly as received.
  auto seed = crypto_->GenSeed(time_text + secrets_.pass_phrase);
  auto trade_key = seed ? crypto_->Decrypt(*seed, fields[4]) : std::nullopt;
  auto hash = crypto_->Hash(user->credential + time_text);
  if (!trade_key || *trade_key != user->trade_key || !hash || !SameIgnoringCase(*hash, fields[5])) {
    return refuse(kWrongTradeKey);
  }
  // No second challenge is made: the checks above are enough, and the state stays as it was.
  if (other_key) return Result101(server_time, kOtherKeyOk, LoginReply::Outcome::kOtherKey);

  std::string phrase = NewPhrase();
  // Server and client seeds differ only in their prefix, both being "<prefix>-<server time>". The
  // time is the one sent in the challenge, so it is read once and reused.
  auto server_seed = crypto_->GenSeed(secrets_.server_prefix + "-" + server_time);
  auto encrypted = server_seed ? crypto_->Encrypt(*server_seed, phrase) : std::nullopt;
  if (!encrypted) return refuse(kMalformed);
  std::string signed_text = std::to_string(kVersion101) + "," + server_time + "," + *encrypted;
  // Only the hashed text gets the extra character. The time and encrypted phrase go out unchanged,
  // so a client that checks the hash sees a mismatch.
  if (faults.wrong_challenge_hash) signed_text += "#";
  auto challenge_hash = crypto_->Hash(signed_text);
  if (!challenge_hash) return refuse(kMalformed);

  // The state is replaced only now that every crypto step has succeeded. logged_in stays false
  // until the reply to the challenge is accepted.
  state = LoginState();
  state.version = kVersion101;
  state.uid = user->uid;
  state.challenged = true;
  state.server_time = server_time;
  state.phrase = phrase;
  LoginReply reply;
  reply.texts.push_back(ChallengeText(kVersion101, server_time, *encrypted, *challenge_hash));
  // The code stays 0 here as well, so a caller has to tell a challenge from an accepted login by
  // the outcome.
  reply.outcome = LoginReply::Outcome::kChallenged;
  return reply;
}

LoginReply CLoginDesk::OnChallengeReply(LoginState& state, std::string_view message,
                                        const SimFaults& faults) {
  (void)faults;
  const std::string server_time = state.server_time.empty() ? ServerTime() : state.server_time;
  // A failed reply uses the challenge up and logs the connection out; the client must start again
  // with a key login.
  auto fail = [&]() {
    state.challenged = false;
    state.logged_in = false;
    return Result101(server_time, kMalformed, LoginReply::Outcome::kRefused);
  };
  // A pending challenge implies that Serves101 held when it was made, so client_prefix is not
  // checked again below.
  if (!state.challenged || crypto_ == nullptr) return fail();
  std::vector<std::string> fields = SplitFields(message);
  if (fields.size() != 4 || ParseDecimal(fields[0]) != kVersion101 ||
      fields[1] != state.server_time) {
    return fail();
  }
  // The hash covers the fields as the client sent them, joined by commas, while the decrypted
  // phrase must equal the one kept in clear. One shows that the message is whole, the other that
  // the client could read the challenge.
  auto hash = crypto_->Hash(std::to_string(kVersion101) + "," + fields[1] + "," + fields[2]);
  auto seed = crypto_->GenSeed(secrets_.client_prefix + "-" + fields[1]);
  auto phrase = seed ? crypto_->Decrypt(*seed, fields[2]) : std::nullopt;
  if (!hash || !SameIgnoringCase(*hash, fields[3]) || !phrase || *phrase != state.phrase) {
    return fail();
  }
  state.challenged = false;
  state.logged_in = true;
  return Result101(server_time, kAccepted, LoginReply::Outcome::kAccepted);
}

}  // namespace msgproxy::sim
