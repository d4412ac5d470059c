/*
 * Tests a request queue and the thread that takes requests from it and hands them to an owner's
 * callbacks. Callbacks, handled requests and deleted requests leave entries in a journal, and the
 * tests compare those entries with the expected order. Requests and owner hold the journal through
 * shared pointers, so it can be read after either is gone. The thread is given a plain pointer to
 * its owner, so the owner is built before the thread and destroyed after it. Tests wait for a
 * deletion or an event before they go on, because the request thread runs on its own time.
 */
#include "runtime/req_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/req_queue.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using std::chrono::milliseconds;
using test::WaitUntil;

// What the test runnable does with one request.
enum class Action { kReturn0, kReturnMinus1, kThrow, kHoldUntilStop, kHoldUntilOpened };

// What every request and callback leaves behind; shared so that it outlives the runnable (an
// abandoned thread may still finish its request after the owner is gone).
struct Journal {
  // Guards the fields below. The request thread writes them while a test reads them, so the
  // readers here return copies made under the lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<int> deleted;
  std::vector<std::thread::id> threads;
  bool opened = false;        // releases kHoldUntilOpened
  bool holding = false;       // a request is inside kHoldUntilStop/kHoldUntilOpened
  bool thread_ended = false;  // set when the request thread has exited

  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::vector<int> Deleted() {
    std::lock_guard<std::mutex> lock(mutex);
    return deleted;
  }
  size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(events.begin(), events.end(), event));
  }
  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex);
    return holding;
  }
  bool ThreadEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    return thread_ended;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    // Changed under the mutex so that a handler between testing opened and going to sleep cannot
    // miss the notification.
    opened = true;
    cv.notify_all();
  }
};

class TestReq final : public CReqBase {
 public:
  TestReq(std::shared_ptr<Journal> journal, int id, Action action)
      : journal_(std::move(journal)), id_(id), action_(action) {}
  ~TestReq() override {
    // The guard is a local of this body, so the mutex is unlocked before journal_ is destroyed and
    // perhaps takes the journal with it.
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->deleted.push_back(id_);
  }
  int id() const { return id_; }
  Action action() const { return action_; }
  const std::shared_ptr<Journal>& journal() const { return journal_; }

 private:
  std::shared_ptr<Journal> journal_;
  int id_;
  Action action_;
};

// Marks the journal when the thread that first used it exits.
struct ThreadExitMark {
  std::shared_ptr<Journal> journal;
  // Runs as a thread_local destructor, after the thread's function has returned. By then the
  // locals of that function are gone, so a test that sees thread_ended can compare the deletions.
  ~ThreadExitMark() {
    std::lock_guard<std::mutex> lock(journal->mutex);
    journal->thread_ended = true;
    journal->cv.notify_all();
  }
};

