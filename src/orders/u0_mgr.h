// The received-frame queue of one connection worker. Every transport of the worker posts the
// frames it cuts from its stream here; the queue checks each checksum, keeps a copy and returns
// at once, and its own request thread hands the frames one by one, in posting order, to the
// worker (text frames as commands, binary frames as order answers).
//
// A transport thread that reads (a socket's I/O thread) posts through ReadingThreadSink()
// instead, and then handles a short scan of pushed records itself: while frames come one or a
// few at a time, the hand-over would put a second thread on every record's way (a wake-up, or
// a second looking thread that the machine can hold off its processor), and the handling takes
// less than a microsecond a record. It does so only when nothing posted before is still
// waiting, and never at the same time as the frame thread, so frames are still handled one at
// a time and in posting order, with the same calls. Longer scans (data that comes faster than
// it is handled) go to the frame thread, so that reading and handling overlap.
#ifndef MSGPROXY_ORDERS_U0_MGR_H_
#define MSGPROXY_ORDERS_U0_MGR_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "orders/frame_handler.h"
#include "orders/tick_fields.h"
#include "runtime/req_queue.h"
#include "runtime/req_thread.h"
#include "runtime/thread_annotations.h"
#include "transport/frame.h"

namespace msgproxy {

class RunBlockPool;

// One queued frame of a run: its kind (kKindText or kKindBinary) and the run's copy of its
// bytes, starting with the checksum byte; for a pushed record ("02") also its fields, read as
// it was queued.
class CU0Frame {
 public:
  int32_t kind() const { return kind_; }
  size_t length() const { return length_; }
  const uint8_t* data() const { return data_; }
  // Whether this is a pushed record frame; its fields (places in the text after the checksum
  // byte) are then in tick().
  bool is_tick() const { return is_tick_; }
  const TickFields& tick() const { return tick_; }
  // The text after the checksum byte.
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data_) + 1, length_ > 0 ? length_ - 1 : 0};
  }

 private:
  friend class CU0Run;
  CU0Frame(int32_t kind, const uint8_t* data, size_t length)
      : data_(data), length_(length), kind_(kind) {}

  const uint8_t* data_;  // inside the run's block
  size_t length_;
  int32_t kind_;
  bool is_tick_ = false;
  TickFields tick_;  // set when is_tick_
};

// The frames of one scan, queued as one request: one block holds the run, its frames and their
// bytes, and goes when the run is deleted. Runs are made only by CU0Run::Make, never with new.
class CU0Run final : public CReqBase {
 public:
  CU0Run(const CU0Run&) = delete;
  CU0Run& operator=(const CU0Run&) = delete;

  // Copies the frames of `frames` whose checksum is right, in order, into one block from
  // `pool` (not owned; may be null) when it fits a kept block, else from the heap. Null when
  // no frame is right or the block cannot be allocated.
  static std::unique_ptr<CU0Run> Make(const FrameRef* frames, size_t count, RunBlockPool* pool);
  // Frees the run's block (or gives it back to its pool).
  static void operator delete(void* run);

  // At least one frame.
  size_t size() const { return count_; }
  // The memory the run holds while it waits: its block, or the pages it uses of a kept block.
  size_t block_bytes() const { return block_bytes_; }
  const CU0Frame& frame(size_t i) const { return frames()[i]; }

 private:
  CU0Run(size_t count, size_t block_bytes) : count_(count), block_bytes_(block_bytes) {}
  const CU0Frame* frames() const;

  size_t count_;
  size_t block_bytes_;
};

// The bound of the queue, in bytes of memory its runs hold: reading stops at the high mark and
// goes on once the frame thread has brought the queue below the low mark. 32 MiB is at least
// 8,000 receives (a page each for the smallest run) and up to some hundreds of thousands of
// records: seconds of the busiest feed, so a burst that a working host handles never meets it,
// while a host that cannot keep up holds the server back rather than the process's memory
// growing without end.
inline constexpr size_t kFrameQueueHighBytes = size_t{32} << 20;
inline constexpr size_t kFrameQueueLowBytes = size_t{8} << 20;

class CU0Mgr final : public IFrameSink, public IReqThreadRunnable {
 public:
  // `handler` (not owned) must outlive the queue's thread, that is this object; null drops
  // every frame. Nothing runs until Start.
  explicit CU0Mgr(IFrameHandler* handler);
  CU0Mgr(const CU0Mgr&) = delete;
  CU0Mgr& operator=(const CU0Mgr&) = delete;
  // Stops the thread (waiting at most 5000 ms for the frame in hand), then deletes the queue
  // with every frame still in it, unhandled.
  ~CU0Mgr() override;

  // Creates the queue and the thread and starts it. Returns 1, also when already started; 0
  // when anything fails (the object can then only be destroyed). Call before any transport
  // posts, from the owner's thread.
  int32_t Start();

