#include "orders/u0_mgr.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "orders/run_block_pool.h"
#include "runtime/cpu_relax.h"
#include "runtime/prefetch.h"
#include "runtime/short_slice.h"
#include "runtime/thread_name.h"

namespace msgproxy {

namespace {

constexpr std::chrono::microseconds kFrameSpinWait{250};

// A run's block: its header and the run, then one slot per frame, then the bytes of the frames.
// Blocks and slots are aligned to cache lines: each slot is written by the posting thread and
// read by the frame thread, a line at a time.
struct RunBlock {
  RunBlockPool* pool;  // where the block goes back to; null for a block of its own size
};
constexpr size_t kLine = kCacheLine;
constexpr size_t kPage = 4096;
constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
constexpr size_t kRunOffset = RoundUp(sizeof(RunBlock), alignof(CU0Run));
constexpr size_t kHeaderSize = RoundUp(kRunOffset + sizeof(CU0Run), kLine);
constexpr size_t kSlotSize = RoundUp(sizeof(CU0Frame), kLine);
static_assert(kRunBlockAlignment == kLine, "run blocks are aligned to cache lines");

// A kept block holds the run of one full receive buffer of 80-byte frames; larger runs (many
// tiny frames) take a block of their own size.
static_assert(kSlotSize == kLine && kLine % alignof(CU0Frame) == 0,
              "a frame's slot is one cache line");
static_assert(kHeaderSize + (kReceiveBufferSize / 80 + 1) * (kSlotSize + 80) <= kPooledBlockSize,
              "a kept block holds the run of a full receive buffer of 80-byte frames");

bool ChecksumOk(const FrameRef& frame) {
  return frame.length > 0 && frame.data != nullptr &&
         FrameChecksum(frame.data + 1, frame.length - 1) == frame.data[0];
}

}  // namespace

std::unique_ptr<CU0Run> CU0Run::Make(const FrameRef* frames, size_t count, RunBlockPool* pool) {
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
  if (good == 0) return nullptr;
  // The frames of a scan follow each other in one buffer: they are copied in one pass with the
  // few bytes between them (envelope bytes, a dropped frame), unless those are many.
  const uint8_t* span_start = frames[0].data;
  const size_t span =
      in_order ? static_cast<size_t>(frames[count - 1].data + frames[count - 1].length - span_start)
               : 0;
  const bool one_copy = span > 0 && span <= 2 * all_bytes + 1024;
  const size_t need = kHeaderSize + good * kSlotSize + (one_copy ? span : bytes);
  char* memory;
  size_t block_bytes = need;
  if (pool != nullptr && need <= kPooledBlockSize) {
    memory = static_cast<char*>(pool->Take());
    // What the run occupies of the kept block: the pages it writes (the rest of a new block
    // is not touched, so not resident).
    block_bytes = RoundUp(need, kPage);
  } else {
    pool = nullptr;
    memory = static_cast<char*>(NewRunBlock(need));
  }
  if (memory == nullptr) return nullptr;
  new (memory) RunBlock{pool};
  std::unique_ptr<CU0Run> run(new (memory + kRunOffset) CU0Run(good, block_bytes));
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
    auto* slot = new (at) CU0Frame(frame.kind, data, frame.length);
    // The fields of a pushed record are read here, from the bytes the checksum has just read
    // (the copy may bypass the cache), so that the frame thread does not read them again; the
    // places are offsets, the same in the copy.
    if (frame.kind == kKindText) {
      const std::string_view text(reinterpret_cast<const char*>(frame.data) + 1, frame.length - 1);
      slot->is_tick_ = ReadTickFields(text, &slot->tick_);
    }
    at += kSlotSize;
  }
  return run;
}

const CU0Frame* CU0Run::frames() const {
  return reinterpret_cast<const CU0Frame*>(reinterpret_cast<const char*>(this) - kRunOffset +
                                           kHeaderSize);
}