// An owner with its queue, as the workers and transports build theirs.
class TestRunnable final : public IReqThreadRunnable {
 public:
  explicit TestRunnable(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // The queue is handed over even with a negative status, so a thread that ends there does so
  // because of the status and not for want of a queue.
  int32_t GetReqQueue(CReqQueue** queue) override {
    journal_->Add("GetReqQueue");
    *queue = &queue_;
    return get_queue_status;
  }
  int32_t OnReqThreadStart() override {
    journal_->Add("Start");
    return start_status;
  }
  // Touches only the request (and its journal) after a hold: the owner may be gone by then.
  int32_t ProcessReq(CReqBase* base) override {
    auto* request = static_cast<TestReq*>(base);
    std::shared_ptr<Journal> journal = request->journal();
    {
      // This block ends before the switch because a hold may last seconds, and the test needs the
      // mutex to see holding.
      std::lock_guard<std::mutex> lock(journal->mutex);
      journal->events.push_back("Process " + std::to_string(request->id()));
      journal->threads.push_back(std::this_thread::get_id());
    }
    switch (request->action()) {
      case Action::kReturn0:
        return 0;
      case Action::kReturnMinus1:
        return -1;
      case Action::kThrow:
        throw std::runtime_error("handler failed");
      case Action::kHoldUntilStop: {
        {
          std::lock_guard<std::mutex> lock(journal->mutex);
          journal->holding = true;
        }
        // StopRequested is asked on the request thread itself. The limit of 10 seconds ends the
        // hold when no stop comes.
        WaitUntil([] { return BoundedThread::StopRequested(); }, milliseconds(10000));
        return 0;
      }
      case Action::kHoldUntilOpened: {
        // Built the first time a thread comes here and destroyed when that thread exits; it keeps
        // its own share of the journal until then.
        thread_local ThreadExitMark exit_mark{journal};
        std::unique_lock<std::mutex> lock(journal->mutex);
        journal->holding = true;
        // Waiting releases the mutex, so Holding and Open can take it meanwhile. A stop request is
        // not looked at, which is what makes this handler outlast Stop; after 60 seconds it gives
        // up by itself.
        journal->cv.wait_for(lock, milliseconds(60000), [&] { return journal->opened; });
        return 0;
      }
    }
    return 0;
  }
  int32_t OnReqThreadEnd() override {
    journal_->Add("End");
    return 0;
  }

  CReqQueue& queue() { return queue_; }

  // The tests set these two while no request thread runs, since nothing guards them.
  int32_t get_queue_status = 0;
  int32_t start_status = 0;

 private:
  std::shared_ptr<Journal> journal_;
  CReqQueue queue_;
};

class ReqThreadTest : public ::testing::Test {
 protected:
  void Add(int id, Action action = Action::kReturn0) {
    runnable_->queue().AddReq(std::make_unique<TestReq>(journal_, id, action));
  }
  std::vector<std::string> Processed(std::initializer_list<int> ids) {
    std::vector<std::string> events;
    for (int id : ids) events.push_back("Process " + std::to_string(id));
    return events;
  }
  // Lifetime(Processed({1, 2})) gives GetReqQueue, Start, Process 1, Process 2, End: the full
  // record of a thread that set up, handled two requests and ran its end callback.
  std::vector<std::string> Lifetime(std::vector<std::string> middle) {
    std::vector<std::string> events = {"GetReqQueue", "Start"};
    events.insert(events.end(), middle.begin(), middle.end());
    events.push_back("End");
    return events;
  }
  bool WaitEvents(size_t n) {
    return WaitUntil([&] { return journal_->Events().size() >= n; });
  }
  // A new owner and thread for the next case of a table.
  void Fresh() {
    // The old thread must stop before its owner goes, and the new owner must exist before the new
    // thread is given its address. Requests still queued are recorded in the old journal, which
    // the next case does not see.
    thread_.reset();
    runnable_.reset();
    journal_ = std::make_shared<Journal>();
    runnable_ = std::make_unique<TestRunnable>(journal_);
    thread_ = std::make_unique<CReqThread>(runnable_.get());
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // Declared before the thread: the thread is stopped (destroyed) first.
  std::unique_ptr<TestRunnable> runnable_ = std::make_unique<TestRunnable>(journal_);
  std::unique_ptr<CReqThread> thread_ = std::make_unique<CReqThread>(runnable_.get());
};

TEST_F(ReqThreadTest, HandlesRequestsInOrderOnItsOwnThreadAndDeletesEach) {
  ASSERT_EQ(1, thread_->Start());
  std::vector<int> ids;
  for (int i = 0; i < 200; ++i) {
    Add(i);
    ids.push_back(i);
  }
  // A request is deleted after its handler has returned, so 200 deletions also mean that the 200
  // Process events are in.
  ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 200; }));
  EXPECT_EQ(ids, journal_->Deleted());
  std::vector<std::string> expected = {"GetReqQueue", "Start"};
  for (int i = 0; i < 200; ++i) expected.push_back("Process " + std::to_string(i));
  EXPECT_EQ(expected, journal_->Events());
  // Read without the mutex: with the requests used up, nothing is left that would append to
  // threads.
  for (auto id : journal_->threads) EXPECT_EQ(journal_->threads[0], id);
  EXPECT_NE(std::this_thread::get_id(), journal_->threads[0]);
  thread_->Stop();
  expected.push_back("End");
  EXPECT_EQ(expected, journal_->Events());
}

TEST_F(ReqThreadTest, ThreeRequestsQueuedBeforeStartAreAllHandledInOrder) {
  Add(1);
  Add(2);
  Add(3);
  EXPECT_EQ(3, runnable_->queue().GetCount());
  ASSERT_EQ(1, thread_->Start());
  ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 3; }));
  EXPECT_EQ(0, runnable_->queue().GetCount());
  thread_->Stop();
  EXPECT_EQ(Lifetime(Processed({1, 2, 3})), journal_->Events());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), journal_->Deleted());
}

