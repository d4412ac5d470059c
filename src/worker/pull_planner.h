// Which records pulls a worker sends, item by item: at most one waiting and one running pull
// per item, a need that either of them already covers dropped, any other need folded into the
// waiting one, and after a failed pull a pause (1 s, doubling up to 30 s, ended by a success)
// before the item's next pull. So however many records arrive behind a gap, or before a
// reload is answered, the worker's request queue holds at most one records pull per item.
//
// A pure bookkeeper: no threads, no I/O, time given by the caller (whole seconds). Not
// thread-safe: the worker calls it under its own lock.
#ifndef MSGPROXY_WORKER_PULL_PLANNER_H_
#define MSGPROXY_WORKER_PULL_PLANNER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace msgproxy {

// One records pull: the records from the 1-based `first` on, `count` of them (0: to the end
// of the series), asked with the item's date and version of the time; `flag` is the notify
// flag the answer is stored with.
struct PullRange {
  int32_t date = 0;
  int32_t version = 0;
  int32_t first = 0;
  int32_t count = 0;
  int32_t flag = 0;

  bool operator==(const PullRange&) const = default;
};

// Whether an answer to `have` brings every record `need` asks for: the same date and version
// and a range that holds the other's (a first index below 1 counts as 1).
bool PullCovers(const PullRange& have, const PullRange& need);
// One pull that asks for what both ask for: the range from the lower first index to the higher
// end (to the end when either is open), with `later`'s date and version (the item's newer
// reading) and `earlier`'s notify flag.
PullRange MergePulls(const PullRange& earlier, const PullRange& later);

class PullPlanner {
 public:
  static constexpr int32_t kFirstBackoffSeconds = 1;
  static constexpr int32_t kMaxBackoffSeconds = 30;

  // What became of a need.
  enum class Verdict {
    kQueue,    // it waits now: the caller queues one request for the item
    kMerged,   // it widened the item's waiting pull (already queued or held)
    kCovered,  // the waiting or the running pull brings it: nothing to do
    kHeld,     // it waits until the item's pause after a failure ends (TakeDue)
  };

  // A need of the item `item` (its key; `id` and `key` are kept for TakeDue) at time `now`.
  Verdict Add(const std::string& item, const std::string& id, const std::string& key,
              const PullRange& need, int64_t now);
  // The request thread takes the item's waiting pull to run it: true with the range, which
  // is the running pull from now on until Finish. False when nothing waits or the item is in
  // its pause (the waiting pull then goes out through TakeDue).
  bool Start(const std::string& item, int64_t now, PullRange* range);
  // The running pull's answer has come and is about to be stored: from now on it covers no
  // need (a record pushed while the answer is stored may lie past what it brings). Finish
  // still ends it.
  void Answered(const std::string& item);
  // The item has just been subscribed at the server (again, after a relogin): from now on its
  // running pull covers no need either. Its answer may have been made before the server had
  // the subscription, and what the server made in between was pushed to nobody.
  void Subscribed(const std::string& item);
  // The running pull of `item` ended; `ok` when its answer was stored. A success makes the
  // gaps it covered while it was out wait (its answer may predate them); a failure starts or
  // lengthens the item's pause and keeps the range waiting for the pull after it. Returns
  // true when a waiting pull may go at once and the caller must queue a request for it.
  bool Finish(const std::string& item, bool ok, int64_t now);
  // Any other pull of the item (a time window, an immediate pull) ended: only the pause is
  // started, lengthened or ended.
  void Outcome(const std::string& item, bool ok, int64_t now);
  // The items whose waiting pull was held by a pause that has ended by `now`, as (ID, Key):
  // the caller queues one request for each; they count as queued from now on.
  std::vector<std::pair<std::string, std::string>> TakeDue(int64_t now);
  // Whether the item is in its pause after a failed pull.
  bool BackingOff(const std::string& item, int64_t now) const;
  // The item is gone from the worker: its waiting pull and its pause are dropped (a running
  // pull just ends).
  void Forget(const std::string& item);

  // For tests and the log: the item's waiting pull (false when none), its pause in seconds
  // (0: none), and the number of items with any state.
  bool Waiting(const std::string& item, PullRange* range) const;
  int32_t BackoffSeconds(const std::string& item) const;
  size_t size() const { return items_.size(); }

 private:
  struct ItemPulls {
    std::string id;
    std::string key;
    bool waiting = false;
    PullRange waiting_range;
    bool queued = false;  // a request for the waiting pull sits in the worker's queue
    bool running = false;
    // The running pull covers nothing more: its answer is in, or it went out before the
    // item's latest subscription.
    bool covers_nothing = false;
    PullRange running_range;
    // Gaps (needs with a count) the running pull covered while it was out: its answer may have
    // been made before those records existed, so they are asked for again once it has ended.
    bool covered_in_flight = false;
    PullRange covered_range;
    int32_t backoff = 0;     // seconds; 0 after a success
    int64_t not_before = 0;  // the pause lasts until then
  };
  static void Fail(ItemPulls& state, int64_t now);
  // Drops the state of an item with nothing waiting, running or paused.
  void Tidy(std::map<std::string, ItemPulls>::iterator it);

  std::map<std::string, ItemPulls> items_;
};

}  // namespace msgproxy

#endif  // MSGPROXY_WORKER_PULL_PLANNER_H_
