#include "proxy/spread_reader_guard.h"

#include "runtime/cpu_relax.h"

namespace msgproxy {

namespace {

// Reader sections last as long as the sinks' calls, writers come at AddNotify and RemoveNotify:
// a reader that finds a writer looks for a few microseconds before it sleeps.
constexpr int kShortWaitSpins = 256;

// The slot number of the calling thread: threads take the slots in turn as they first read.
size_t ThisThreadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % slots;
}

}  // namespace

SpreadReaderGuard::Slot& SpreadReaderGuard::OwnSlot() { return slots_[ThisThreadSlot(kSlots)]; }

void SpreadReaderGuard::EnterRead() {
  Slot& slot = OwnSlot();
  for (;;) {
    // Counted in before looking for a writer; a writer raises its flag before it counts the
    // readers: one of the two always sees the other (both sequentially consistent).
    slot.readers.fetch_add(1);
    if (writer_.load() == 0) return;
    if (writer_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    // A writer of another thread is inside or waits for the readers: step back so that it can
    // finish, and count in again once it is out.
    LeaveRead();
    for (int i = 0; i < kShortWaitSpins && writer_.load(std::memory_order_relaxed) != 0; ++i) {
      CpuRelax();
    }
    while (writer_.load() != 0) writer_.wait(1);
  }
}

void SpreadReaderGuard::LeaveRead() {
  OwnSlot().readers.fetch_sub(1);
  if (writer_.load() != 0) {
    // A writer may wait for this reader: it sleeps until leaves_ moves.
    leaves_.fetch_add(1);
    leaves_.notify_all();
  }
}

void SpreadReaderGuard::EnterWrite() {
  const std::thread::id me = std::this_thread::get_id();
  if (writer_thread_.load(std::memory_order_relaxed) == me) {
    ++write_depth_;
    return;
  }
  writers_.lock();
  writer_.store(1);
  for (;;) {
    // Read before the count: a reader that leaves after the count moves it, so the wait below
    // returns at once.
    const uint32_t leaves = leaves_.load();
    if (ReaderCount() == 0) break;
    leaves_.wait(leaves);
  }
  writer_thread_.store(me, std::memory_order_relaxed);
  write_depth_ = 1;
}

void SpreadReaderGuard::LeaveWrite() {
  if (--write_depth_ > 0) return;
  writer_thread_.store(std::thread::id(), std::memory_order_relaxed);
  writer_.store(0);
  writer_.notify_all();
  writers_.unlock();
}

int32_t SpreadReaderGuard::ReaderCount() const {
  int32_t count = 0;
  for (const Slot& slot : slots_) count += slot.readers.load();
  return count;
}

}  // namespace msgproxy