void CU0Run::operator delete(void* run) {
  char* const memory = static_cast<char*>(run) - kRunOffset;
  RunBlockPool* const pool = reinterpret_cast<RunBlock*>(memory)->pool;
  if (pool != nullptr) {
    pool->Give(memory);
  } else {
    DeleteRunBlock(memory);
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
  QueueRun(frames, count);
}

void CU0Mgr::QueueRun(const FrameRef* frames, size_t count) {
  // Counted before it is queued: from now on no reading thread handles frames itself until
  // the frame thread has handled this run.
  hand_over_.fetch_add(2, std::memory_order_acq_rel);
  try {
    std::unique_ptr<CU0Run> run = CU0Run::Make(frames, count, pool_);
    if (run != nullptr) {
      // Counted before it is queued, so that the frame thread never counts it down first.
      const size_t bytes = run->block_bytes();
      CountQueued(bytes);
      try {
        queue_->AddReq(std::move(run));
      } catch (const std::bad_alloc&) {
        CountHandled(bytes);
        throw;
      }
      return;
    }
  } catch (const std::bad_alloc&) {
    // A transport thread never fails on a frame: frames that cannot be queued are lost.
  }
  hand_over_.fetch_sub(2, std::memory_order_acq_rel);
}

int32_t CU0Mgr::ReadingSink::PostFrame(int32_t kind, const uint8_t* data, size_t length) {
  const FrameRef frame{kind, data, length};
  mgr_->PostFramesFromReader(&frame, 1);
  return 1;
}

void CU0Mgr::ReadingSink::PostFrames(const FrameRef* frames, size_t count) {
  mgr_->PostFramesFromReader(frames, count);
}

bool CU0Mgr::HandleHereWanted(size_t count) const {
  return count <= kHandleHereFrames && handler_ != nullptr;
}

void CU0Mgr::PostFramesFromReader(const FrameRef* frames, size_t count) {
  if (queue_ == nullptr || count == 0) return;
  uint32_t idle = 0;
  if (!HandleHereWanted(count) ||
      !hand_over_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
    QueueRun(frames, count);
    return;
  }
  // This thread's own state outlives this object (as the frame thread's does).
  const ThreadRunState* const state = BoundedThread::CurrentRunState();
  handler_->OnFrameRun();
  size_t i = 0;
  for (; i < count; ++i) {
    if (state != nullptr && state->stop.load(std::memory_order_relaxed)) break;
    const FrameRef& frame = frames[i];
    if (!ChecksumOk(frame)) continue;  // dropped, as the queue drops it
    if (frame.kind != kKindText) break;
    const std::string_view text(reinterpret_cast<const char*>(frame.data) + 1, frame.length - 1);
    TickFields tick;
    if (!ReadTickFields(text, &tick)) break;  // a command: it and the rest take the queue
    try {
      handler_->OnTickFrame(text, tick);
    } catch (...) {
      // Dropped with its frame, as on the frame thread.
    }
    if (state != nullptr && state->abandoned.load()) return;  // the owner may be gone
  }
  // The rest of the run goes behind it, before this thread lets anyone else handle frames.
  if (i < count) QueueRun(frames + i, count - i);
  hand_over_.fetch_and(~1u, std::memory_order_release);
}

bool CU0Mgr::WaitForReader(const ThreadRunState* state) {
  for (int looks = 0; (hand_over_.load(std::memory_order_acquire) & 1) != 0; ++looks) {
    if (state != nullptr && state->stop.load(std::memory_order_relaxed)) return false;
    // A reading thread handles at most a short run: look, then give the processor up.
    if (looks < 64) {
      CpuRelax();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}

void CU0Mgr::CountQueued(size_t bytes) {
  const size_t now = queued_bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  const size_t high = high_bytes_.load(std::memory_order_relaxed);
  if (now < high && !full_.load(std::memory_order_relaxed)) return;  // the usual case
  MutexLock lock(episode_lock_);
  if (full_.load(std::memory_order_relaxed)) {
    peak_bytes_ = std::max(peak_bytes_, now);
  } else if (now >= high) {
    full_since_ = std::chrono::steady_clock::now();
    peak_bytes_ = now;
    full_.store(true, std::memory_order_release);
  }
}

void CU0Mgr::CountHandled(size_t bytes) {
  const size_t now = queued_bytes_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  if (now >= low_bytes_.load(std::memory_order_relaxed) || !full_.load(std::memory_order_acquire)) {
    return;
  }
  std::chrono::milliseconds paused{0};
  size_t peak = 0;
  {
    MutexLock lock(episode_lock_);
    if (!full_.load(std::memory_order_relaxed)) return;
    full_.store(false, std::memory_order_release);
    paused = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - full_since_);
    peak = peak_bytes_;
  }
  if (handler_ != nullptr) handler_->OnReadingResumed(paused, peak);
}

int32_t CU0Mgr::GetReqQueue(CReqQueue** queue) {
  *queue = queue_.get();
  return 0;
}

// The thread's set-up: its name, and the short slice of a thread on a record's way
// (short_slice.h).
int32_t CU0Mgr::OnReqThreadStart() {
  NameThisThread(kFrameThreadName);
  RequestShortSlice();
  return 0;
}
int32_t CU0Mgr::OnReqThreadEnd() { return 0; }

int32_t CU0Mgr::ProcessReq(CReqBase* request) {
  const auto* run = static_cast<const CU0Run*>(request);
  // The thread's own state outlives its owner: a stop (or an owner that gave up waiting) is
  // seen between frames without touching anything of this object.
  const ThreadRunState* const state = BoundedThread::CurrentRunState();
  if (handler_ != nullptr && WaitForReader(state)) {
    handler_->OnFrameRun();
    const size_t count = run->size();
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && state != nullptr && state->stop.load(std::memory_order_relaxed)) break;
      try {
        HandleFrame(run->frame(i));
      } catch (...) {
        // Dropped with its frame; the run goes on.
      }
    }
  }
  if (state != nullptr && state->abandoned.load()) return 0;  // the owner may be gone
  CountHandled(run->block_bytes());
  hand_over_.fetch_sub(2, std::memory_order_acq_rel);
  return 0;
}

void CU0Mgr::HandleFrame(const CU0Frame& frame) {
  if (frame.is_tick()) {
    handler_->OnTickFrame(frame.text(), frame.tick());
    return;
  }
  FieldReader reader;
  reader.Attach(frame.data() + 1, frame.length() - 1);  // the text after the checksum byte
  if (frame.kind() == kKindText) {
    handler_->OnCommandFrame(reader);
  } else if (frame.kind() == kKindBinary) {
    if (reader.ParseHeaderLine() == 1) handler_->OnOrderAnswer(reader);
  }
}

}  // namespace msgproxy
