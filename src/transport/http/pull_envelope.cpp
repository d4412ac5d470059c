/*
 * Makes the encrypted head of a message pull request and reads the head of a reply. Building
 * escapes the context values, encrypts them and wraps them with the time text; reading decrypts
 * with the Time that the reply itself carries, so the local clock plays no part in it. The values
 * come back in a HeadResult, which can be partly filled even when the return is 0. The engine
 * calls report success as 0, the functions here as 1.
 */
#include "transport/http/pull_envelope.h"

#include "crypto/encrypt_engine.h"
#include "log/pax_log.h"
#include "transport/http/pull_request.h"
#include "transport/http/pull_result.h"
#include "xml/xml_document.h"

namespace msgproxy {

namespace {

// The text of the first element selected by `path`; false when there is none, it has no
// text, or the text is empty.
bool ElementText(const XmlDocument& doc, std::string_view path, std::string* text) {
  XmlNode element = SelectElement(doc.root(), path);
  return !element.none() && GetNodeText(element, text) && !text->empty();
}

// The context values of the decrypted data; `out` is filled as far as they are read.
int32_t ReadData(const std::string& plain, int32_t kind, HeadResult* out) {
  // The plain data is a run of sibling elements, and XML allows one root only, hence the added
  // Data element.
  XmlDocument data;
  if (LoadXml("<Data>" + plain + "</Data>", &data) != 1) return 0;
  std::string client_id;
  if (!ElementText(data, "/Data/ClientID", &client_id) || !IsXmlText(client_id)) return 0;
  // Stored before the CtxKey is looked at, so a connect reply without a CtxKey returns 0 and still
  // hands over its ClientID.
  out->has_client_id = true;
  out->client_id = std::move(client_id);
  if (kind != kPullConnect && kind != kPullLogin) return 1;
  std::string ctx_key;
  if (!ElementText(data, "/Data/CtxKey", &ctx_key) || !IsXmlText(ctx_key)) return 0;
  out->has_ctx_key = true;
  out->ctx_key = std::move(ctx_key);
  return 1;
}

}  // namespace

std::string EnvelopeData(std::string_view client_id, std::string_view ctx_key) {
  return "<ClientID>" + EscapeXmlText(client_id) + "</ClientID>\r\n<CtxKey>" +
         EscapeXmlText(ctx_key) + "</CtxKey>";
}

int32_t BuildRequestEnvelope(const std::string& time_text, std::string_view client_id,
                             std::string_view ctx_key, const std::string& pass_phrase,
                             std::string* envelope) {
  CEncryptEngine engine;
  engine.AcquireContext();  // a failure shows in GenSeed
  std::string seed;
  if (engine.GenSeed(time_text + pass_phrase, &seed) != 0) {
    LogInfo("CMsgPull GenSeed Fail");
    return 0;
  }
  std::string data;
  // The caller's envelope is written only after this step, so a return of 0 leaves it as it was.
  if (engine.EncryptMessage(seed, EnvelopeData(client_id, ctx_key), &data) != 0) {
    LogInfo("CMsgPull EncryptMessage Fail");
    return 0;
  }
  *envelope =
      "<Request Ver='1.0' Time='" + time_text + "'>\r\n<Data>" + data + "</Data>\r\n</Request>\r\n";
  return 1;
}

int32_t ParseHeadResultXML(std::string_view text, int32_t kind, const std::string& pass_phrase,
                           HeadResult* out) {
  *out = HeadResult();
  // Checked before any parsing: 16384 bytes are still read, 16385 are not. The output is already
  // reset, so no earlier result survives a refusal.
  if (text.size() > kMaxResponseEnvelope) return 0;
  try {
    XmlDocument doc;
    if (LoadXml(text, &doc) != 1) return 0;
    XmlNode response = SelectElement(doc.root(), "/Response");
    if (response.none()) return 0;
    const std::string time = GetAttrText(response, "Time");
    const std::string error = GetAttrText(response, "ErrCode");
    if (!error.empty() && error != "0") return 0;
    std::string data;
    if (!ElementText(doc, "/Response/Data", &data)) return 0;

    CEncryptEngine engine;
    engine.AcquireContext();
    std::string seed;
    if (engine.GenSeed(time + pass_phrase, &seed) != 0) {
      LogInfo("ParseHeadResultXML GenSeed Fail");
      return 0;
    }
    std::string plain;
    if (engine.DecryptData(seed, data, &plain) != 0) {
      LogInfo("ParseHeadResultXML DecryptData Fail");
      return 0;
    }
    return ReadData(plain, kind, out);
  } catch (...) {
    // An exception thrown while the CtxKey is read leaves the ClientID already stored in the
    // output.
    return 0;  // any error of the XML layer, or memory running out, refuses the reply
  }
}

}  // namespace msgproxy
