#include "orders/u0_mgr.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>

namespace msgproxy {

namespace {

constexpr std::chrono::microseconds kFrameSpinWait{250};

// A block of requests and their bytes: the header, then one slot per request (the header's
// address, then the request), then the bytes of all frames.
struct RunBlock {
  std::atomic<size_t> shares;
};
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr size_t kHeaderSize = RoundUp(sizeof(RunBlock));
constexpr size_t kPrefixSize = RoundUp(sizeof(RunBlock*));

bool ChecksumOk(const FrameRef& frame) {
  return frame.length > 0 && frame.data != nullptr &&
         FrameChecksum(frame.data + 1, frame.length - 1) == frame.data[0];
}

}  // namespace

bool CU0Req::MakeRun(const FrameRef* frames, size_t count,
                     std::vector<std::unique_ptr<CReqBase>>* out) {
  size_t good = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!ChecksumOk(frames[i])) continue;
    ++good;
    bytes += frames[i].length;
  }
  if (good == 0) return true;
  const size_t slot = kPrefixSize + RoundUp(sizeof(CU0Req));
  auto* memory =
      static_cast<char*>(::operator new(kHeaderSize + good * slot + bytes, std::nothrow));
  if (memory == nullptr) return false;
  auto* block = new (memory) RunBlock{good};
  char* at = memory + kHeaderSize;
  auto* copy = reinterpret_cast<uint8_t*>(memory + kHeaderSize + good * slot);
  for (size_t i = 0; i < count; ++i) {
    const FrameRef& frame = frames[i];
    if (!ChecksumOk(frame)) continue;
    std::memcpy(copy, frame.data, frame.length);
    *reinterpret_cast<RunBlock**>(at) = block;
    const bool first = at == memory + kHeaderSize;
    out->emplace_back(new (at + kPrefixSize) CU0Req(frame.kind, copy, frame.length, first));
    copy += frame.length;
    at += slot;
  }
  return true;
}

void CU0Req::operator delete(void* request) {
  RunBlock* block = *reinterpret_cast<RunBlock**>(static_cast<char*>(request) - kPrefixSize);
  if (block->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~RunBlock();
    ::operator delete(block);
  }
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
    // Frames come in close succession while data flows: the thread looks for the next one
    // for a while before it sleeps, which spares each frame a wake-up.
    queue->SetSpinWait(kFrameSpinWait);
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
  const FrameRef frame{kind, data, length};
  PostFrames(&frame, 1);
  return 1;
}

void CU0Mgr::PostFrames(const FrameRef* frames, size_t count) {
  if (queue_ == nullptr || count == 0) return;
  // Each posting thread keeps its own list, so that a run costs no allocation of its own.
  thread_local std::vector<std::unique_ptr<CReqBase>> run;
  try {
    run.reserve(count);
    if (!CU0Req::MakeRun(frames, count, &run)) return;
    queue_->AddReqs(run);
  } catch (const std::bad_alloc&) {
    // A transport thread never fails on a frame: frames that cannot be copied are lost.
  }
  run.clear();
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
  if (frame->first_in_run()) handler_->OnFrameRun();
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
