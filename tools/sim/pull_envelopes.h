// The server's side of the message pull's envelopes: reading the request envelope at the
// start of a request body, and writing the response envelope at the start of an answer.
//
//   request:  <Request Ver='1.0' Time='T'>\r\n<Data>b64</Data>\r\n</Request>\r\n
//   response: <Response Time='T' ErrCode='0'>\r\n<Data>b64</Data>\r\n</Response>\r\n
//   data:     <ClientID>..</ClientID>\r\n<CtxKey>..</CtxKey>    under GenSeed(T + pass phrase)
#ifndef MSGPROXY_TOOLS_SIM_PULL_ENVELOPES_H_
#define MSGPROXY_TOOLS_SIM_PULL_ENVELOPES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/sim/login.h"

namespace msgproxy::sim {

struct RequestEnvelope {
  std::string time;
  std::string client_id;
  std::string ctx_key;
  size_t length = 0;  // bytes of the envelope, its third CR LF included
};

// Reads the request envelope that `body` starts with. False (with the reason in *error) when
// the body has fewer than three CR LF pairs, the envelope does not load, lacks Time or Data, or
// its data does not decrypt into a ClientID (the CtxKey may be absent or empty).
bool ReadRequestEnvelope(std::string_view body, const std::string& pass_phrase,
                         ILoginCrypto& crypto, RequestEnvelope* out, std::string* error);

// The response envelope: `client_id` and, when `ctx_key` is not null, the CtxKey encrypted
// under GenSeed(time + pass phrase), or under a key of another phrase when `garble`. An
// envelope that cannot be encrypted carries "?" as its data.
std::string ResponseEnvelope(const std::string& time, int err_code, const std::string& client_id,
                             const std::string* ctx_key, const std::string& pass_phrase,
                             ILoginCrypto& crypto, bool garble = false);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_PULL_ENVELOPES_H_
