#include "orders/u0_mgr.h"

#include <cstring>
#include <exception>
#include <new>

namespace msgproxy {

CU0Req::CU0Req(int32_t kind, const uint8_t* data, size_t length)
    : kind_(kind), length_(length), data_(std::make_unique_for_overwrite<uint8_t[]>(length)) {
  std::memcpy(data_.get(), data, length);
}

CU0Mgr::CU0Mgr(IFrameHandler* handler) : handler_(handler) {}

CU0Mgr::~CU0Mgr() {
  thread_.reset();  // stops the thread before the queue it drains goes away
  queue_.reset();
}

int32_t CU0Mgr::Start() {
  if (thread_ != nullptr) return 1;
  try {
    auto queue = std::make_unique<CReqQueue>();
    auto thread = std::make_unique<CReqThread>(this);
    queue_ = std::move(queue);
    if (thread->Start() == 0) return 0;
    thread_ = std::move(thread);
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

int32_t CU0Mgr::PostFrame(int32_t kind, const uint8_t* data, size_t length) {
  if (length == 0 || data == nullptr || queue_ == nullptr) return 1;
  if (FrameChecksum(data + 1, length - 1) != data[0]) return 1;
  try {
    queue_->AddReq(std::make_unique<CU0Req>(kind, data, length));
  } catch (const std::bad_alloc&) {
    // A transport thread never fails on a frame: one that cannot be copied is lost.
  }
  return 1;
}

int32_t CU0Mgr::GetReqQueue(CReqQueue** queue) {
  *queue = queue_.get();
  return 0;
}

// The module's threads need no per-thread set-up or clean-up on this platform.
int32_t CU0Mgr::OnReqThreadStart() { return 0; }
int32_t CU0Mgr::OnReqThreadEnd() { return 0; }

int32_t CU0Mgr::ProcessReq(CReqBase* request) {
  const auto* frame = static_cast<const CU0Req*>(request);
  if (handler_ == nullptr || frame->length() == 0) return 0;
  FieldReader reader;
  reader.Attach(frame->data() + 1, frame->length() - 1);  // the text after the checksum byte
  if (frame->kind() == kKindText) {
    handler_->OnCommandFrame(reader);
  } else if (frame->kind() == kKindBinary) {
    if (reader.ParseHeaderLine() == 1) handler_->OnOrderAnswer(reader);
  }
  return 0;
}

}  // namespace msgproxy
