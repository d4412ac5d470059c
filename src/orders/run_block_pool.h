// The memory of the frame queue's runs: blocks aligned to cache lines, and a pool that keeps
// a few of the usual size for the next runs (a block freed and allocated again for every
// receive costs the posting thread fresh pages, which the allocator gives back to the system).
#ifndef MSGPROXY_ORDERS_RUN_BLOCK_POOL_H_
#define MSGPROXY_ORDERS_RUN_BLOCK_POOL_H_

#include <atomic>
#include <cstddef>
#include <new>
#include <vector>

#include "runtime/thread_annotations.h"

namespace msgproxy {

// A run block's alignment: one cache line.
inline constexpr size_t kRunBlockAlignment = 64;
// The size of a pooled block, and how many unused ones the pool keeps at most.
inline constexpr size_t kPooledBlockSize = 160 * 1024;
inline constexpr size_t kPooledBlocks = 8;

// A block of `size` bytes aligned to kRunBlockAlignment, or null when memory runs out; freed
// with DeleteRunBlock.
void* NewRunBlock(size_t size);
void DeleteRunBlock(void* block);

// Made with new by its owner, which gives up its reference with Release instead of deleting
// it: every pooled block in use holds a reference too, so a block given back after its queue
// is gone (by a thread left behind) still finds the pool. Any thread.
class RunBlockPool {
 public:
  RunBlockPool() = default;
  RunBlockPool(const RunBlockPool&) = delete;
  RunBlockPool& operator=(const RunBlockPool&) = delete;

  // A block of kPooledBlockSize bytes with a reference for it (a kept one when there is one),
  // or null when memory runs out.
  void* Take();
  // Takes back a block of Take and its reference; keeps it unless kPooledBlocks are kept.
  void Give(void* block);
  // Gives up one reference; the last one frees the pool and its kept blocks.
  void Release();

  // Unused blocks kept at this moment.
  size_t KeptBlocks();

 private:
  ~RunBlockPool();

  Mutex mutex_;
  std::vector<void*> free_ GUARDED_BY(mutex_);
  std::atomic<size_t> refs_{1};  // the owner's, and one per block out
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_RUN_BLOCK_POOL_H_
