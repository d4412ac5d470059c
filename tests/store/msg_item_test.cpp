// The behaviour every message item shares: identity, the host's read interface, subscriptions,
// resets and clears, and concurrent reads while records arrive.
#include "store/msg_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orders/field_reader.h"
#include "store/msg_full.h"
#include "store/msg_inst.h"
#include "support/store_fakes.h"

namespace msgproxy {
namespace {

using test::kStoreTestDate;
using test::StoreTest;

using Calls = std::vector<std::string>;

class MsgItemTest : public StoreTest {
 protected:
  // Mode 0 gives a CMsgFull, which takes no mode argument; any other mode gives a CMsgInst that is
  // told its mode. The caller owns the item, which points to the fixture's proxy_ and so must not
  // outlive the fixture.
  std::unique_ptr<CMsgItem> Make(int32_t mode, const std::string& id = "ID1",
                                 const std::string& key = "K1") {
    if (mode == 0) return std::make_unique<CMsgFull>(id, key, id + "_" + key, &proxy_);
    return std::make_unique<CMsgInst>(id, key, id + "_" + key, &proxy_, mode);
  }
  // A full item holding `records` (an empty text is a missing record) at indexes 1..n.
  std::unique_ptr<CMsgItem> FullWith(const std::vector<std::string>& records) {
    auto item = Make(0);
    // An empty list sends no block at all, leaving the item as constructed.
    if (!records.empty()) {
      Full(*item, kStoreTestDate, 0, 1, static_cast<int32_t>(records.size()),
           test::RecordBlock(records));
    }
    // Drops the notices made by the filling, so that a test sees just its own.
    notify_.Take();
    return item;
  }
  // What one GetRecords call from `first` for `count` records gave: its result, the width and
  // count it wrote back, and the buffer (taken over) as bytes; `written` is whether it set one.
  struct Copy {
    int32_t result = 0;
    int32_t width = 0;
    int32_t count = 0;
    bool written = false;
    std::string bytes;
  };
  // The default width of -1 is a value no call should hand back, so a result of 0 shows that
  // GetRecords wrote it.
  static Copy CopyRecords(IMsgItem& item, int32_t first, int32_t count, int32_t width = -1) {
    Copy copy;
    uint8_t* buffer = nullptr;
    copy.width = width;
    copy.count = count;
    copy.result = item.GetRecords(&buffer, &copy.width, first, &copy.count);
    if (buffer != nullptr) {
      copy.written = true;
      // Both must be positive before the casts: a negative value turned into size_t would ask for
      // a huge copy.
      if (copy.width > 0 && copy.count > 0) {
        copy.bytes.assign(reinterpret_cast<const char*>(buffer),
                          static_cast<size_t>(copy.width) * static_cast<size_t>(copy.count));
      }
      // GetRecords hands the buffer over to its caller, who must free it with delete[].
      delete[] buffer;
    }
    return copy;
  }
  // The subscription count, read through SubCountAbove.
  static int32_t SubCount(CMsgItem& item) {
    // Counts up until the item says no. With a count of 2 it is above 0 and above 1 but not above
    // 2, so the loop stops at 2.
    int32_t n = 0;
    while (item.SubCountAbove(n)) ++n;
    return n;
  }
};

TEST_F(MsgItemTest, IdAndKeyAreCutAndCompared) {
  // The ID is cut to 8 characters and the key to 16, while item_key keeps the full text it was
  // given.
  CMsgFull item("ABCDEFGHIJ", "KEY4567890123456XYZ", "ABCDEFGHIJ_KEY4567890123456XYZ", &proxy_);
  std::string id, key;
  EXPECT_EQ(item.GetID(id), 1);
  EXPECT_EQ(item.GetKey(key), 1);
  EXPECT_EQ(id, "ABCDEFGH");
  EXPECT_EQ(key, "KEY4567890123456");
  EXPECT_EQ(item.item_key(), "ABCDEFGHIJ_KEY4567890123456XYZ");
  struct Case {
    const char* id;
    int32_t same;
  } cases[] = {
      {"ABCDEFGHIJ", 1}, {"ABCDEFGH", 1}, {"ABCDEFGHXYZ", 1}, {"ABCDEFG", 0}, {"abcdefgh", 0},
      {"ABCDEFGX", 0},   {"", 0},
  };
  // The text asked about is cut to 8 characters too, so "ABCDEFGHXYZ" matches. A shorter text or
  // another letter case does not.
  for (const Case& c : cases) EXPECT_EQ(item.IsSameID(c.id), c.same) << c.id;
}

TEST_F(MsgItemTest, StartsEmptyOnTodaysDate) {
  auto item = Make(0);
  EXPECT_EQ(item->date(), kStoreTestDate);
  EXPECT_EQ(item->GetVersion(), 0);
  EXPECT_EQ(item->GetRecordCount(), 0);
  EXPECT_EQ(item->last_index(), 0);
  EXPECT_EQ(item->record_width(), 0);
  EXPECT_EQ(item->GetWorker(), nullptr);
  EXPECT_EQ(SubCount(*item), 0);
  EXPECT_EQ(item->HostUseCount(), 0);
  EXPECT_EQ(item->mode(), 0);
  EXPECT_EQ(Make(2)->kind(), 2);
}

TEST_F(MsgItemTest, ConstructionFailsWithoutALocalDate) {
  // The item takes its starting date from the clock. 400 days before the epoch gives no usable
  // date, and the constructor throws instead of making an item without one.
  clock_.Set(-400LL * 86400);  // 1968
  EXPECT_THROW(CMsgFull("ID1", "K1", "ID1_K1", &proxy_), std::runtime_error);
}

TEST_F(MsgItemTest, HeaderLayout) {
  auto item = Make(0, "AB", "K1");
  NewDay(*item, 20240316, 7);
  Window(*item, 2100, 500);
  unsigned char block[sizeof(MsgItemHeader)];
  // The fill pattern makes bytes that GetHeader leaves alone visible; zeros would look the same as
  // written padding.
  std::memset(block, 0xAB, sizeof(block));
  EXPECT_EQ(item->GetHeader(reinterpret_cast<MsgItemHeader*>(block)), 1);
  // The numbers are stored lowest byte first: 20240316 is 0x0134D7BC, giving BC D7 34 01. The date
  // starts at offset 12, after the 8 ID bytes and 4 untouched ones, so changing a field's size or
  // order breaks this test.
  const unsigned char expected[28] = {'A',  'B',  0,    0,    0, 0, 0, 0,  // ID, zero-padded
                                      0xAB, 0xAB, 0xAB, 0xAB,  // left as the caller set them
                                      0xBC, 0xD7, 0x34, 0x01,  // 20240316
                                      7,    0,    0,    0,     // version
                                      0x34, 0x08, 0,    0,     // 2100
                                      0xF4, 0x01, 0,    0};    // 500
  EXPECT_EQ(0, std::memcmp(block, expected, sizeof(expected)));

  // An 8-character ID fills its field without a terminator.
  auto eight = Make(0, "ABCDEFGH", "K1");
  std::memset(block, 0xAB, sizeof(block));
  eight->GetHeader(reinterpret_cast<MsgItemHeader*>(block));
  // Comparing 12 bytes shows that no terminating zero spills into the four bytes behind the full
  // ID.
  EXPECT_EQ(0, std::memcmp(block, "ABCDEFGH\xAB\xAB\xAB\xAB", 12));
}

TEST_F(MsgItemTest, NextIndex) {
  // The next index is the first empty slot, or one past the end when there is no gap. An item
  // without slots gives 0, not 1.
  EXPECT_EQ(Next(*FullWith({})), 0);
  EXPECT_EQ(Next(*FullWith({"a", "", "c"})), 2);
  EXPECT_EQ(Next(*FullWith({"a", "b"})), 3);
  EXPECT_EQ(Next(*FullWith({"", "b"})), 1);
  EXPECT_EQ(Next(*FullWith({"a", "b", ""})), 3);
}

TEST_F(MsgItemTest, GetRecordsRanges) {
  auto item = FullWith({"r1", "r2", "r3", "r4", "r5"});
  ASSERT_EQ(item->last_index(), 5);
  struct Case {
    int32_t first;
    int32_t count;
    int32_t copied;
  } cases[] = {
      {3, 10, 3}, {1, 5, 5}, {1, 2, 2},  {5, 1, 1}, {5, 9, 1},
      {6, 1, 0},  {0, 3, 0}, {-1, 3, 0}, {1, 0, 0}, {1, -4, 0},
  };
  // The count is cut to what is left: from 3 in five records, 10 becomes 5 - 3 + 1 = 3. A start
  // outside 1..5 or a count below 1 is not an error: the result stays 1, with width and count 0
  // and no buffer.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "/" + std::to_string(c.count));
    Copy copy = CopyRecords(*item, c.first, c.count);
    EXPECT_EQ(copy.result, 1);
    EXPECT_EQ(copy.count, c.copied);
    if (c.copied == 0) {
      EXPECT_EQ(copy.width, 0);
      EXPECT_FALSE(copy.written);
      continue;
    }
    EXPECT_EQ(copy.width, 2);
    ASSERT_TRUE(copy.written);
    std::string expected;
    // Records lie back to back without separators, so {3, 10, 3} must read "r3r4r5".
    for (int32_t i = 0; i < c.copied; ++i) expected.append("r").append(std::to_string(c.first + i));
    EXPECT_EQ(copy.bytes, expected);
  }
}

TEST_F(MsgItemTest, GetRecordsPadsAndCutsToTheWidth) {
  auto item = Make(0);
  // These six characters are cut when read, because the next record sets the width to 3.
  Tick(*item, kStoreTestDate, 0, 1, "abcdef");
  Tick(*item, kStoreTestDate, 0, 3, "xyz");  // width 3 now; slot 2 is a gap
  Copy copy = CopyRecords(*item, 1, 3, 0);
  ASSERT_EQ(copy.result, 1);
  ASSERT_EQ(copy.width, 3);
  ASSERT_EQ(copy.count, 3);
  // The explicit length 9 is needed because the text holds NULs; without it the string would end
  // after "abc".
  EXPECT_EQ(copy.bytes, std::string("abc\0\0\0xyz", 9));

  auto inst = Make(1);
  Inst(*inst, kStoreTestDate, 0, "longer");
  Inst(*inst, kStoreTestDate, 0, "ab");
  // The width passed in does not choose the layout: 3 goes in, and 2, the length of the latest
  // record, comes back.
  copy = CopyRecords(*inst, 1, 2, 3);
  ASSERT_EQ(copy.result, 1);
  ASSERT_EQ(copy.width, 2);
  EXPECT_EQ(copy.bytes, "loab");
}

TEST_F(MsgItemTest, GetRecordsWithoutAWidth) {
  auto item = Make(0);
  Copy copy = CopyRecords(*item, 1, 4, 9);
  EXPECT_EQ(copy.result, 1);
  EXPECT_EQ(copy.width, 0);
  EXPECT_EQ(copy.count, 0);
  EXPECT_FALSE(copy.written);
  // Slots but no width yet: a block of empty records only.
  Full(*item, kStoreTestDate, 0, 1, 2, test::RecordBlock({"", ""}));
  // The two slots exist, so the empty result below comes from the missing width and not from a
  // missing range.
  ASSERT_EQ(item->GetRecordCount(), 2);
  copy = CopyRecords(*item, 1, 2, 0);
  EXPECT_EQ(copy.result, 1);
  EXPECT_EQ(copy.count, 0);
  EXPECT_FALSE(copy.written);
}

TEST_F(MsgItemTest, GetRecordsOfEmptySlotsOnly) {
  // The width is known but no record text has arrived (the record is all NULs): the buffer
  // holds zero bytes only.
  auto item = Make(0);
  // The explicit length of 16, 12 leading characters and 4 record bytes, keeps the trailing NULs
  // that a plain literal would lose.
  Full(*item, kStoreTestDate, 0, 1, 1, std::string("SEQ000000004\0\0\0\0", 16));
  ASSERT_EQ(item->record_width(), 4);
  ASSERT_EQ(item->GetRecordCount(), 1);
  Copy copy = CopyRecords(*item, 1, 1, 0);
  ASSERT_EQ(copy.result, 1);
  ASSERT_EQ(copy.count, 1);
  ASSERT_EQ(copy.width, 4);
  EXPECT_EQ(copy.bytes, std::string(4, '\0'));
}

TEST_F(MsgItemTest, ProcClearKinds) {
  // 9 and 10 are the two sides of the limit: kinds up to 9 clear the records and send a status
  // notice that carries the kind, while larger ones return 1 but change nothing.
  for (int32_t kind : {0, 5, 9, 10, 11}) {
    auto item = FullWith({"a", "b"});
    EXPECT_EQ(Clear(*item, kind), 1);
    if (kind > 9) {
      EXPECT_EQ(item->GetRecordCount(), 2) << kind;
      EXPECT_EQ(item->last_index(), 2);
      EXPECT_TRUE(notify_.Take().empty()) << kind;
    } else {
      EXPECT_EQ(item->GetRecordCount(), 0) << kind;
      EXPECT_EQ(item->last_index(), 0);
      EXPECT_EQ(notify_.Take(), Calls{"status ID1 K1 300 " + std::to_string(kind)});
    }
  }
}

TEST_F(MsgItemTest, ResetsDropTheRecordsAndNotify) {
  auto item = FullWith({"a", "b"});
  NewDate(*item, 20240316);
  EXPECT_EQ(item->date(), 20240316);
  EXPECT_EQ(item->GetRecordCount(), 0);
  EXPECT_EQ(item->last_index(), 0);
  EXPECT_EQ(notify_.Take(), Calls{"newdate ID1 K1 20240316"});

  // Fills the item again so that the second reset has a record to drop.
  Full(*item, 20240316, 0, 1, 1, test::RecordBlock({"x"}));
  notify_.Take();
  // The version changes from 0 to 4 along with the date, but a single notice goes out, as the
  // comment below notes.
  NewDay(*item, 20240317, 4);
  EXPECT_EQ(item->date(), 20240317);
  EXPECT_EQ(item->GetVersion(), 4);
  EXPECT_EQ(item->GetRecordCount(), 0);
  EXPECT_EQ(notify_.Take(), Calls{"newdate ID1 K1 20240317"});  // no version notice
}

TEST_F(MsgItemTest, BaseOperationsDoNothing) {
  CMsgItem item("ID1", "K1", "ID1_K1", &proxy_, 0);
  FieldReader reader;
  // The Proc calls are made directly on the item here, so the test opens the writer section
  // itself.
  WriteSection write(item.guard());
  EXPECT_EQ(item.ProcTick({kStoreTestDate, 0, 0, 1, 1, '0', "a"}), 1);
  EXPECT_EQ(item.ProcFull(kStoreTestDate, 0, 1, 1, 0, reader, 1), 1);
  EXPECT_EQ(item.ProcInst(kStoreTestDate, 0, 1, "a", 1), 1);
  // The text starts with another date, yet the base class leaves the item's date as it was.
  EXPECT_EQ(item.ProcDynamic("20240316", "frame"), 1);
  EXPECT_EQ(item.GetRecordCount(), 0);
  EXPECT_EQ(item.date(), kStoreTestDate);
  EXPECT_TRUE(notify_.Events().empty());
}

TEST_F(MsgItemTest, HostUseCount) {
  auto item = Make(0);
  // A release without a matching add still returns 1 and leaves the count at 0 instead of taking
  // it to -1.
  EXPECT_EQ(item->ReleaseHostRef(), 1);
  EXPECT_EQ(item->HostUseCount(), 0);
  EXPECT_EQ(item->AddHostRef(), 1);
  EXPECT_EQ(item->AddHostRef(), 1);
  EXPECT_EQ(item->HostUseCount(), 2);
  item->ReleaseHostRef();
  item->ReleaseHostRef();
  item->ReleaseHostRef();
  EXPECT_EQ(item->HostUseCount(), 0);
}

TEST_F(MsgItemTest, SubscribeCountsTwiceFirst) {
  // The window flag matters for mode 0 alone, which is also the one mode here that queues a pull.
  // Mode 2 sends SendRef2 where the others send SendRef.
  struct Case {
    int32_t mode;
    bool window;
    Calls first;
  } cases[] = {
      {0, true, {"GetTimeWindow", "AddItem", "SendRef 1 ID1 K1", "QueuePull 1 0 0 1"}},
      {0, false, {"AddItem", "SendRef 1 ID1 K1", "QueuePull 1 0 0 1"}},
      {1, true, {"AddItem", "SendRef 1 ID1 K1"}},
      {2, true, {"AddItem", "SendRef2 1 ID1 K1"}},
  };
  for (const Case& c : cases) {
    auto item = Make(c.mode);
    item->SetWorker(worker_.Share());
    EXPECT_EQ(item->Subscribe(c.window), 1);
    EXPECT_EQ(worker_.Take(), c.first) << c.mode;
    // The first subscription takes the count from 0 straight to 2; later ones add 1 each.
    EXPECT_EQ(SubCount(*item), 2);
    EXPECT_EQ(item->Subscribe(c.window), 1);
    // A further subscription neither adds the item nor sends a request again; mode 0 with the
    // window flag just asks for the window once more.
    const Calls second = c.mode == 0 && c.window ? Calls{"GetTimeWindow"} : Calls{};
    EXPECT_EQ(worker_.Take(), second) << c.mode;
    EXPECT_EQ(SubCount(*item), 3);
  }
}

TEST_F(MsgItemTest, SubscribeTakesAKnownWindow) {
  worker_.SetWindow(900, 1530);
  auto item = Make(0);
  item->SetWorker(worker_.Share());
  item->Subscribe(true);
  EXPECT_EQ(item->window_start(), 900);
  EXPECT_EQ(item->window_end(), 1530);
}

TEST_F(MsgItemTest, SubscribePullsFromTheNextIndex) {
  auto item = FullWith({"a", "", "c"});
  item->SetWorker(worker_.Share());
  item->Subscribe(false);
  // The pull starts at the gap in slot 2 although record 3 is already held; starting after the
  // last record would leave the gap open.
  EXPECT_EQ(worker_.Take(), (Calls{"AddItem", "SendRef 1 ID1 K1", "QueuePull 1 2 0 1"}));
}

TEST_F(MsgItemTest, SubscribeUnbound) {
  auto item = Make(0);
  // Without a worker the call fails with 0 and must not count, or a later subscription would not
  // be treated as the first.
  EXPECT_EQ(item->Subscribe(true), 0);
  EXPECT_EQ(SubCount(*item), 0);
  EXPECT_TRUE(worker_.Calls().empty());
}

TEST_F(MsgItemTest, Unsubscribe) {
  // The first Subscribe counts 2 and each later one 1, then each DecSubCount takes 1 off. For {1,
  // 2, 1, 1, false} that is 3, then 2, and Unsubscribe leaves 1. The worker is told and let go
  // when the count ends at 0.
  struct Case {
    int32_t mode;
    int32_t subscriptions;  // Subscribe calls before (0: bound only)
    int32_t decrements;     // DecSubCount calls before
    int32_t count_after;
    bool released;
  } cases[] = {
      {0, 0, 0, 0, true},   // count 0: unsubscribed at once
      {0, 1, 1, 0, true},   // count 1 -> 0
      {0, 1, 0, 1, false},  // count 2 -> 1
      {1, 2, 1, 1, false},  // count 3 -> 2 -> 1
      {2, 1, 1, 0, true},
  };
  for (const Case& c : cases) {
    auto item = Make(c.mode);
    item->SetWorker(worker_.Share());
    for (int32_t i = 0; i < c.subscriptions; ++i) item->Subscribe(false);
    for (int32_t i = 0; i < c.decrements; ++i) item->DecSubCount();
    // Drops the calls made by Subscribe, so that what is compared below comes from Unsubscribe.
    worker_.Take();
    EXPECT_EQ(item->Unsubscribe(), 1);
    EXPECT_EQ(SubCount(*item), c.count_after);
    const std::string ref = c.mode == 2 ? "SendRef2 0 ID1 K1" : "SendRef 0 ID1 K1";
    // The leading 0 withdraws the reference that Subscribe sent with a 1, and it goes out before
    // the item is removed.
    const Calls expected = c.released ? Calls{ref, "RemoveItem"} : Calls{};
    EXPECT_EQ(worker_.Take(), expected) << c.mode << " " << c.subscriptions << " " << c.decrements;
    EXPECT_EQ(item->GetWorker(), c.released ? nullptr : &worker_);
  }
}

TEST_F(MsgItemTest, UnsubscribeUnboundAndDecAtZero) {
  auto item = Make(0);
  // Lowering a count of 0 leaves it at 0.
  item->DecSubCount();
  EXPECT_EQ(SubCount(*item), 0);
  // Unlike Subscribe, Unsubscribe returns 1 on an unbound item.
  EXPECT_EQ(item->Unsubscribe(), 1);
  EXPECT_EQ(SubCount(*item), 0);
  EXPECT_TRUE(worker_.Calls().empty());
}

TEST_F(MsgItemTest, LastHostSubscriptionGoesFromTwoToZero) {
  // As the front end's RemoveMsg does it: DecSubCount, then Unsubscribe when not above 1.
  auto item = Make(1);
  item->SetWorker(worker_.Share());
  item->Subscribe(false);
  worker_.Take();
  // The count goes 2, then 1 here, then 0 in Unsubscribe. The pair of steps ends at zero because
  // the first subscription counted twice.
  item->DecSubCount();
  ASSERT_FALSE(item->SubCountAbove(1));
  item->Unsubscribe();
  EXPECT_EQ(SubCount(*item), 0);
  EXPECT_EQ(worker_.Take(), (Calls{"SendRef 0 ID1 K1", "RemoveItem"}));
}

TEST_F(MsgItemTest, ResubscribeByMode) {
  // Mode 0 keeps its records and pulls on from the next index, 3 after two records; the pull's
  // last number is 0 here, where Subscribe sends 1. Modes 1 and 2 drop their records and ask
  // again. Mode 3 does neither.
  struct Case {
    int32_t mode;
    Calls calls;
    int32_t records_after;
  } cases[] = {
      {0, {"SendRef 1 ID1 K1", "QueuePull 1 3 0 0"}, 2},
      {1, {"SendRef 1 ID1 K1"}, 0},
      {2, {"SendRef2 1 ID1 K1"}, 0},
      {3, {}, 2},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CMsgItem> item;
    if (c.mode == 0) {
      item = FullWith({"a", "b"});
    } else {
      item = c.mode == 3 ? std::make_unique<CMsgInst>("ID1", "K1", "ID1_K1", &proxy_, 3)
                         : Make(c.mode);
      Inst(*item, kStoreTestDate, 0, "a");
      Inst(*item, kStoreTestDate, 0, "b");
    }
    item->SetWorker(worker_.Share());
    // A count above 0 is needed, or Resubscribe would return without doing anything.
    item->Subscribe(false);
    worker_.Take();
    notify_.Take();
    item->Resubscribe();
    EXPECT_EQ(worker_.Take(), c.calls) << c.mode;
    EXPECT_EQ(item->GetRecordCount(), c.records_after) << c.mode;
    EXPECT_EQ(item->last_index(), c.records_after) << c.mode;
    EXPECT_TRUE(notify_.Take().empty()) << c.mode;  // cleared without a notice
  }
}

TEST_F(MsgItemTest, ResubscribeNeedsASubscriptionAndAWorker) {
  auto item = Make(1);
  item->SetWorker(worker_.Share());
  item->Resubscribe();  // count 0
  EXPECT_TRUE(worker_.Take().empty());
  item->Subscribe(false);
  // The item has been subscribed by now, so this half tries the missing worker, where the first
  // half tried the missing subscription.
  item->SetWorker(nullptr);
  worker_.Take();
  item->Resubscribe();  // unbound
  EXPECT_TRUE(worker_.Take().empty());
}

TEST_F(MsgItemTest, ClearRecordsAndRequestUpdate) {
  auto item = FullWith({"a", "", "c"});
  EXPECT_EQ(item->RequestUpdate(), 1);  // unbound: nothing
  EXPECT_TRUE(worker_.Take().empty());
  item->SetWorker(worker_.Share());
  item->RequestUpdate();
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 2 0 1"});
  EXPECT_EQ(item->ClearRecords(), 1);
  EXPECT_EQ(item->GetRecordCount(), 0);
  EXPECT_EQ(item->last_index(), 0);
  EXPECT_TRUE(notify_.Take().empty());
  item->RequestUpdate();
  // With the slots gone the next index is back to 0, so the pull asks from the start and no longer
  // from the gap at 2.
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 0 0 1"});
}

// Host threads read through IMsgItem while the worker's thread pushes records inside writer
// sections. Record i always reads "R" and its seven-digit index, so a torn read shows as a
// record out of place; a gap reads as zeros.
TEST_F(MsgItemTest, ConcurrentReadsSeeWholeRecords) {
  proxy_.RemoveNotify(&notify_);  // the pushes below would fill it
  auto owner = Make(0, "IDC", "KC");
  CMsgItem& item = *owner;
  // Each text is 'R' and seven digits, 8 bytes in all. Indexes stay far below eight digits, so the
  // width never changes and readers can insist on 8.
  auto text = [](int32_t index) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "R%07d", index);
    return std::string(buffer);
  };
  constexpr int32_t kPushes = 20000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> faults{0};

  std::thread pusher([&] {
    int32_t index = 1;
    for (int32_t n = 0; n < kPushes; ++n) {
      if (n % 997 == 996) {
        NewDate(item, kStoreTestDate);  // same date: drops every record
        // The series starts over with the emptied store; kept high, the next push would open a
        // long run of empty slots.
        index = 1;
      } else if (n % 101 == 100 && index > 20) {
        // At n = 100 the index is 103, after two gaps, and drops to 88; the push then cuts what
        // followed. The test for more than 20 keeps the index at 6 or above.
        index -= 15;  // a resent record: cuts the series
      } else if (n % 37 == 36) {
        // At n = 36 the index moves from 37 to 38, so slot 37 stays empty.
        ++index;  // leaves a gap
      }
      Tick(item, kStoreTestDate, 0, index, text(index));
      ++index;
    }
    done = true;
  });

  auto reader = [&](uint32_t seed) {
    int64_t rounds = 0;
    // The minimum of 200 rounds makes every reader do some work even if the pusher finishes before
    // it starts.
    while (!done.load() || rounds < 200) {
      ++rounds;
      // A simple generator step on the thread's own seed: unsigned overflow wraps, and readers
      // share no random state. The shifts below skip the low bits, which vary least in such a
      // generator.
      seed = seed * 1103515245u + 12345u;
      // This count can be out of date by the time GetRecords runs, since the pusher may cut or
      // clear the series in between.
      const int32_t slots = item.GetRecordCount();
      MsgItemHeader header{};
      item.GetHeader(&header);
      // The resets reuse the same date and the ID is fixed, so any other value is a fault.
      if (header.date != kStoreTestDate || std::memcmp(header.id, "IDC\0\0\0\0\0", 8) != 0) {
        ++faults;
      }
      // Gives a start in 1..slots, or 1 when there are no slots; the count below lies in 1..64.
      const int32_t first = slots > 0 ? 1 + static_cast<int32_t>((seed >> 8) % slots) : 1;
      int32_t count = 1 + static_cast<int32_t>((seed >> 4) % 64);
      // GetRecords overwrites count, so the number asked for is kept to check that no more came
      // back.
      const int32_t asked = count;
      uint8_t* buffer = nullptr;
      int32_t width = 0;
      if (item.GetRecords(&buffer, &width, first, &count) != 1) {
        ++faults;
        continue;
      }
      // The range may have vanished since the slot count was read. That is a valid answer, and it
      // comes without a buffer to free.
      if (count == 0) continue;
      if (width != 8 || count > asked || buffer == nullptr) {
        ++faults;
        delete[] buffer;
        continue;
      }
      for (int32_t i = 0; i < count; ++i) {
        const std::string record(reinterpret_cast<char*>(buffer) + 8 * i, 8);
        // Record i of the copy must carry index first + i. Eight zero bytes are allowed because
        // the pusher leaves gaps.
        if (record != text(first + i) && record != std::string(8, '\0')) ++faults;
      }
      delete[] buffer;
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  // Seeds 7 to 10 give each reader its own sequence of ranges.
  for (uint32_t i = 0; i < 4; ++i) readers.emplace_back(reader, 7 + i);
  // The readers loop until the pusher sets done, so it is joined first. All threads use locals of
  // this test by reference and must end before it returns.
  pusher.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  // Without at least one filled buffer, zero faults would prove nothing.
  EXPECT_GT(reads.load(), 0);
  std::printf("concurrent reads: %lld buffers during %d pushes\n",
              static_cast<long long>(reads.load()), kPushes);
}

}  // namespace
}  // namespace msgproxy
