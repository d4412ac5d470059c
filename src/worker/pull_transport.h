// A pull channel (CHttpPull or CMsgPull) as the worker's transport of state 3, and the worker
// as the channel's owner. The plain login is the channel's Connect and the key login its Login:
// either is what connects it. Nothing is sent for a keep-alive (the channel polls instead).
#ifndef MSGPROXY_WORKER_PULL_TRANSPORT_H_
#define MSGPROXY_WORKER_PULL_TRANSPORT_H_

#include <memory>
#include <string>

#include "transport/http/pull_channel.h"
#include "worker/msg_transport.h"

namespace msgproxy {

class CMsgWorker;

class PullChannelTransport final : public IMsgTransport, public IPullChannelOwner {
 public:
  // `worker` outlives this adapter; the adapter owns `channel`.
  PullChannelTransport(CMsgWorker* worker, std::unique_ptr<CPullChannel> channel, bool message_pull)
      : worker_(worker), channel_(std::move(channel)), message_pull_(message_pull) {}

  // The channel's Setup with this adapter as its owner and `frames` as its frame sink.
  int32_t Setup(IFrameSink* frames) { return channel_->Setup(this, frames); }
  // Ends every use of the channel (see CPullChannel::Shutdown); the worker calls it before it
  // stops its frame thread, and frees the adapter after.
  void Shutdown() { channel_->Shutdown(); }
  CPullChannel* channel() const { return channel_.get(); }
  // Whether the channel is the message pull (CMsgPull) rather than the HTTP pull.
  bool message_pull() const { return message_pull_; }

  // ---- IMsgTransport ----
  int32_t Connect() override { return channel_->Connect(); }
  int32_t SendLogin(const std::string&) override { return channel_->Connect(); }
  int32_t SendAlive(const std::string&) override { return 1; }
  int32_t SendLogout(const std::string& key) override { return channel_->Logout(key); }
  int32_t SendRef(const std::string& text) override { return channel_->SendC4(text); }
  int32_t SendTag(const std::string& tag) override { return channel_->SendC5(tag); }
  int32_t SendRef2(const std::string& text) override { return channel_->SendC7(text); }
  int32_t SendLoginNew(const std::string& message) override { return channel_->Login(message); }
  int32_t SendChallengeReply(const std::string& reply) override { return channel_->SendCR(reply); }
  int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length) override {
    return channel_->SendOrder(header_line, data, length);
  }
  int32_t IsConnected() override { return channel_->IsConnected(); }
  // Logged in counts only while connected: a channel whose poll or command failed is not
  // ready, though its logged-in flag stands until the next login result.
  int32_t IsLoggedIn() override {
    return channel_->IsConnected() && channel_->IsLoggedIn() ? 1 : 0;
  }
  void SetLoggedIn(int32_t flag) override { channel_->SetLoggedIn(flag); }
  void CloseTransport() override { channel_->StopPolling(); }

  // ---- IPullChannelOwner (the channel's threads and its callers) ----
  std::string GetAccessKey() override;
  std::string GetTimeText() override;
  bool GetPassPhrase(std::string* phrase) override;
  void OnTransportClose() override;

 private:
  CMsgWorker* worker_;  // not owned
  std::unique_ptr<CPullChannel> channel_;
  bool message_pull_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_PULL_TRANSPORT_H_
