/*
 * Passes what the pull channel asks of its owner on to the worker, or to the worker's host for the
 * access key, keeping nothing itself.
 */
#include "worker/pull_transport.h"

#include "worker/msg_worker.h"
#include "worker/worker_host.h"

namespace msgproxy {

std::string PullChannelTransport::GetAccessKey() { return worker_->host()->GetAccessKey(); }

std::string PullChannelTransport::GetTimeText() { return worker_->GetTimeText(); }

bool PullChannelTransport::GetPassPhrase(std::string* phrase) {
  return worker_->GetPassPhrase(phrase);
}

void PullChannelTransport::OnTransportClose() { worker_->OnTransportClose(); }

}  // namespace msgproxy
