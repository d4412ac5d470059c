/*
 * Reads and writes the XML envelopes that wrap message pull traffic. Both directions derive the
 * key from the envelope's time joined to the pass phrase, so the time travels in clear as an
 * attribute while the ids travel encrypted in the Data element. An envelope ends at its third CR
 * LF, and that is how the reader separates it from the frames that follow in the same body.
 */
#include "tools/sim/pull_envelopes.h"

#include "xml/xml_document.h"

namespace msgproxy::sim {

namespace {

// The position of the third CR LF pair, or npos.
size_t ThirdCrLf(std::string_view text) {
  // For "a\r\nb\r\nc\r\n" the searches hit 1, 4 and 7, and 7 is returned. Each search resumes two
  // characters on, past the pair just found.
  size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    at = text.find("\r\n", n == 0 ? 0 : at + 2);
    if (at == std::string_view::npos) return at;
  }
  return at;
}

bool Text(const XmlDocument& doc, std::string_view path, std::string* text) {
  XmlNode node = SelectElement(doc.root(), path);
  return !node.none() && GetNodeText(node, text);
}

}  // namespace

// On false, *out may already be partly filled, so its fields count only after a true return.
bool ReadRequestEnvelope(std::string_view body, const std::string& pass_phrase,
                         ILoginCrypto& crypto, RequestEnvelope* out, std::string* error) {
  const size_t end = ThirdCrLf(body);
  if (end == std::string_view::npos) {
    *error = "fewer than three CR LF";
    return false;
  }
  // An XmlError thrown inside this block becomes a false return, like the other failures.
  try {
    XmlDocument doc;
    // Only the text before the third CR LF is parsed; the frames behind it are not XML.
    if (LoadXml(body.substr(0, end), &doc) != 1) {
      *error = "the envelope does not load";
      return false;
    }
    XmlNode request = SelectElement(doc.root(), "/Request");
    std::string data;
    if (request.none() || !Text(doc, "/Request/Data", &data)) {
      *error = "no Request or Data";
      return false;
    }
    out->time = GetAttrText(request, "Time");
    std::optional<std::string> seed = crypto.GenSeed(out->time + pass_phrase);
    std::optional<std::string> plain = seed ? crypto.Decrypt(*seed, data) : std::nullopt;
    XmlDocument inner;
    // The plain text holds ClientID and CtxKey side by side, and XML needs a single root element,
    // so a Data element is put around them.
    if (!plain || LoadXml("<Data>" + *plain + "</Data>", &inner) != 1 ||
        !Text(inner, "/Data/ClientID", &out->client_id)) {
      *error = "the data does not decrypt into a ClientID";
      return false;
    }
    // The CtxKey is optional and the result of the read is ignored, so clearing first keeps a
    // reused *out from showing an old key.
    out->ctx_key.clear();
    Text(inner, "/Data/CtxKey", &out->ctx_key);
  } catch (const XmlError&) {
    *error = "no Time";
    return false;
  }
  // The count covers the two characters of the last CR LF, so body.substr(length) starts at the
  // first frame.
  out->length = end + 2;
  return true;
}

std::string ResponseEnvelope(const std::string& time, int err_code, const std::string& client_id,
                             const std::string* ctx_key, const std::string& pass_phrase,
                             ILoginCrypto& crypto, bool garble) {
  // The CR LF between the two elements is part of the text to be encrypted. The envelope's own
  // three pairs are those written around Data and after Response.
  std::string plain = "<ClientID>" + client_id + "</ClientID>";
  if (ctx_key != nullptr) plain += "\r\n<CtxKey>" + *ctx_key + "</CtxKey>";
  // With `garble` the envelope keeps its form and its Time, but its key comes from another phrase
  // than the one the client holds.
  std::optional<std::string> seed =
      crypto.GenSeed(time + (garble ? "not-the-" + pass_phrase : pass_phrase));
  std::optional<std::string> data = seed ? crypto.Encrypt(*seed, plain) : std::nullopt;
  return "<Response Time='" + time + "' ErrCode='" + std::to_string(err_code) + "'>\r\n<Data>" +
         data.value_or("?") + "</Data>\r\n</Response>\r\n";
}

}  // namespace msgproxy::sim
