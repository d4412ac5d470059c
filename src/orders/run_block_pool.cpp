/*
 * Hands out aligned blocks from a mutex-guarded list of kept ones, or from the allocator when the
 * list is empty. The reference count starts at 1 for the owner, rises with each block taken and
 * falls with each Give or Release; at zero the pool deletes itself.
 */
#include "orders/run_block_pool.h"

namespace msgproxy {

namespace {
constexpr std::align_val_t kBlockAlign{kRunBlockAlignment};
}  // namespace

void* NewRunBlock(size_t size) { return ::operator new(size, kBlockAlign, std::nothrow); }

void DeleteRunBlock(void* block) { ::operator delete(block, kBlockAlign); }

void* RunBlockPool::Take() {
  void* block = nullptr;
  {
    MutexLock lock(mutex_);
    if (!free_.empty()) {
      block = free_.back();
      free_.pop_back();
    }
  }
  if (block == nullptr) block = NewRunBlock(kPooledBlockSize);
  if (block != nullptr) refs_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void RunBlockPool::Give(void* block) {
  {
    MutexLock lock(mutex_);
    if (free_.size() < kPooledBlocks) {
      free_.push_back(block);
      block = nullptr;
    }
  }
  if (block != nullptr) DeleteRunBlock(block);
  // Must stay the last step, since it may delete the pool.
  Release();
}

void RunBlockPool::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete this;
}

size_t RunBlockPool::KeptBlocks() {
  MutexLock lock(mutex_);
  return free_.size();
}

RunBlockPool::~RunBlockPool() {
  // The last reference is gone: no other thread can reach the pool.
  MutexLock lock(mutex_);
  for (void* block : free_) DeleteRunBlock(block);
}

}  // namespace msgproxy