TEST_F(ReqThreadTest, RequestsFromManyProducersAreEachHandledOnce) {
  ASSERT_EQ(1, thread_->Start());
  constexpr int kProducers = 4, kEach = 250;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The id carries producer and position: producer 2 adds its eighth request as 2 * 250 + 7 =
      // 507, and 507 / 250 and 507 % 250 give 2 and 7 back.
      for (int i = 0; i < kEach; ++i) Add(p * kEach + i);
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == kProducers * kEach; }));
  std::vector<int> deleted = journal_->Deleted();
  // Each producer's requests keep their order; none is lost or handled twice.
  std::vector<int> last(kProducers, -1);
  // The queue may mix the producers in whatever way they ran, so the order is checked per
  // producer; -1 lets position 0 pass as the first.
  for (int id : deleted) {
    EXPECT_GT(id % kEach, last[id / kEach]);
    last[id / kEach] = id % kEach;
  }
  std::sort(deleted.begin(), deleted.end());
  // With 1000 deletions and no two equal ids, none of the 1000 requests can be missing.
  EXPECT_EQ(deleted.end(), std::adjacent_find(deleted.begin(), deleted.end()));
}

TEST_F(ReqThreadTest, StopBeforeWaitingRequestsLeavesThemToTheQueue) {
  ASSERT_EQ(1, thread_->Start());
  Add(0, Action::kHoldUntilStop);
  // Once request 0 is inside its handler, the three added next stay in the queue and Stop meets a
  // busy thread.
  ASSERT_TRUE(WaitUntil([&] { return journal_->Holding(); }));
  Add(1);
  Add(2);
  Add(3);
  thread_->Stop();  // request 0 returns once it sees the stop; 1 to 3 must not run
  EXPECT_EQ(Lifetime(Processed({0})), journal_->Events());
  EXPECT_EQ((std::vector<int>{0}), journal_->Deleted());
  EXPECT_EQ(3, runnable_->queue().GetCount());
  thread_.reset();
  runnable_.reset();  // its queue deletes the requests still waiting
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), journal_->Deleted());
  EXPECT_EQ(1u, journal_->Count("Process 0"));
  EXPECT_EQ(0u, journal_->Count("Process 1"));
}

TEST_F(ReqThreadTest, HandlerOutcomes) {
  struct Case {
    const char* name;
    Action second;
    bool loop_goes_on;
  };
  const Case cases[] = {
      {"returns 0", Action::kReturn0, true},
      {"throws", Action::kThrow, true},
      {"returns -1", Action::kReturnMinus1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Add(1);
    Add(2, c.second);
    Add(3);
    ASSERT_EQ(1, thread_->Start());
    if (c.loop_goes_on) {
      ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 3; }));
      thread_->Stop();
      EXPECT_EQ(Lifetime(Processed({1, 2, 3})), journal_->Events());
    } else {
      // The loop ends after the failing request, with its end callback, by itself.
      ASSERT_TRUE(WaitUntil([&] { return journal_->Count("End") == 1; }));
      EXPECT_EQ(Lifetime(Processed({1, 2})), journal_->Events());
      EXPECT_EQ(1, runnable_->queue().GetCount());
      // The ended thread is still recorded: Start reports 1 and starts nothing until Stop.
      EXPECT_EQ(1, thread_->Start());
      thread_->Stop();
      // A second thread would have called GetReqQueue again, so a count of 1 shows that the second
      // Start launched none.
      EXPECT_EQ(1u, journal_->Count("GetReqQueue"));
      EXPECT_EQ(0u, journal_->Count("Process 3"));
    }
    std::vector<int> deleted = journal_->Deleted();
    EXPECT_EQ(1, std::count(deleted.begin(), deleted.end(), 2)) << "the request is deleted";
  }
}

TEST_F(ReqThreadTest, NegativeSetUpEndsTheThreadSilently) {
  struct Case {
    const char* name;
    int32_t get_queue_status;
    int32_t start_status;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"GetReqQueue", -1, 0, {"GetReqQueue"}},
      {"OnReqThreadStart", 0, -1, {"GetReqQueue", "Start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    runnable_->get_queue_status = c.get_queue_status;
    runnable_->start_status = c.start_status;
    Add(1);
    ASSERT_EQ(1, thread_->Start());
    // The count differs by case: one event when GetReqQueue fails, two when OnReqThreadStart
    // fails. Neither case records End, because the end callback belongs to a set-up that
    // succeeded.
    ASSERT_TRUE(WaitEvents(c.events.size()));
    EXPECT_EQ(1, thread_->Start()) << "the ended thread stays recorded until Stop";
    thread_->Stop();  // joins: nothing else can happen after this
    EXPECT_EQ(c.events, journal_->Events());
    EXPECT_EQ(1, runnable_->queue().GetCount());
    // After Stop a new thread runs the set-up again.
    runnable_->get_queue_status = 0;
    runnable_->start_status = 0;
    ASSERT_EQ(1, thread_->Start());
    ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 1; }));
    thread_->Stop();
    // The journal is kept across both threads. For the first case the record is GetReqQueue from
    // the failed set-up, then GetReqQueue, Start, Process 1, End.
    std::vector<std::string> events = c.events;
    for (const auto& e : Lifetime(Processed({1}))) events.push_back(e);
    EXPECT_EQ(events, journal_->Events());
  }
}

