// CHttpPull: the pull channel over plain HTTP. Every request goes to
// "http://<push host>/HttpPull/<page>?CID=<cid>" with the header "QEL-COOKIE: <access key>";
// every reply starts with a result line ended by CR LF (see pull_result.h). The CID comes from
// the access key for a connect request and from the connect reply's Result element for every
// request after it.
//
//   getdata reply: <Result Code="0"/>\r\n  then frames, carried over from poll to poll
//   other replies: <Result Code="0"/>\r\n  then order answers (binary frames), if any
//
// A refused getdata reply also empties the stream buffer.
#ifndef MSGPROXY_TRANSPORT_HTTP_HTTP_PULL_H_
#define MSGPROXY_TRANSPORT_HTTP_HTTP_PULL_H_

#include <mutex>
#include <string>

#include "runtime/thread_annotations.h"
#include "transport/http/pull_channel.h"

namespace msgproxy {

class CHttpPull final : public CPullChannel {
 public:
  CHttpPull(std::string host, const PullChannelOptions& options)
      : CPullChannel(std::move(host), options) {}
  ~CHttpPull() override { Shutdown(); }

  // The context (CurrentContext) is the CID of the last accepted connect reply (empty after
  // Connect, Login and Logout).
  // The SID attribute of the last accepted connect reply; kept, never sent.
  std::string sid();

 protected:
  std::unique_ptr<CPullReq> MakeRequest(int32_t kind, std::string text,
                                        std::string context) const override;
  // "http://%s/HttpPull/%s?CID=%s": the push host, the page of the kind, the request's CID
  // (a byte that would change the URL's meaning is percent-encoded).
  std::string BuildUrl(const CPullReq& request) const override;
  void PrepareClient(CHttpClient* client) override;
  bool BuildPrefix(const CPullReq&, std::string* prefix) override {
    prefix->clear();
    return true;
  }
  int32_t ProcessPullData(const CPullReq& request, const uint8_t* data, size_t length) override;
  int32_t ProcessReply(const CPullReq& request, const uint8_t* data, size_t length) override;
  std::string ContextLocked() override REQUIRES(context_lock_) { return cid_; }
  void ClearContextLocked() override REQUIRES(context_lock_) { cid_.clear(); }
  const char* Name() const override { return "HttpPull"; }

 private:
  std::string sid_ GUARDED_BY(context_lock_);
  std::string cid_ GUARDED_BY(context_lock_);
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_HTTP_PULL_H_
