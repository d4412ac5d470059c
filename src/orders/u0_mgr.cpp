#include "orders/u0_mgr.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "runtime/thread_name.h"

namespace msgproxy {

namespace {

constexpr std::chrono::microseconds kFrameSpinWait{250};

// A run's block: the header, then one slot per request (the header's address, then the
// request), then the bytes of the frames.
struct RunBlock {
  std::atomic<size_t> shares;
  RunBlockPool* pool;  // where the block goes back to; null for a block of its own size
};
// Slots are packed as tightly as their members allow: each byte of a slot is written by the
// posting thread and read by the frame thread, a cache line at a time.
constexpr size_t kAlign = std::max(alignof(RunBlock), alignof(CU0Req));
constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr size_t kHeaderSize = RoundUp(sizeof(RunBlock));
constexpr size_t kPrefixSize = RoundUp(sizeof(RunBlock*));
constexpr size_t kSlotSize = kPrefixSize + RoundUp(sizeof(CU0Req));

// A kept block holds the run of one full receive buffer of 80-byte frames; larger runs (many
// tiny frames) take a block of their own size.
constexpr size_t kPooledBlockSize = 160 * 1024;
constexpr size_t kPooledBlocks = 8;  // at most this many are kept while unused
static_assert(kSlotSize <= 80, "a slot fits in the bytes of a usual frame");
static_assert(kHeaderSize + (kReceiveBufferSize / 80 + 1) * (kSlotSize + 80) <= kPooledBlockSize,
              "a kept block holds the run of a full receive buffer of 80-byte frames");

bool ChecksumOk(const FrameRef& frame) {
  return frame.length > 0 && frame.data != nullptr &&
         FrameChecksum(frame.data + 1, frame.length - 1) == frame.data[0];
}

}  // namespace

// Blocks of handled runs, kept for the next runs: a block freed and allocated again for every
// receive costs the posting thread fresh pages (the allocator gives them back to the system).
// Kept alive by its owner and by every pooled block in use, so a block released after its
// queue is gone still finds it.
class RunBlockPool {
 public:
  RunBlockPool() = default;
  RunBlockPool(const RunBlockPool&) = delete;
  RunBlockPool& operator=(const RunBlockPool&) = delete;

  // A block of kPooledBlockSize bytes with a reference for it, or null when memory runs out.
  void* Take() {
    void* block = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        block = free_.back();
        free_.pop_back();
      }
    }
    if (block == nullptr) block = ::operator new(kPooledBlockSize, std::nothrow);
    if (block != nullptr) refs_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  // Takes back a block from Take and its reference.
  void Give(void* block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (free_.size() < kPooledBlocks) {
        free_.push_back(block);
        block = nullptr;
      }
    }
    ::operator delete(block);
    Release();
  }
  // Gives up one reference; the last one frees the pool and its blocks.
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (void* block : free_) ::operator delete(block);
    delete this;
  }

 private:
  ~RunBlockPool() = default;

  std::mutex mutex_;
  std::vector<void*> free_;      // guarded by mutex_; reserved for kPooledBlocks
  std::atomic<size_t> refs_{1};  // the owner's
};