  // IFrameSink, called on transport threads: ignores a length of 0, drops silently a frame
  // whose first byte is not the 8-bit sum of the others (and any frame before Start or when
  // memory runs out), else queues a copy and wakes the thread. Never waits for frame handling.
  // Returns 1 in every case.
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override;
  // The same for a run of frames, queued together in their order (one copy, one lock).
  void PostFrames(const FrameRef* frames, size_t count) override;
  // False from the post that brings the queue to its high mark until the frame thread has
  // handled it down below the low mark (then OnReadingResumed tells the handler). Nothing is
  // ever dropped for want of room: a post while full is still queued. Any thread.
  bool HasRoom() override { return !full_.load(std::memory_order_acquire); }
  // True while the queue is full or still holds more than its low mark, or while a reading
  // thread handles frames itself (and so does not read): frames (alives too) wait for the
  // module, so a silent link may only look silent. Any thread.
  bool Holding() const {
    return full_.load(std::memory_order_relaxed) || ReaderHandling() ||
           queued_bytes_.load(std::memory_order_relaxed) > low_bytes_.load(std::memory_order_relaxed);
  }
  // Whether a reading thread is handling a run itself. Any thread.
  bool ReaderHandling() const { return (hand_over_.load(std::memory_order_relaxed) & 1) != 0; }
  // Bytes of the runs queued and not yet handled. Any thread.
  size_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  // Other marks (tests); high > low. Any thread; best before frames come.
  void SetMarks(size_t high_bytes, size_t low_bytes) {
    high_bytes_.store(high_bytes, std::memory_order_relaxed);
    low_bytes_.store(low_bytes, std::memory_order_relaxed);
  }

  // The sink for a transport's reading thread, which may handle frames itself: a run of at most
  // kHandleHereFrames frames, posted while nothing posted before waits to be handled (and the
  // frame thread handles nothing), is handled on the posting thread up to its first
  // frame that is not a pushed record (which goes to the queue with the frames after it). Its
  // handlers then run on that thread (its own run state tells them of a stop; when it has
  // been abandoned they return without touching this object). Otherwise as PostFrames.
  // Lives as long as this object.
  IFrameSink* ReadingThreadSink() { return &reading_sink_; }
  static constexpr size_t kHandleHereFrames = 32;

  // IReqThreadRunnable, on the queue's thread. ProcessReq handles one CU0Run: the run is
  // announced with OnFrameRun, then each frame in turn, until the run ends or a stop of the
  // thread is requested (a stop wins before each frame): kind 1 goes to OnTickFrame when it is
  // a pushed record, else to OnCommandFrame, kind 2 to OnOrderAnswer when its header line
  // parses (else dropped), any other kind is ignored. An exception from a frame's handling is
  // dropped with that frame. All return 0. The queue holds only CU0Run objects.
  int32_t GetReqQueue(CReqQueue** queue) override;
  int32_t OnReqThreadStart() override;
  int32_t ProcessReq(CReqBase* request) override;
  int32_t OnReqThreadEnd() override;

 private:
  class ReadingSink final : public IFrameSink {
   public:
    explicit ReadingSink(CU0Mgr* mgr) : mgr_(mgr) {}
    int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override;
    void PostFrames(const FrameRef* frames, size_t count) override;
    bool HasRoom() override { return mgr_->HasRoom(); }

   private:
    CU0Mgr* mgr_;
  };

  // One frame of a run.
  void HandleFrame(const CU0Frame& frame);
  // Whether a reading thread should handle a run of `count` frames itself now.
  bool HandleHereWanted(size_t count) const;
  // ReadingSink::PostFrames.
  void PostFramesFromReader(const FrameRef* frames, size_t count);
  // Queues the run (counted in hand_over_ until the frame thread has handled it).
  void QueueRun(const FrameRef* frames, size_t count);
  // On the frame thread, before a run: waits until no reading thread handles frames itself;
  // false when a stop of the thread is requested first.
  bool WaitForReader(const ThreadRunState* state);
  // Counts a queued run; may mark the queue full. Posting threads.
  void CountQueued(size_t bytes);
  // Counts a handled run; may end a full episode. Frame thread.
  void CountHandled(size_t bytes);

  IFrameHandler* handler_;              // not owned
  std::unique_ptr<CReqThread> thread_;  // stopped and destroyed before queue_
  std::unique_ptr<CReqQueue> queue_;    // set by Start before any post, kept until destruction
  // The blocks of runs handled so far, kept for the next runs. Shared with the blocks still in
  // use: this object's reference is given up after the queue is gone.
  RunBlockPool* pool_;
  // Who may handle frames: bit 0 is set while a reading thread handles a run itself; the rest
  // counts (in steps of 2) the runs queued and not yet handled. A reading thread takes bit 0
  // only when the whole word is 0, so it never runs beside the frame thread nor overtakes a
  // queued run; the frame thread waits for bit 0 to clear before each run.
  std::atomic<uint32_t> hand_over_{0};
  ReadingSink reading_sink_{this};

  std::atomic<size_t> high_bytes_{kFrameQueueHighBytes};
  std::atomic<size_t> low_bytes_{kFrameQueueLowBytes};
  std::atomic<size_t> queued_bytes_{0};
  // Changed by the post that reaches the high mark and by the frame thread below the low mark,
  // both under episode_lock_; read without it to tell whether there is room.
  std::atomic<bool> full_{false};
  Mutex episode_lock_;  // guards the episode's start and peak, and the changes of full_
  std::chrono::steady_clock::time_point full_since_ GUARDED_BY(episode_lock_);
  size_t peak_bytes_ GUARDED_BY(episode_lock_) = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_U0_MGR_H_
