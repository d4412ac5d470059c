// The encrypted XML envelopes of the message pull. Every request body starts with a request
// envelope and every reply with a response envelope; the connection context (ClientID and
// CtxKey) travels encrypted inside them. Each envelope's key is GenSeed of its time text
// followed by the shared pass phrase; each uses a short-lived engine of its own.
//
//   request:  <Request Ver='1.0' Time='20251222-104000'>\r\n<Data>base64</Data>\r\n</Request>\r\n
//   response: <Response Time='...' ErrCode='0'>\r\n<Data>base64</Data>\r\n</Response>\r\n
//   data:     <ClientID>...</ClientID>\r\n<CtxKey>...</CtxKey>     (encrypted into Data)
//
// A response envelope is the text of a reply up to its third CR LF.
#ifndef MSGPROXY_TRANSPORT_HTTP_PULL_ENVELOPE_H_
#define MSGPROXY_TRANSPORT_HTTP_PULL_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msgproxy {

// The longest response envelope read; a longer one is refused unread.
inline constexpr size_t kMaxResponseEnvelope = 16384;

// The plain data of a request envelope: "<ClientID>%s</ClientID>\r\n<CtxKey>%s</CtxKey>"
// with both values XML-escaped (values without '&', '<' and '>' go in as they are).
std::string EnvelopeData(std::string_view client_id, std::string_view ctx_key);

// Builds the request envelope of a request made at `time_text` (the owner's
// "%Y%m%d-%H%M%S"). Returns 1 with `*envelope` set; 0 when the key cannot be made (logs
// "CMsgPull GenSeed Fail") or the data not encrypted (logs "CMsgPull EncryptMessage Fail").
// Never logs a value. Any thread.
int32_t BuildRequestEnvelope(const std::string& time_text, std::string_view client_id,
                             std::string_view ctx_key, const std::string& pass_phrase,
                             std::string* envelope);

// What an accepted (or partly read) response envelope carries.
struct HeadResult {
  bool has_client_id = false;  // the ClientID was read (it replaces the channel's)
  std::string client_id;
  bool has_ctx_key = false;  // the CtxKey was read (replies to kinds 1 and 8 only)
  std::string ctx_key;
};

// Reads the response envelope `text` of a reply to a request of `kind`: loads it, reads the
// Time and ErrCode attributes of "/Response" and the text of "/Response/Data", decrypts that
// with GenSeed(Time + pass phrase) and reads "/Data/ClientID" and, for kinds 1 and 8,
// "/Data/CtxKey" from "<Data>plain</Data>". Returns 1 (accepted) or 0 (refused):
//  - refused unread: longer than kMaxResponseEnvelope;
//  - refused: a text that does not load, a missing element, attribute or text, an ErrCode
//    other than "0" or empty, a key that cannot be made (logs "ParseHeadResultXML GenSeed
//    Fail"), data that does not decrypt (logs "ParseHeadResultXML DecryptData Fail"), or a
//    ClientID or CtxKey that IsXmlText refuses (it would change the next request envelope);
//  - for kinds 1 and 8 a missing CtxKey refuses after the ClientID was read
//    (`has_client_id` is then set: the caller replaces its ClientID all the same).
// Any thread; never throws.
int32_t ParseHeadResultXML(std::string_view text, int32_t kind, const std::string& pass_phrase,
                           HeadResult* out);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_PULL_ENVELOPE_H_
