/*
 * Sends pull requests with the CID in the URL query and judges replies by their result line.
 * DoRequest in CPullChannel drives these hooks, passing a getdata reply to ProcessPullData and
 * other replies to ProcessReply. Connect and login replies store sid_ and cid_ under
 * context_lock_, and later requests carry that CID.
 */
#include "transport/http/http_pull.h"

#include "transport/http/http_client.h"
#include "transport/http/pull_result.h"

namespace msgproxy {

std::string CHttpPull::sid() {
  MutexLock lock(context_lock_);
  return sid_;
}

std::unique_ptr<CPullReq> CHttpPull::MakeRequest(int32_t kind, std::string text,
                                                 std::string context) const {
  return std::make_unique<CMsgHttpPullReq>(kind, std::move(text), std::move(context));
}

std::string CHttpPull::BuildUrl(const CPullReq& request) const {
  return "http://" + host() + "/HttpPull/" + std::string(PullPage(request.kind)) +
         "?CID=" + EncodeUrlValue(request.context);
}

void CHttpPull::PrepareClient(CHttpClient* client) {
  client->SetHeader("QEL-COOKIE", owner()->GetAccessKey());
}

int32_t CHttpPull::ProcessPullData(const CPullReq& request, const uint8_t* data, size_t length) {
  // The 0 does not mark the channel as disconnected, because ApplyResult ignores results from an
  // earlier connection.
  if (!IsCurrent(request)) return 0;
  const size_t line_end = FindCrLf(data, length, 1);
  if (line_end == length) return 0;
  if (!CheckResult(std::string_view(reinterpret_cast<const char*>(data), line_end))) {
    ResetStream();
    return 0;
  }
  // The stream starts after the CR LF: an 18-byte result line puts its first byte at offset 20.
  return FeedStream(data + line_end + 2, length - line_end - 2) ? 1 : 0;
}

int32_t CHttpPull::ProcessReply(const CPullReq& request, const uint8_t* data, size_t length) {
  if (length == 0) return 0;
  ReplyLineTest test;
  if (request.kind == kPullConnect || request.kind == kPullLogin) {
    test = [this, &request](std::string_view head) {
      std::string sid;
      std::string cid;
      const int32_t accepted = ParseConnectResult(head, &sid, &cid);
      // NextConnection changes the connection number and clears cid_ under this same lock, so a
      // late reply cannot put an old CID back.
      MutexLock lock(context_lock_);
      if (!IsCurrent(request)) return accepted != 0;  // a connect begun before the latest
      sid_ = std::move(sid);
      cid_ = std::move(cid);
      return accepted != 0;
    };
  } else {
    test = [](std::string_view head) { return CheckResult(head) != 0; };
  }
  return ScanCommandReply(data, length, 0, test, *frames());
}

}  // namespace msgproxy
