// CMsgPull: the pull channel of version-101 users. As CHttpPull, but every request goes to
// "http://<push host>/MsgPull/<page>" (no query, no cookie) with a body that starts with an
// encrypted request envelope, and every reply starts with an encrypted response envelope (see
// pull_envelope.h). The connection context travels inside them: the ClientID (from the access
// key for a connect request, then from every accepted reply) and the CtxKey (from every
// accepted reply to Connect or Login; a reconnect carries the old one until then).
//
// The poll is a POST of the envelope alone. A refused getdata reply leaves the stream buffer
// as it was.
#ifndef MSGPROXY_TRANSPORT_HTTP_MSG_PULL_H_
#define MSGPROXY_TRANSPORT_HTTP_MSG_PULL_H_

#include <mutex>
#include <string>

#include "runtime/thread_annotations.h"
#include "transport/http/pull_channel.h"

namespace msgproxy {

struct HeadResult;

class CMsgPull final : public CPullChannel {
 public:
  CMsgPull(std::string host, const PullChannelOptions& options)
      : CPullChannel(std::move(host), options) {}
  ~CMsgPull() override { Shutdown(); }

  // The context (CurrentContext) is the ClientID of the last accepted reply (empty after
  // Connect, Login and Logout until their reply); a refused reply never empties it.
  // The CtxKey of the last accepted reply to Connect or Login; empty until the first, never
  // emptied.
  std::string ctx_key();

 protected:
  std::unique_ptr<CPullReq> MakeRequest(int32_t kind, std::string text,
                                        std::string context) const override;
  // "http://%s/MsgPull/%s": the push host and the page of the kind.
  std::string BuildUrl(const CPullReq& request) const override;
  void PrepareClient(CHttpClient*) override {}
  // The request envelope with the request's ClientID and the channel's CtxKey.
  bool BuildPrefix(const CPullReq& request, std::string* prefix) override;
  int32_t ProcessPullData(const CPullReq& request, const uint8_t* data, size_t length) override;
  int32_t ProcessReply(const CPullReq& request, const uint8_t* data, size_t length) override;
  std::string ContextLocked() override REQUIRES(context_lock_) { return client_id_; }
  void ClearContextLocked() override REQUIRES(context_lock_) { client_id_.clear(); }
  const char* Name() const override { return "MsgPull"; }

 private:
  // ParseHeadResultXML of the reply's first `head` bytes; keeps what it read when `request`
  // was made for the current connection. 1 or 0.
  int32_t AcceptHead(const CPullReq& request, const uint8_t* data, size_t head);

  std::string client_id_ GUARDED_BY(context_lock_);
  std::string ctx_key_ GUARDED_BY(context_lock_);
};

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_HTTP_MSG_PULL_H_
