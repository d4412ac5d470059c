#include "worker/pull_transport.h"

#include "proxy/proxy.h"
#include "worker/msg_worker.h"

namespace msgproxy {

std::string PullChannelTransport::GetAccessKey() { return worker_->proxy()->GetAccessKey(); }

std::string PullChannelTransport::GetTimeText() { return worker_->GetTimeText(); }

bool PullChannelTransport::GetPassPhrase(std::string* phrase) {
  return worker_->GetPassPhrase(phrase);
}

void PullChannelTransport::OnTransportClose() { worker_->OnTransportClose(); }

}  // namespace msgproxy