bool CU0Req::MakeRun(const FrameRef* frames, size_t count, RunBlockPool* pool,
                     std::vector<std::unique_ptr<CReqBase>>* out) {
  size_t good = 0;
  size_t bytes = 0;      // of the good frames
  size_t all_bytes = 0;  // of every frame
  bool in_order = true;
  // Whether each frame's checksum is right, for the second pass (one list per posting thread).
  thread_local std::vector<uint8_t> ok_list;
  ok_list.resize(count);
  uint8_t* const ok = ok_list.data();
  for (size_t i = 0; i < count; ++i) {
    const FrameRef& frame = frames[i];
    if (frame.data == nullptr || (i > 0 && frame.data < frames[i - 1].data + frames[i - 1].length))
      in_order = false;
    all_bytes += frame.length;
    ok[i] = ChecksumOk(frame) ? 1 : 0;
    if (ok[i] == 0) continue;
    ++good;
    bytes += frame.length;
  }
  if (good == 0) return true;
  // The frames of a scan follow each other in one buffer: they are copied in one pass with the
  // few bytes between them (envelope bytes, a dropped frame), unless those are many.
  const uint8_t* span_start = frames[0].data;
  const size_t span =
      in_order ? static_cast<size_t>(frames[count - 1].data + frames[count - 1].length - span_start)
               : 0;
  const bool one_copy = span > 0 && span <= 2 * all_bytes + 1024;
  const size_t need = kHeaderSize + good * kSlotSize + (one_copy ? span : bytes);
  char* memory;
  if (pool != nullptr && need <= kPooledBlockSize) {
    memory = static_cast<char*>(pool->Take());
  } else {
    pool = nullptr;
    memory = static_cast<char*>(::operator new(need, std::nothrow));
  }
  if (memory == nullptr) return false;
  auto* block = new (memory) RunBlock{{good}, pool};
  char* at = memory + kHeaderSize;
  auto* copy = reinterpret_cast<uint8_t*>(memory + kHeaderSize + good * kSlotSize);
  if (one_copy) std::memcpy(copy, span_start, span);
  // A kept block's lines were last read by the frame thread's processor. Cleared in one sweep
  // of whole lines, they are taken over at once; slot by slot, each of the slots' stores waited
  // for its line (about a fifth of this thread's time).
  std::memset(at, 0, good * kSlotSize);
  for (size_t i = 0; i < count; ++i) {
    const FrameRef& frame = frames[i];
    if (ok[i] == 0) continue;
    const uint8_t* data = copy;
    if (one_copy) {
      data = copy + (frame.data - span_start);
    } else {
      std::memcpy(copy, frame.data, frame.length);
      copy += frame.length;
    }
    *reinterpret_cast<RunBlock**>(at) = block;
    const bool first = at == memory + kHeaderSize;
    auto* request = new (at + kPrefixSize) CU0Req(frame.kind, data, frame.length, first);
    out->emplace_back(request);
    // The fields of a pushed record are read here, from the bytes the checksum has just read
    // (the copy may bypass the cache), so that the frame thread does not read them again; the
    // places are offsets, the same in the copy.
    if (frame.kind == kKindText) {
      const std::string_view text(reinterpret_cast<const char*>(frame.data) + 1, frame.length - 1);
      request->is_tick_ = ReadTickFields(text, &request->tick_);
    }
    at += kSlotSize;
  }
  return true;
}

void CU0Req::operator delete(void* request) {
  RunBlock* block = *reinterpret_cast<RunBlock**>(static_cast<char*>(request) - kPrefixSize);
  if (block->shares.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  RunBlockPool* pool = block->pool;
  block->~RunBlock();
  if (pool != nullptr) {
    pool->Give(block);
  } else {
    ::operator delete(block);
  }
}

CU0Mgr::CU0Mgr(IFrameHandler* handler) : handler_(handler), pool_(new RunBlockPool) {}

CU0Mgr::~CU0Mgr() {
  thread_.reset();  // stops the thread before the queue it drains goes away
  queue_.reset();
  pool_->Release();  // blocks still in use (by an abandoned thread) keep it alive
}

int32_t CU0Mgr::Start() {
  if (thread_ != nullptr) return 1;
  try {
    auto queue = std::make_unique<CReqQueue>();
    // Frames come in close succession while data flows: the thread looks for the next one
    // for a while before it sleeps, which spares each frame a wake-up (a look that finds
    // nothing makes the next one shorter, so an idle or slow link costs next to nothing).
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
    if (!CU0Req::MakeRun(frames, count, pool_, &run)) return;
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

// The thread needs no set-up on this platform but its name.
int32_t CU0Mgr::OnReqThreadStart() {
  NameThisThread(kFrameThreadName);
  return 0;
}
int32_t CU0Mgr::OnReqThreadEnd() { return 0; }

int32_t CU0Mgr::ProcessReq(CReqBase* request) {
  const auto* frame = static_cast<const CU0Req*>(request);
  if (handler_ == nullptr || frame->length() == 0) return 0;
  if (frame->first_in_run()) handler_->OnFrameRun();
  const auto* next = static_cast<const CU0Req*>(queue_->PeekTaken());
  if (next != nullptr && next->is_tick()) {
    handler_->OnNextTick(next->text(), &next->tick());
  } else {
    handler_->OnNextTick({}, nullptr);
  }
  if (frame->is_tick()) {
    handler_->OnTickFrame(frame->text(), frame->tick());
    return 0;
  }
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
