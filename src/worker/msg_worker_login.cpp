// The login handshake: the plain and the key login, the server's challenge and its results,
// the client tag, resubscription and the other-trade-key logins. The handlers run on the frame
// thread; secrets never reach a log line.
#include <strings.h>

#include <cstdio>

#include "crypto/text_codecs.h"
#include "log/log_text.h"
#include "log/pax_log.h"
#include "orders/field_reader.h"
#include "store/msg_item.h"
#include "worker/msg_transport.h"
#include "worker/msg_worker.h"
#include "worker/pull_transport.h"
#include "worker/worker_host.h"

namespace msgproxy {

namespace {

// Builds the text that both hashes of the challenge exchange cover: format "%d,", number 101 and
// texts T and E give "101,T,E". The buffer holds the longest int32_t, 11 characters, with the
// comma and the end mark.
std::string Format(const char* format, int32_t number, const std::string& a, const std::string& b) {
  char head[16];
  std::snprintf(head, sizeof(head), format, number);
  return head + a + "," + b;
}

}  // namespace

// Masks by position, so it depends on the field order that GetLoginAccessKey writes:
// "101;T;U;K;E;H;S;G" keeps 101, T, U, S and G and hides K, E and H. A message with fewer than
// four fields comes back as it was.
std::string MaskLoginMessage(const std::string& message) {
  // version;tag;UID;access key[;encrypted trade key;hash;time;tag2]
  std::string masked;
  size_t field = 0;
  size_t start = 0;
  // The bound includes size() so that an empty field after a final ';' is kept; the last field
  // sets start to size() + 1, which ends the loop.
  while (start <= message.size()) {
    size_t end = message.find(';', start);
    if (end == std::string::npos) end = message.size();
    if (field > 0) masked += ';';
    if (field == 3 || field == 4 || field == 5) {
      masked += kLogMask;
    } else {
      masked.append(message, start, end - start);
    }
    ++field;
    start = end + 1;
  }
  return masked;
}

// Readies the worker's shared engine on first need. The flag is set only after a success, so after
// a failure the next caller tries again.
bool CMsgWorker::EnsureEngine() {
  if (engine_ready_.load()) return true;
  if (engine_.AcquireContext() != 0) return false;
  engine_ready_ = true;
  return true;
}

// The settings are loaded anew on each call. `why` is written only on failure and must not be null
// here, so callers with an optional `why` point it at a local string first.
bool CMsgWorker::LoadSettings(SharedSettings* settings, std::string* why) {
  std::string error;
  if (options_.load_settings(settings, &error)) return true;
  *why = "shared settings unusable: " + error;  // names the variables, never a value
  return false;
}

bool CMsgWorker::GetPassPhrase(std::string* phrase) {
  SharedSettings settings;
  std::string why;
  if (!LoadSettings(&settings, &why)) {
    LogError("Message pull envelope cannot be made: %s %s", why.c_str(), AddressText().c_str());
    return false;
  }
  *phrase = std::move(settings.pass_phrase);
  return true;
}

const char* CMsgWorker::TransportName(int32_t state) {
  switch (state) {
    case kStatePush:
      return "PushSocket";
    case kStateHttpSocket:
      return "HttpSocket";
    default:
      return pull_channel_ && pull_channel_->message_pull() ? "MsgPull" : "HttpPull";
  }
}

// ---- the access-key message ----

int32_t CMsgWorker::LoginNew2(const std::string& trade_key, const std::string& credential2,
                              const std::string& time_text, std::string* block, std::string* why) {
  // The block is "encrypted trade key;hash;time". The time is part of both the encryption seed and
  // the hashed text, so the same string must go into all three places. `block` is written only
  // when every step has succeeded.
  std::string reason;
  if (why == nullptr) why = &reason;
  SharedSettings settings;
  if (!LoadSettings(&settings, why)) return 0;
  CEncryptEngine engine;
  engine.AcquireContext();
  std::string seed;
  if (engine.GenSeed(time_text + settings.pass_phrase, &seed) != 0) {
    LogInfo("LoginNew2 GenSeed Fail");
    *why = "the key of the trade key's encryption cannot be made";
    return 0;
  }
  std::string encrypted;
  if (engine.EncryptMessage(seed, trade_key, &encrypted) != 0) {
    LogInfo("LoginNew2 EncryptMessage Fail");
    *why = "the trade key cannot be encrypted";
    return 0;
  }
  std::string hash;
  if (!EnsureEngine() || engine_.HashMessage(credential2 + time_text, &hash) != 0) {
    LogInfo("LoginNew2 HashMessage Fail");
    *why = "the second credential cannot be hashed";
    return 0;
  }
  *block = encrypted + ";" + hash + ";" + time_text;
  return 1;
}

// Version 101 gives "101;tag;UID;access key;encrypted trade key;hash;time;tag2", version 200 stops
// after the access key, and any other version does the same under the number 100. Only 101 uses
// the trade key and the second credential, and only it can fail; `message` is then left alone.
int32_t CMsgWorker::GetLoginAccessKey(const std::string& uid, const std::string& trade_key,
                                      const std::string& credential2, const std::string& time_text,
                                      const std::string& client_tag2, std::string* message) {
  const int32_t version = LoginVersionNumber();
  const std::string head = host_->GetClientTag() + ";" + uid + ";" + host_->GetAccessKey();
  if (version == 101) {
    std::string block;
    std::string why;
    if (!LoginNew2(trade_key, credential2, time_text, &block, &why)) {
      LogError("Key login of UID=%s cannot be built: %s %s", uid.c_str(), why.c_str(),
               AddressText().c_str());
      return 0;
    }
    *message = "101;" + head + ";" + block + ";" + client_tag2;
  } else if (version == 200) {
    *message = "200;" + head;
  } else {
    *message = "100;" + head;
  }
  return 1;
}

// ---- results and the challenge ----

void CMsgWorker::LoginFailed() {
  SetLoggedIn(0);
  ReportStatus(kMsgStatusLoginFailed, 0);
}

void CMsgWorker::OnLoginResult(std::string_view key_echo, int32_t code) {
  if (key_echo != host_->GetAccessKey()) return;  // not the answer to our login
  if (code != 0) {
    SetLoggedIn(0);
    LogInfo("Push Login Fail %s", AddressText().c_str());
    LogError("Login refused by the server: D1 result %02d (a wrong access key or user?) %s", code,
             AddressText().c_str());
    ReportStatus(kMsgStatusLoginFailed, 0);
    return;
  }
  last_alive_ = Now();  // before the worker reads as ready: a ready worker has its login's stamp
  SetLoggedIn(1);
  SendClientTag();
  ResubscribeItems();
  LogInfo("Push Login OK %s", AddressText().c_str());
  // The second argument is 0 for the first successful plain login and 1 for a later one, so the
  // count must be read before it goes up.
  ReportStatus(kMsgStatusLoggedIn, login_count_.load() > 0 ? 1 : 0);
  login_count_ += 1;
}

void CMsgWorker::ChallengeFailed(const char* why) {
  LogError("Login challenge failed: %s %s", why, AddressText().c_str());
  LoginFailed();
}

// A challenge is "version;server time;encrypted phrase;hash"; further fields are ignored.
// VerifyHash must come before ReplyChallenge, since it stores the time and phrase that the reply
// is made from. The reply does not log the worker in: OnLoginNewResult decides that.
void CMsgWorker::OnLoginChallenge(FieldReader& reader) {
  std::vector<std::string> fields = SplitText(reader.ReadRest(), ';');
  if (fields.size() < 4) {
    LogInfo("Push Socket get wrong LoginNewChallenge! %s", AddressText().c_str());
    ChallengeFailed("the challenge has fewer than 4 fields");
    return;
  }
  if (ParseDecimal(fields[0]) != LoginVersionNumber()) {
    ChallengeFailed("the challenge is for another login version");
    return;
  }
  std::string why;
  if (!VerifyHash(fields[1], fields[2], fields[3], &why)) {
    LogInfo("Push Socket LoginNewChallenge Hash Error! %s", AddressText().c_str());
    ChallengeFailed(why.c_str());
    return;
  }
  if (!ReplyChallenge(&why)) {
    ChallengeFailed(why.c_str());
    return;
  }
  last_alive_ = Now();
}

// Checks the hash over "version,server time,encrypted phrase" before decrypting anything. The
// phrase's key comes from the server prefix, "-" and the server time. The two members take the new
// challenge's values only once the decryption has worked.
int32_t CMsgWorker::VerifyHash(const std::string& server_time, const std::string& encrypted,
                               const std::string& hash, std::string* why) {
  std::string reason;
  if (why == nullptr) why = &reason;
  *why = "the challenge cannot be checked";
  if (!EnsureEngine()) return 0;
  const int32_t version = LoginVersionNumber();
  std::string computed;
  if (engine_.HashMessage(Format("%d,", version, server_time, encrypted), &computed) != 0) {
    return 0;
  }
  // Letter case is ignored in the comparison. On a mismatch both members are emptied, which makes
  // ReplyChallenge refuse until a later challenge has passed.
  if (strcasecmp(computed.c_str(), hash.c_str()) != 0) {
    server_time_.clear();
    challenge_phrase_.clear();
    LogInfo("MsgWorker VerifyHash FAILE! %s", AddressText().c_str());
    *why = "the challenge's hash does not match";
    return 0;
  }
  SharedSettings settings;
  if (!LoadSettings(&settings, why)) return 0;
  std::string seed;
  std::string phrase;
  *why = "the challenge phrase cannot be decrypted";
  if (engine_.GenSeed(settings.server_prefix + "-" + server_time, &seed) != 0) return 0;
  if (engine_.DecryptData(seed, encrypted, &phrase) != 0) return 0;
  server_time_ = server_time;
  challenge_phrase_ = phrase;
  LogInfo("MsgWorker VerifyHash Succeeded! ServerTime=%s, ChallengePhrase=%s %s",
          server_time.c_str(), kLogMask, AddressText().c_str());
  return 1;
}

// Sends the decrypted phrase back under a key made from the client prefix and the same server
// time. The reply has the challenge's layout, "version;time;encrypted phrase;hash", with
// semicolons on the wire but commas in the hashed text.
int32_t CMsgWorker::ReplyChallenge(std::string* why) {
  std::string reason;
  if (why == nullptr) why = &reason;
  *why = "the challenge reply cannot be built";
  if (server_time_.empty() || challenge_phrase_.empty()) return 0;
  if (!EnsureEngine()) return 0;
  SharedSettings settings;
  if (!LoadSettings(&settings, why)) return 0;
  *why = "the challenge reply cannot be built";
  const int32_t version = LoginVersionNumber();
  std::string seed;
  std::string encrypted;
  std::string hash;
  if (engine_.GenSeed(settings.client_prefix + "-" + server_time_, &seed) != 0) return 0;
  if (engine_.EncryptMessage(seed, challenge_phrase_, &encrypted) != 0) return 0;
  if (engine_.HashMessage(Format("%d,", version, server_time_, encrypted), &hash) != 0) return 0;
  char head[16];
  std::snprintf(head, sizeof(head), "%d;", version);
  const std::string reply = head + server_time_ + ";" + encrypted + ";" + hash;
  IMsgTransport* transport = CurrentTransport();
  *why = "the challenge reply cannot be sent";
  return transport ? transport->SendChallengeReply(reply) : 0;
}

// Reads "version;server time;code". A set `error` clears the login flag and reports a failed
// login; a `status` left at 0 means that nothing is reported.
void CMsgWorker::OnLoginNewResult(FieldReader& reader) {
  std::vector<std::string> fields = SplitText(reader.ReadRest(), ';');
  int32_t status = 0;
  const char* error = nullptr;
  if (fields.size() < 3) {
    LogInfo("Push Socket get wrong LoginNewResult! %s", AddressText().c_str());
    error = "SC_E_UNKNOWN";
  } else if (ParseDecimal(fields[0]) != LoginVersionNumber()) {
    error = "SC_E_VERSION";
  } else {
    // Unsigned, so that negative codes count as above 99.
    const uint32_t code = static_cast<uint32_t>(ParseDecimal(fields[2]));
    switch (code) {
      // The tag goes first, then the keys of the other users, then the subscriptions. Unlike the
      // plain login, this one leaves login_count_ alone.
      case 0:
        server_time_ = fields[1];
        last_alive_ = Now();  // before the worker reads as ready, as for the plain login
        SetLoggedIn(1);
        SendClientTag();
        SendOtherTradeKey(std::string());
        ResubscribeItems();
        LogInfo("Push LoginNew OK %s", AddressText().c_str());
        status = kMsgStatusLoggedIn;
        break;
      case 1:
        error = "SC_E_QELKEY";
        break;
      case 2:
        error = "SC_E_VERSION";
        break;
      case 3:
        error = "SC_E_ALIVE";
        break;
      case 4:
        error = "SC_E_NOOBJ";
        break;
      case 5:
        error = "SC_E_TRADEKEY";
        break;
      // Another user's key was accepted: the server time and the alive stamp are renewed, but the
      // login flag is not touched and nothing is subscribed again.
      case 6:
        server_time_ = fields[1];
        last_alive_ = Now();
        LogInfo("Push OtherTradeKey OK %s", AddressText().c_str());
        status = kMsgStatusLoggedIn;
        break;
      // A refused key of another user does not end the session: no error is set, so the login flag
      // stands and no status goes out.
      case 7:
        LogInfo("Push OtherTradeKey Fail %s", AddressText().c_str());
        break;
      case 99:
        error = "SC_E_UNKNOWN";
        break;
      default:
        break;
    }
  }
  if (error != nullptr) {
    SetLoggedIn(0);
    status = kMsgStatusLoginFailed;
    LogInfo("Push LoginNew Fail, ErrorCode=%s %s", error, AddressText().c_str());
    // The code is text from the server, so it passes through LogSafeText before it is logged; with
    // fewer than three fields there is none to show.
    const std::string result = fields.size() >= 3 ? fields[2] : std::string("none");
    LogError("Login refused by the server: SR result %s (%s) %s", LogSafeText(result).c_str(),
             error, AddressText().c_str());
  }
  if (status != 0) ReportStatus(status, 0);
}

// ---- after a login ----

int32_t CMsgWorker::SendClientTag() {
  // Without a transport the result is 0 and there is nothing to close; a failed send closes the
  // transport it went to.
  IMsgTransport* transport = CurrentTransport();
  if (transport == nullptr) return 0;
  if (transport->SendTag(host_->GetClientTag())) return 1;
  transport->CloseTransport();
  return 0;
}

void CMsgWorker::ResubscribeItems() {
  for (CMsgItem* item : ItemsSnapshot()) item->Resubscribe();
}

// Sends a key login for each distinct UID other than the first user's: users A, B, A, C give
// messages for B and C. `uid` only decides whether to run at all: one already sent ends the call
// with 1. The first failure ends it with 0, and the users after it get no message.
int32_t CMsgWorker::SendOtherTradeKey(const std::string& uid) {
  std::vector<User> users;
  {
    // The list is copied so that users_lock_ is not held while messages are built and sent;
    // sent_lock_ too is held only for each look at the set.
    MutexLock lock(users_lock_);
    if (users_.empty() || ParseDecimal(login_version_) != 101) return 1;
    users = users_;
  }
  {
    MutexLock lock(sent_lock_);
    if (other_trade_keys_sent_.count(uid) > 0) return 1;
  }
  std::set<std::string> seen{users.front().uid};
  const std::string client_tag2 = host_->GetClientTag2();
  for (size_t i = 1; i < users.size(); ++i) {
    const User& user = users[i];
    if (!seen.insert(user.uid).second) continue;
    const std::string time_text = GetTimeText();
    std::string message;
    if (!GetLoginAccessKey(user.uid, user.trade_key, user.credential2, time_text, client_tag2,
                           &message)) {
      LogInfo("SendOtherTradeKey GetLoginAccessKey Fail %s", AddressText().c_str());
      return 0;
    }
    {
      MutexLock lock(sent_lock_);
      other_trade_keys_sent_.insert(user.uid);
    }
    // Read once, so that the transport used and the name logged on a failure belong to the same
    // state.
    const int32_t state = state_.load();
    IMsgTransport* transport = TransportOf(state);
    if (transport == nullptr) continue;  // no transport in use: nothing is sent
    if (!transport->SendLoginNew(message)) {
      transport->CloseTransport();
      LogInfo("%s SendOtherTradeKey Fail %s UID=%s TradeKey=%s Time=%s", TransportName(state),
              AddressText().c_str(), user.uid.c_str(), kLogMask, time_text.c_str());
      return 0;
    }
  }
  return 1;
}

}  // namespace msgproxy
