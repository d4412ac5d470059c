/*
 * Feeds reader threads that fetch records from items while a stream runs, and tallies their
 * results. For the notified readers, one notifying thread appends a note to each reader's own
 * mailbox and publishes it by raising a count. Each reader works through its notes up to that
 * count, then looks or sleeps until the count or the stop flag changes. The busy readers take no
 * notes and poll the items until stopped. In both classes the totals are complete only once the
 * threads are joined.
 */
#include "host_readers.h"

namespace msgproxy::bench {

namespace {

// The index that a benchmark record starts with (8 digits, see TickText), or -1.
int32_t RecordIndex(const uint8_t* record, int32_t width) {
  // Eight digits give at most 99,999,999, so the sum fits an int32_t; "00000042" gives 42.
  if (record == nullptr || width < 8) return -1;
  int32_t index = 0;
  for (int i = 0; i < 8; ++i) {
    if (record[i] < '0' || record[i] > '9') return -1;
    index = index * 10 + (record[i] - '0');
  }
  return index;
}

}  // namespace

NotifiedReaders::NotifiedReaders(int count, const std::vector<IMsgItem*>& items,
                                 const std::vector<int64_t>& arrivals, Pinning pinning,
                                 ReaderWait wait)
    : items_(items), arrivals_(arrivals), wait_(wait), look_budget_(count) {
  // All readers exist before the first thread starts, because Run reads readers_.size().
  for (int i = 0; i < count; ++i) readers_.push_back(std::make_unique<Reader>(arrivals.size()));
  for (auto& reader : readers_) {
    Reader* r = reader.get();
    r->thread = std::thread([this, r, pinning] { Run(*r, pinning); });
  }
}

NotifiedReaders::~NotifiedReaders() { Stop(); }

void NotifiedReaders::OnRecord(int key, int32_t index, size_t seq) {
  for (auto& reader : readers_) {
    const uint64_t n = reader->written.load(std::memory_order_relaxed);
    if (n >= reader->notes.size()) continue;
    // Filled before the count is stored, so a reader that sees the new count also sees the whole
    // note.
    reader->notes[n] = {key, index, seq};
    reader->written.store(n + 1, std::memory_order_seq_cst);
    // After the store: a reader that said it sleeps before it sees the new count is woken; one
    // that says so after sees it.
    if (reader->sleeping.load(std::memory_order_seq_cst)) {
      // Cleared before the ring: a reader that loads the new bell value sets its flag after this
      // clear, which therefore cannot wipe out its next announcement.
      reader->sleeping.store(false, std::memory_order_relaxed);
      reader->bell.fetch_add(1, std::memory_order_seq_cst);
      reader->bell.notify_one();
    }
  }
}

void NotifiedReaders::Run(Reader& reader, Pinning pinning) {
  if (pinning == Pinning::kPinned) KeepOffPinnedCpus();
  // Made here, on the thread that waits: its preemptions are the ones it watches.
  const bool own_cpus = LeftOverCpuCount() >= static_cast<int>(readers_.size());
  reader.looked = wait_ == ReaderWait::kLookFirst && own_cpus;
  AdaptiveSpin spin(reader.looked ? kReaderLook : std::chrono::microseconds(0), &look_budget_,
                    &contention_);
  uint64_t next = 0;
  for (;;) {
    uint64_t written = reader.written.load(std::memory_order_acquire);
    if (written == next) {
      if (reader.stop.load(std::memory_order_acquire)) {
        // Stop is set after the last note: what was written before it has been seen.
        if (reader.written.load(std::memory_order_acquire) == next) return;
        continue;
      }
      AdaptiveSpin::Clock::time_point started{};
      if (spin.enabled() && spin.Look(
                                [&] {
                                  return reader.written.load(std::memory_order_acquire) != next ||
                                         reader.stop.load(std::memory_order_acquire);
                                },
                                &started)) {
        continue;
      }
      // Read before the flag is set and the count is checked again. If the bell is 7 here and a
      // ring makes it 8, wait(7) returns at once; read any later, the 8 could be taken as the old
      // value and the wake-up missed.
      const uint32_t bell = reader.bell.load(std::memory_order_seq_cst);
      reader.sleeping.store(true, std::memory_order_seq_cst);
      if (reader.written.load(std::memory_order_seq_cst) == next &&
          !reader.stop.load(std::memory_order_seq_cst)) {
        ++reader.sleeps;
        reader.bell.wait(bell, std::memory_order_seq_cst);
        spin.Slept(started);
      }
      reader.sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    for (; next < written; ++next) {
      const Note& note = reader.notes[next];
      // A negative key becomes a huge size_t and fails the range check; the note then counts as a
      // mismatch.
      IMsgItem* item = static_cast<size_t>(note.key) < items_.size() ? items_[note.key] : nullptr;
      uint8_t* buffer = nullptr;
      int32_t width = 0;
      int32_t one = 1;
      // `one` goes in as the number of records wanted and is checked afterwards as the number
      // given; the buffer is this thread's to delete.
      if (item != nullptr) item->GetRecords(&buffer, &width, note.index, &one);
      const bool right = item != nullptr && one == 1 && RecordIndex(buffer, width) == note.index;
      delete[] buffer;
      if (note.seq < arrivals_.size()) reader.delays.push_back(NowNs() - arrivals_[note.seq]);
      ++reader.reads;
      if (!right) ++reader.mismatches;
    }
  }
}

void NotifiedReaders::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Every reader is told to stop before any is joined, so they drain their mailboxes side by side.
  for (auto& reader : readers_) {
    reader->stop.store(true, std::memory_order_seq_cst);
    // A reader asleep (or about to sleep) wakes and finds the stop.
    reader->bell.fetch_add(1, std::memory_order_seq_cst);
    reader->bell.notify_one();
  }
  for (auto& reader : readers_) {
    reader->thread.join();
    reads_ += reader->reads;
    mismatches_ += reader->mismatches;
    sleeps_ += reader->sleeps;
    if (reader->looked) ++lookers_;
    delays_.insert(delays_.end(), reader->delays.begin(), reader->delays.end());
  }
}

BusyReaders::BusyReaders(int count, const std::vector<IMsgItem*>& items) {
  for (int r = 0; r < count; ++r) {
    threads_.emplace_back([this, &items] {
      KeepOffPinnedCpus();
      uint64_t n = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (IMsgItem* item : items) {
          // The count doubles as the index of the newest record, as indexes start at 1: with 3
          // records, index 3 is read.
          const int32_t count = item->GetRecordCount();
          if (count < 1) continue;
          uint8_t* buffer = nullptr;
          int32_t width = 0;
          int32_t one = 1;
          item->GetRecords(&buffer, &width, count, &one);
          delete[] buffer;
          ++n;
        }
      }
      // Added once at the end, so the readers do not contend for the shared counter while they
      // run.
      reads_ += n;
    });
  }
}

BusyReaders::~BusyReaders() { Stop(); }

uint64_t BusyReaders::Stop() {
  stop_ = true;
  for (std::thread& t : threads_) {
    // A second call finds nothing to join and returns the same total.
    if (t.joinable()) t.join();
  }
  return reads_.load();
}

}  // namespace msgproxy::bench
