/*
 * Exchanges pull requests and replies whose context travels inside encrypted envelopes.
 * BuildPrefix writes the envelope before the command frame, and both reply handlers pass the head
 * of a reply to AcceptHead before using what follows. AcceptHead updates client_id_ and ctx_key_
 * under context_lock_, and these feed the envelopes of later requests.
 */
#include "transport/http/msg_pull.h"

#include "log/pax_log.h"
#include "transport/http/pull_envelope.h"
#include "transport/http/pull_result.h"

namespace msgproxy {

std::string CMsgPull::ctx_key() {
  MutexLock lock(context_lock_);
  return ctx_key_;
}

std::unique_ptr<CPullReq> CMsgPull::MakeRequest(int32_t kind, std::string text,
                                                std::string context) const {
  return std::make_unique<CMsgMsgPullReq>(kind, std::move(text), std::move(context));
}

std::string CMsgPull::BuildUrl(const CPullReq& request) const {
  return "http://" + host() + "/MsgPull/" + std::string(PullPage(request.kind));
}

bool CMsgPull::BuildPrefix(const CPullReq& request, std::string* prefix) {
  std::string phrase;
  if (!owner()->GetPassPhrase(&phrase)) {
    LogInfo("CMsgPull GenSeed Fail");  // no key can be made without the pass phrase
    return false;
  }
  // The ClientID was fixed when the request was made, but the CtxKey is read now, so a queued
  // command uses the latest one. ctx_key() takes context_lock_ itself, so the caller must not hold
  // it.
  return BuildRequestEnvelope(owner()->GetTimeText(), request.context, ctx_key(), phrase, prefix) !=
         0;
}

int32_t CMsgPull::AcceptHead(const CPullReq& request, const uint8_t* data, size_t head) {
  std::string phrase;
  if (!owner()->GetPassPhrase(&phrase)) {
    LogInfo("ParseHeadResultXML GenSeed Fail");
    return 0;
  }
  HeadResult read;
  const int32_t accepted = ParseHeadResultXML(
      std::string_view(reinterpret_cast<const char*>(data), head), request.kind, phrase, &read);
  MutexLock lock(context_lock_);
  if (!IsCurrent(request)) return accepted;  // the context of a connection that is gone
  // A field absent from the reply leaves the stored value as it was.
  if (read.has_client_id) client_id_ = std::move(read.client_id);
  if (read.has_ctx_key) ctx_key_ = std::move(read.ctx_key);
  return accepted;
}

int32_t CMsgPull::ProcessPullData(const CPullReq& request, const uint8_t* data, size_t length) {
  if (!IsCurrent(request)) return 0;
  // The head runs up to the third CR LF. If that pair starts at offset 120, the stream data begins
  // at 122.
  const size_t head = FindCrLf(data, length, 3);
  // Without a full head the poll fails, and for the current connection ApplyResult then marks the
  // channel as not connected.
  if (head == length) return 0;
  if (!AcceptHead(request, data, head)) return 0;  // the stream stays as it is
  return FeedStream(data + head + 2, length - head - 2) ? 1 : 0;
}

int32_t CMsgPull::ProcessReply(const CPullReq& request, const uint8_t* data, size_t length) {
  if (length == 0) return 0;
  const size_t head = FindCrLf(data, length, 3);
  if (head == length) return 1;  // fewer than three CR LF pairs: accepted without a test
  if (!AcceptHead(request, data, head)) return 0;
  // No line test is passed, because AcceptHead has already judged the reply; the scan starts just
  // past the head.
  return ScanCommandReply(data, length, head + 2, nullptr, *frames());
}

}  // namespace msgproxy
