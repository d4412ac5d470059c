/*
 * Tracks for each item one waiting and one running pull and the pause after a failure. Add puts a
 * need into the waiting pull, Start turns that into the running one, and Finish ends it and may
 * make covered gaps or a failed range wait again. The queued flag stands for a request in the
 * caller's queue: Add, Finish and TakeDue set it when they have the caller queue one, and Start
 * clears it. Times are compared with a stored end of pause, so all calls must use the same clock.
 */
#include "worker/pull_planner.h"

#include <algorithm>

namespace msgproxy {

namespace {

int64_t FirstOf(const PullRange& range) { return range.first < 1 ? 1 : range.first; }

// One past the last index asked for; 0 for a range open to the end of the series.
int64_t EndOf(const PullRange& range) {
  // First 5 and count 3 give 8. The sum is made in 64 bits, so a large first index and count
  // cannot overflow it.
  return range.count <= 0 ? 0 : FirstOf(range) + range.count;
}

}  // namespace

bool PullCovers(const PullRange& have, const PullRange& need) {
  if (have.date != need.date || have.version != need.version) return false;
  if (FirstOf(have) > FirstOf(need)) return false;
  const int64_t have_end = EndOf(have);
  if (have_end == 0) return true;
  const int64_t need_end = EndOf(need);
  return need_end != 0 && need_end <= have_end;
}

// The result is one unbroken range, so it also takes in what lies between the two: 5 with count 3
// and 10 with count 2 give first 5 and count 7, records 8 and 9 included.
PullRange MergePulls(const PullRange& earlier, const PullRange& later) {
  PullRange merged = later;
  merged.flag = earlier.flag;
  const int64_t first = std::min(FirstOf(earlier), FirstOf(later));
  const int64_t earlier_end = EndOf(earlier);
  const int64_t later_end = EndOf(later);
  merged.first = static_cast<int32_t>(first);
  if (earlier_end == 0 || later_end == 0) {
    merged.count = 0;
  } else {
    const int64_t count = std::max(earlier_end, later_end) - first;
    // A count too large for the field becomes 0, open to the end, which still holds both ranges.
    merged.count = count > INT32_MAX ? 0 : static_cast<int32_t>(count);
  }
  return merged;
}

PullPlanner::Verdict PullPlanner::Add(const std::string& item, const std::string& id,
                                      const std::string& key, const PullRange& need, int64_t now) {
  ItemPulls& state = items_[item];
  if (state.id.empty() && state.key.empty()) {
    state.id = id;
    state.key = key;
  }
  // The waiting pull is tried first: it has not gone out yet, so a gap it covers need not be noted
  // for asking again, as one covered by the running pull must be.
  if (state.waiting && PullCovers(state.waiting_range, need)) return Verdict::kCovered;
  if (state.running && !state.covers_nothing && PullCovers(state.running_range, need)) {
    // A gap that a pushed record behind it has shown: the running pull's answer may have been
    // made before the gap's records were, and no later record may show the gap again. (A
    // reload's needs reach to the end of the series: one pull answers them all, unless the
    // item was subscribed again after it went out; see Subscribed.)
    if (need.count > 0) {
      state.covered_range =
          state.covered_in_flight ? MergePulls(state.covered_range, need) : need;
      state.covered_in_flight = true;
    }
    return Verdict::kCovered;
  }
  if (state.waiting) {
    state.waiting_range = MergePulls(state.waiting_range, need);
    return Verdict::kMerged;
  }
  state.waiting = true;
  state.waiting_range = need;
  // `queued` stays false here, which is how TakeDue later finds the held pull.
  if (now < state.not_before) return Verdict::kHeld;
  state.queued = true;
  return Verdict::kQueue;
}

bool PullPlanner::Start(const std::string& item, int64_t now, PullRange* range) {
  auto it = items_.find(item);
  if (it == items_.end()) return false;
  ItemPulls& state = it->second;
  // The request is used up even when Start refuses. Clearing the flag first lets TakeDue queue a
  // pull that is still in its pause.
  state.queued = false;
  if (!state.waiting || now < state.not_before) return false;
  *range = state.waiting_range;
  state.waiting = false;
  state.running = true;
  state.covers_nothing = false;
  state.covered_in_flight = false;
  state.running_range = *range;
  return true;
}

void PullPlanner::Answered(const std::string& item) {
  auto it = items_.find(item);
  if (it != items_.end() && it->second.running) it->second.covers_nothing = true;
}

void PullPlanner::Subscribed(const std::string& item) { Answered(item); }

// Failures in a row give pauses of 1, 2, 4, 8, 16, 30 and again 30 seconds. A pull may go from the
// second not_before itself.
void PullPlanner::Fail(ItemPulls& state, int64_t now) {
  state.backoff =
      state.backoff == 0 ? kFirstBackoffSeconds : std::min(state.backoff * 2, kMaxBackoffSeconds);
  state.not_before = now + state.backoff;
}

bool PullPlanner::Finish(const std::string& item, bool ok, int64_t now) {
  auto it = items_.find(item);
  if (it == items_.end()) return false;
  ItemPulls& state = it->second;
  const bool was_running = state.running;
  const PullRange ran = state.running_range;
  const bool covered = was_running && state.covered_in_flight;
  state.running = false;
  state.covered_in_flight = false;
  if (ok) {
    state.backoff = 0;
    state.not_before = 0;
    if (covered) {
      if (!state.waiting) {
        state.waiting = true;
        state.waiting_range = state.covered_range;
      } else if (!PullCovers(state.waiting_range, state.covered_range)) {
        // The covered gap goes in as the earlier need: its notify flag is kept, while the date and
        // version come from the waiting pull.
        state.waiting_range = MergePulls(state.covered_range, state.waiting_range);
      }
    }
    // The success has ended the pause, so a held pull goes now. One already queued returns false,
    // or the item would get a second request.
    if (state.waiting && !state.queued) {
      state.queued = true;
      return true;
    }
    Tidy(it);
    return false;
  }
  Fail(state, now);
  if (!was_running) return false;
  // What failed is still missing: it goes again after the pause, with whatever came since.
  if (!state.waiting) {
    state.waiting = true;
    state.waiting_range = ran;
  } else if (!PullCovers(state.waiting_range, ran)) {
    state.waiting_range = MergePulls(ran, state.waiting_range);
  }
  return false;
}

void PullPlanner::Outcome(const std::string& item, bool ok, int64_t now) {
  auto it = items_.find(item);
  if (ok) {
    if (it == items_.end()) return;
    it->second.backoff = 0;
    it->second.not_before = 0;
    Tidy(it);
    return;
  }
  // An item without state gets an entry just to hold its pause; Add fills in its ID and key later.
  if (it == items_.end()) it = items_.emplace(item, ItemPulls{}).first;
  Fail(it->second, now);
}

std::vector<std::pair<std::string, std::string>> PullPlanner::TakeDue(int64_t now) {
  std::vector<std::pair<std::string, std::string>> due;
  for (auto& [item, state] : items_) {
    if (state.waiting && !state.queued && now >= state.not_before) {
      state.queued = true;
      due.emplace_back(state.id, state.key);
    }
  }
  return due;
}

bool PullPlanner::BackingOff(const std::string& item, int64_t now) const {
  auto it = items_.find(item);
  return it != items_.end() && now < it->second.not_before;
}

void PullPlanner::Forget(const std::string& item) { items_.erase(item); }

bool PullPlanner::Waiting(const std::string& item, PullRange* range) const {
  auto it = items_.find(item);
  if (it == items_.end() || !it->second.waiting) return false;
  if (range != nullptr) *range = it->second.waiting_range;
  return true;
}

int32_t PullPlanner::BackoffSeconds(const std::string& item) const {
  auto it = items_.find(item);
  return it == items_.end() ? 0 : it->second.backoff;
}

// A backoff that is not 0 keeps the entry even after the pause has run out, since the next failure
// must double it. The iterator may be invalid afterwards, so callers use it no more.
void PullPlanner::Tidy(std::map<std::string, ItemPulls>::iterator it) {
  const ItemPulls& state = it->second;
  if (!state.waiting && !state.running && state.backoff == 0) items_.erase(it);
}

}  // namespace msgproxy
