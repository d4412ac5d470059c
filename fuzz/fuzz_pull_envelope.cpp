// The response envelopes of the message pull as the channel reads them: ParseHeadResultXML of
// arbitrary text for each kind, and of a well-formed envelope whose encrypted data is the
// fuzzer's bytes (so the decrypted XML is arbitrary too). Whatever is accepted carries values
// that can go into the next request envelope unchanged. Never crashes, leaks or hangs.
//
// Input: byte 0 selects the kind and whether the rest is the envelope or its plain data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/encrypt_engine.h"
#include "transport/http/pull_envelope.h"
#include "transport/http/pull_request.h"
#include "transport/http/pull_result.h"

namespace {

const std::string kPhrase = "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b";
const std::string kTime = "20251222-104000";

void Check(bool condition) {
  if (!condition) std::abort();
}

void Read(const std::string& text, int32_t kind) {
  msgproxy::HeadResult head;
  const int32_t accepted = msgproxy::ParseHeadResultXML(text, kind, kPhrase, &head);
  if (accepted == 1) Check(head.has_client_id);
  if (head.has_client_id) Check(msgproxy::IsXmlText(head.client_id) && !head.client_id.empty());
  if (head.has_ctx_key) Check(msgproxy::IsXmlText(head.ctx_key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t kinds[] = {msgproxy::kPullConnect, msgproxy::kPullGetData, msgproxy::kPullRef,
                           msgproxy::kPullLogin};
  const int32_t kind = kinds[data[0] % 4];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) {
    static msgproxy::CEncryptEngine* engine = [] {
      auto* e = new msgproxy::CEncryptEngine();
      e->AcquireContext();
      return e;
    }();
    std::string seed;
    std::string encrypted;
    if (rest.empty() || engine->GenSeed(kTime + kPhrase, &seed) != 0 ||
        engine->EncryptMessage(seed, rest, &encrypted) != 0) {
      return 0;
    }
    Read("<Response Time='" + kTime + "' ErrCode='0'>\r\n<Data>" + encrypted +
             "</Data>\r\n</Response>",
         kind);
  } else {
    Read(rest, kind);
  }
  return 0;
}