TEST_F(ReqThreadTest, StartTwiceRunsOneThread) {
  EXPECT_EQ(1, thread_->Start());
  EXPECT_EQ(1, thread_->Start());
  Add(1);
  Add(2);
  ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 2; }));
  thread_->Stop();
  EXPECT_EQ(Lifetime(Processed({1, 2})), journal_->Events());
  EXPECT_EQ(journal_->threads[0], journal_->threads[1]);
}

TEST_F(ReqThreadTest, StopOfANeverStartedThreadDoesNothing) {
  Add(1);
  thread_->Stop();
  thread_->Stop();
  EXPECT_TRUE(journal_->Events().empty());
  EXPECT_EQ(1, runnable_->queue().GetCount());
  thread_.reset();  // the destructor's Stop as well
  EXPECT_TRUE(journal_->Events().empty());
  EXPECT_TRUE(journal_->Deleted().empty());
}

TEST_F(ReqThreadTest, StopThenStartRunsAFreshLoop) {
  ASSERT_EQ(1, thread_->Start());
  Add(1);
  ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 1; }));
  thread_->Stop();
  Add(2);  // queued while no thread runs: waits for the next one
  EXPECT_EQ(1, runnable_->queue().GetCount());
  ASSERT_EQ(1, thread_->Start());
  ASSERT_TRUE(WaitUntil([&] { return journal_->Deleted().size() == 2; }));
  thread_->Stop();
  std::vector<std::string> expected = Lifetime(Processed({1}));
  for (const auto& e : Lifetime(Processed({2}))) expected.push_back(e);
  EXPECT_EQ(expected, journal_->Events());
}

TEST_F(ReqThreadTest, IdleThreadStopsPromptlyAndDestructorStops) {
  ASSERT_EQ(1, thread_->Start());
  // Waits for GetReqQueue and Start, so that the stop meets a loop that has been set up and has
  // nothing to do.
  ASSERT_TRUE(WaitEvents(2));
  thread_.reset();  // the destructor stops the idle loop, with its end callback
  EXPECT_EQ(Lifetime({}), journal_->Events());
}

TEST_F(ReqThreadTest, HandlerThatOverrunsTheStopBoundIsAbandoned) {
  ASSERT_EQ(1, thread_->Start());
  Add(1, Action::kHoldUntilOpened);
  Add(2);
  ASSERT_TRUE(WaitUntil([&] { return journal_->Holding(); }));
  auto before = std::chrono::steady_clock::now();
  thread_->Stop();
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, kThreadStopWait);
  // Below the 60 seconds after which the handler would return by itself, so it was Stop that gave
  // up waiting.
  EXPECT_LT(waited, std::chrono::seconds(60));
  // The owner goes away while its abandoned thread is still inside the handler.
  thread_.reset();
  runnable_.reset();
  // Request 1 is missing here because the abandoned thread still owns it.
  EXPECT_EQ((std::vector<int>{2}), journal_->Deleted()) << "the queue deleted request 2";
  journal_->Open();
  {
    std::unique_lock<std::mutex> lock(journal_->mutex);
    // The condition is tested before sleeping, so a thread that has exited already is not missed.
    ASSERT_TRUE(
        journal_->cv.wait_for(lock, milliseconds(10000), [&] { return journal_->thread_ended; }));
  }
  // It deleted its own request and ended without calling back into the owner.
  EXPECT_EQ((std::vector<int>{2, 1}), journal_->Deleted());
  EXPECT_EQ((std::vector<std::string>{"GetReqQueue", "Start", "Process 1"}), journal_->Events());
}

