// Host threads that read the module's items while records arrive, for the latency figures.
#ifndef MSGPROXY_BENCH_HOST_READERS_H_
#define MSGPROXY_BENCH_HOST_READERS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "msgproxy/msgproxy.h"
#include "runtime/adaptive_spin.h"
#include "runtime/cpu_contention.h"

namespace msgproxy::bench {

// How a reader that finds no new note waits for the next one.
enum class ReaderWait {
  // It looks for the note for up to kReaderLook before it sleeps, as the module's own threads
  // do (the same AdaptiveSpin, with the readers' own budget and contention), when the CPUs
  // left by the module's pinned threads and the sender are at least one per reader; else it
  // sleeps at once. A reader that is looking costs the notifying thread no wake-up.
  kLookFirst,
  // It sleeps at once: the notifying thread wakes it for each record, and on an idle machine
  // that wake-up (a sleeping CPU to rouse) is the notifying thread's longest wait.
  kSleepAtOnce,
};
inline constexpr std::chrono::microseconds kReaderLook{250};

// Threads that read each record they are told of, as a host's display or strategy threads do:
// the sink hands every new record to each thread's mailbox (waking it when it sleeps), and the
// thread reads that record from its item (GetRecords of the one new record) and checks that it
// holds the record's index. The mailbox never makes the notifying thread wait for a reader (a
// reader held off its processor while it held a lock would hold up the module's thread, and
// every record behind it): the writer fills the notes in turn and counts them, and wakes the
// reader only when it has said it sleeps. `items` (by Key number) and
// `arrivals` (each record's notification time, by its place in the stream) are not owned and
// must outlive the threads.
class NotifiedReaders final : public RecordObserver {
 public:
  NotifiedReaders(int count, const std::vector<IMsgItem*>& items,
                  const std::vector<int64_t>& arrivals, Pinning pinning, ReaderWait wait);
  ~NotifiedReaders() override;  // Stop
  NotifiedReaders(const NotifiedReaders&) = delete;
  NotifiedReaders& operator=(const NotifiedReaders&) = delete;

  // On the thread that notifies (the module's frame thread): queues the record for every reader.
  void OnRecord(int key, int32_t index, size_t seq) override;
  // Lets every reader finish the records queued so far, then ends the threads; later records
  // are queued and never read. The caller's thread, once.
  void Stop();

  // After Stop: records read, reads that did not give the notified record, and the time from
  // each notification to the end of its read (ns, every reader's).
  uint64_t reads() const { return reads_; }
  uint64_t mismatches() const { return mismatches_; }
  std::vector<int64_t> read_delays() const { return delays_; }
  // After Stop: how many readers looked before they slept (0 or all of them), and how many
  // times in all a reader slept.
  int lookers() const { return lookers_; }
  uint64_t sleeps() const { return sleeps_; }

 private:
  struct Note {
    int key;
    int32_t index;
    size_t seq;
  };
  struct Reader {
    // A note for each record of the run (as many as `arrivals`), never reused: the first
    // `written` are filled. Written and counted by the notifying thread alone; a record past
    // the end is not noted, and its read counts as missing.
    explicit Reader(size_t records) : notes(records) {}
    std::vector<Note> notes;
    alignas(64) std::atomic<uint64_t> written{0};
    // Set by the reader before it sleeps on `bell`, which whoever wakes it rings (changes):
    // a ring between the reader's last look and its sleep ends the sleep at once.
    alignas(64) std::atomic<bool> sleeping{false};
    std::atomic<uint32_t> bell{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    // The reader's own; read by Stop after the join.
    std::vector<int64_t> delays;
    uint64_t reads = 0;
    uint64_t mismatches = 0;
    uint64_t sleeps = 0;
    bool looked = false;
  };
  void Run(Reader& reader, Pinning pinning);

  const std::vector<IMsgItem*>& items_;
  const std::vector<int64_t>& arrivals_;
  const ReaderWait wait_;
  // The readers' looks: a place for each, and their own contention, so that a reader pushed off
  // its CPU stops the readers' looks and not the module's. Shared by the reader threads.
  LookBudget look_budget_;
  CpuContention contention_;
  std::vector<std::unique_ptr<Reader>> readers_;
  bool stopped_ = false;
  uint64_t reads_ = 0;
  uint64_t mismatches_ = 0;
  uint64_t sleeps_ = 0;
  int lookers_ = 0;
  std::vector<int64_t> delays_;
};

// Threads that never pause: each reads the newest record of every item in turn, over and over
// (a stress row, not a host's habit). `items` must outlive the threads.
class BusyReaders {
 public:
  BusyReaders(int count, const std::vector<IMsgItem*>& items);
  ~BusyReaders();  // Stop
  BusyReaders(const BusyReaders&) = delete;
  BusyReaders& operator=(const BusyReaders&) = delete;

  // Ends the threads; returns the records they read.
  uint64_t Stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reads_{0};
  std::vector<std::thread> threads_;
};

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_HOST_READERS_H_