TEST(ReqQueueTest, GetReqTakesTheOldestAndReportsAnEmptyQueue) {
  auto journal = std::make_shared<Journal>();
  CReqQueue queue;
  // The pointer starts with a request in it, to show that GetReq on an empty queue deletes what it
  // held and returns 0.
  std::unique_ptr<CReqBase> request = std::make_unique<TestReq>(journal, 99, Action::kReturn0);
  EXPECT_EQ(0, queue.GetReq(request));
  EXPECT_EQ(nullptr, request);  // the out-argument is cleared
  EXPECT_EQ((std::vector<int>{99}), journal->Deleted());
  EXPECT_EQ(1, queue.AddReq(std::make_unique<TestReq>(journal, 1, Action::kReturn0)));
  EXPECT_EQ(1, queue.AddReq(std::make_unique<TestReq>(journal, 2, Action::kReturn0)));
  EXPECT_EQ(2, queue.GetCount());
  ASSERT_EQ(1, queue.GetReq(request));
  EXPECT_EQ(1, static_cast<TestReq*>(request.get())->id());
  EXPECT_EQ(1, queue.GetCount());
}

TEST(ReqQueueTest, DestructorDeletesWhatIsStillQueued) {
  auto journal = std::make_shared<Journal>();
  {
    CReqQueue queue;
    for (int i = 0; i < 3; ++i)
      queue.AddReq(std::make_unique<TestReq>(journal, i, Action::kReturn0));
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), journal->Deleted());
}

// Runs added at once and the consumer's side: order, counts and a stop between taken requests.
TEST(ReqQueueTest, RunsKeepTheirOrderAndCountUntilHandedOut) {
  auto journal = std::make_shared<Journal>();
  CReqQueue queue;
  std::vector<std::unique_ptr<CReqBase>> run;
  for (int i = 1; i <= 3; ++i)
    run.push_back(std::make_unique<TestReq>(journal, i, Action::kReturn0));
  EXPECT_EQ(1, queue.AddReqs(run));
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(1, queue.AddReq(std::make_unique<TestReq>(journal, 4, Action::kReturn0)));
  EXPECT_EQ(4, queue.GetCount());
  std::atomic<bool> stop{false};
  std::unique_ptr<CReqBase> request = queue.WaitReq(stop);  // takes the run of four
  ASSERT_NE(nullptr, request);
  EXPECT_EQ(1, static_cast<TestReq*>(request.get())->id());
  EXPECT_EQ(3, queue.GetCount());  // taken but not handed out: still queued
  // Request 5 arrives while 2, 3 and 4 are taken but not handed out. GetReq must still give 2, and
  // the count goes 3, 4, 3 and, after the next WaitReq, 2.
  run.push_back(std::make_unique<TestReq>(journal, 5, Action::kReturn0));
  queue.AddReqs(run);
  ASSERT_EQ(1, queue.GetReq(request));
  EXPECT_EQ(2, static_cast<TestReq*>(request.get())->id());
  request = queue.WaitReq(stop);
  EXPECT_EQ(3, static_cast<TestReq*>(request.get())->id());
  stop = true;
  EXPECT_EQ(nullptr, queue.WaitReq(stop));  // a stop wins over the requests taken
  EXPECT_EQ(2, queue.GetCount());
  stop = false;
  std::vector<int> rest;
  // The count is checked first because WaitReq on an empty queue would sleep with no stop to end
  // it. The temporary pointer lives until push_back returns, so the id is read from a live
  // request.
  while (queue.GetCount() > 0)
    rest.push_back(static_cast<TestReq*>(queue.WaitReq(stop).get())->id());
  EXPECT_EQ((std::vector<int>{4, 5}), rest);
}

// A consumer that looks for requests for a while before it sleeps still takes every request
// once and in order, and still sees a stop.
TEST(ReqQueueTest, SpinningConsumerTakesEveryRequestAndSeesAStop) {
  auto journal = std::make_shared<Journal>();
  CReqQueue queue;
  queue.SetSpinWait(std::chrono::microseconds(2000));
  std::atomic<bool> stop{false};
  std::vector<int> taken;
  std::thread consumer([&] {
    while (std::unique_ptr<CReqBase> request = queue.WaitReq(stop)) {
      taken.push_back(static_cast<TestReq*>(request.get())->id());
    }
  });
  for (int i = 0; i < 300; ++i) {
    queue.AddReq(std::make_unique<TestReq>(journal, i, Action::kReturn0));
    if (i % 50 == 0) std::this_thread::yield();
  }
  // The queue has to be empty before the stop, since a stop wins over waiting requests and would
  // leave some untaken.
  ASSERT_TRUE(test::WaitUntil([&] { return queue.GetCount() == 0; }));
  // Set before Wake, so that a consumer woken from its sleep finds the flag raised.
  stop = true;
  queue.Wake();
  consumer.join();
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(expected, taken);
}

}  // namespace
}  // namespace msgproxy
