// The full item: pushed records, pulled blocks, gap requests, snapshots and periodic pulls.
#include "store/msg_full.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/store_fakes.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using test::kStoreTestDate;
using test::PullAnswer;
using test::RecordBlock;
using test::StoreTest;

using Calls = std::vector<std::string>;
using Texts = std::vector<std::string>;

// The test clock starts at noon, so taking 12 hours off gives midnight, the base that At() counts
// from.
constexpr int64_t kDayStart = test::kStoreTestStart - 12 * 3600;  // 2024-03-15 00:00 UTC

// Fixture around one item. Pushed and pulled data go in through the Tick and Full helpers; what
// the item does in answer is read back from notify_ (notices to the host) and worker_ (pulls it
// asked for). The item starts without a worker, so a test that expects pulls has to call Bind()
// first.
class MsgFullTest : public StoreTest {
 protected:
  // The worker learns of the item here, but the item does not know the worker until Bind().
  // Without that step the tests that need an unbound item could not be written.
  MsgFullTest() : item_("ID1", "K1", "ID1_K1", &proxy_) { worker_.SetItem(&item_); }

  void Bind() { item_.SetWorker(worker_.Share()); }
  // Fills slots 1..n with `records` (an empty text is a gap) and forgets the notices.
  void Fill(const Texts& records) {
    // Declares exactly as many records as the block carries, from index 1. On an item that holds
    // nothing yet, this writes every slot, gaps included.
    Full(item_, kStoreTestDate, 0, 1, static_cast<int32_t>(records.size()), RecordBlock(records));
    // Both logs are emptied, so a later Take() in the test sees only what the test itself caused.
    notify_.Take();
    worker_.Take();
  }
  // r1 .. rn.
  static Texts Numbered(int32_t n) {
    // The texts are two bytes long up to n = 9. From r10 on the lengths would differ, and the item
    // takes its width from the last length read.
    Texts records;
    for (int32_t i = 1; i <= n; ++i) records.push_back(std::string("r").append(std::to_string(i)));
    return records;
  }
  // QueryRecords into a string (empty when it hands out nothing; *result gets its result).
  std::string Query(int32_t date, int32_t version, int32_t known, int32_t* result = nullptr) {
    // Null and -1 are start values that a successful query has to replace.
    uint8_t* block = nullptr;
    int32_t size = -1;
    const int32_t r = item_.QueryRecords(date, version, known, &block, &size);
    if (result) *result = r;
    // On a refusal the block must still be null, so there is nothing to free on this path.
    if (r != 0) {
      EXPECT_EQ(block, nullptr);
      return std::string();
    }
    EXPECT_NE(block, nullptr);
    // Built from the pointer and the size, because the block holds NUL bytes that would end a C
    // string early.
    std::string bytes(reinterpret_cast<char*>(block), static_cast<size_t>(size));
    // The block belongs to the caller once the query succeeds. It is an array, so it needs
    // delete[], and only after the bytes have been copied.
    delete[] block;
    return bytes;
  }
  // Copies the bytes instead of casting the pointer, since fields at offsets such as 29, 33 and 37
  // are not aligned for an int32_t. The caller must know that four bytes exist at the offset.
  static int32_t Le32(const std::string& bytes, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
  }
  // Sets the clock to a time written as decimal hhmm. 2301 gives 23 * 3600 + 1 * 60 = 82860
  // seconds after midnight; `day` moves that by whole days from 2024-03-15.
  void At(int32_t hhmm, int32_t seconds = 0, int64_t day = 0) {
    clock_.Set(kDayStart + day * 86400 + (hhmm / 100) * 3600 + (hhmm % 100) * 60 + seconds);
  }

  // Base class members are built before this one and destroyed after it, so the proxy_ pointer it
  // is given stays valid for its whole life.
  CMsgFull item_;
};

// ---- ProcTick ----

TEST_F(MsgFullTest, TickRejectsInvalidArguments) {
  // One record held and a worker bound: a tick accepted by mistake would show in the records, the
  // notices or the worker's calls.
  Fill({"r1"});
  Bind();
  // Each row spoils one argument and keeps the others valid. Indexes count from 1, so 0 is refused
  // just like -3, while version 0 is a valid version.
  struct Case {
    int32_t date, version, index;
  } cases[] = {{0, 0, 2},
               {-5, 0, 2},
               {kStoreTestDate, -1, 2},
               {kStoreTestDate, 0, 0},
               {kStoreTestDate, 0, -3}};
  for (const Case& c : cases) {
    EXPECT_EQ(Tick(item_, c.date, c.version, c.index, "x"), 0);
  }
  EXPECT_EQ(Records(item_), Texts{"r1"});
  EXPECT_TRUE(notify_.Events().empty());
  EXPECT_TRUE(worker_.Calls().empty());
}

// Pushes in order to an empty item. Its first record brings no newdate notice, only the record
// notice.
TEST_F(MsgFullTest, TickAppendsAndNotifies) {
  test::LogCapture log;
  Bind();
  for (int32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(Tick(item_, kStoreTestDate, 0, i, std::string("r").append(std::to_string(i))), 1);
  }
  EXPECT_EQ(Records(item_), Numbered(3));
  EXPECT_EQ(item_.last_index(), 3);
  EXPECT_EQ(item_.record_width(), 2);
  EXPECT_EQ(notify_.Take(), (Calls{"record ID1 K1 1", "record ID1 K1 2", "record ID1 K1 3"}));
  EXPECT_TRUE(worker_.Take().empty());  // no gap, nothing asked
  EXPECT_TRUE(log.Contains("CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=3 sData=r3"));
}

// The information line of every pushed record, as printf's "%s" would write it: the record
// ends at a NUL, and a record of a whole text frame is written in full.
TEST_F(MsgFullTest, TickLineHoldsTheRecordAsText) {
  Bind();
  // Long enough to show that the line is not cut to a short fixed length.
  const std::string whole(1000, 'w');
  struct {
    std::string record;
    std::string line;
  } cases[] = {
      {"r1", "CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=1 sData=r1"},
      {std::string("ab\0cd", 5), "CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=2 sData=ab"},
      {whole, std::string("CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=3 sData=").append(whole)},
  };
  int32_t index = 0;
  for (const auto& c : cases) {
    // A fresh capture for each case, so Lines() must hold exactly the one line of this push.
    test::LogCapture log;
    // The index grows by one each time, so no push leaves a gap that could bring further calls or
    // lines.
    EXPECT_EQ(Tick(item_, kStoreTestDate, 0, ++index, c.record), 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

// Index 5 on three held records makes slot 4 an empty one. The pull names the gap by its first
// index and its length, here 4 and 1, while the notice names only the record that came.
TEST_F(MsgFullTest, TickPastTheEndLeavesAGapAndAsksForIt) {
  Fill(Numbered(3));
  Bind();
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 5, "r5"), 1);
  EXPECT_EQ(item_.GetRecordCount(), 5);
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2", "r3", "", "r5"}));
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 4 1 1"});
  EXPECT_EQ(notify_.Take(), Calls{"record ID1 K1 5"});

  // A run of missing records up to the last index.
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 9, "r9"), 1);
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 4 1 1"});  // the first gap is asked first
}

TEST_F(MsgFullTest, TickGapIsAskedForOnlyWhileConnecting) {
  Fill(Numbered(3));
  Bind();
  // The record is stored with its gap as usual; only the request to the worker is left out.
  worker_.SetConnecting(false);
  Tick(item_, kStoreTestDate, 0, 5, "r5");
  EXPECT_TRUE(worker_.Take().empty());
  EXPECT_EQ(item_.GetRecordCount(), 5);
}

// A different record at a held index replaces it and drops everything behind it: x2 at index 2
// turns five records into two, then y1 at index 1 leaves one.
TEST_F(MsgFullTest, TickInsideTheSeriesCutsIt) {
  Fill(Numbered(5));
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 2, "x2"), 1);
  EXPECT_EQ(Records(item_), (Texts{"r1", "x2"}));
  EXPECT_EQ(item_.last_index(), 2);
  EXPECT_EQ(notify_.Take(), Calls{"record ID1 K1 2"});
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 1, "y1"), 1);
  EXPECT_EQ(Records(item_), Texts{"y1"});
}

// The last argument, '1', suppresses both the notice and the information line, while the record
// still goes into the series.
TEST_F(MsgFullTest, TickWithMarkOneStoresSilently) {
  test::LogCapture log;
  Fill(Numbered(2));
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 3, "r3", '1'), 1);
  EXPECT_EQ(Records(item_), Numbered(3));
  EXPECT_TRUE(notify_.Events().empty());
  EXPECT_FALSE(log.Contains("CMsgFull::ProcTick"));
}

// A push with another date empties the series and takes over the date. Its own record is not kept,
// even though index 4 would have continued the old series, so the host hears of the new date but
// of no record.
TEST_F(MsgFullTest, TickOfANewDateRestartsAndDropsTheRecord) {
  Fill(Numbered(3));
  Bind();
  EXPECT_EQ(Tick(item_, 20240316, 0, 4, "r4"), 1);
  EXPECT_EQ(item_.date(), 20240316);
  EXPECT_EQ(item_.GetRecordCount(), 0);
  EXPECT_EQ(notify_.Take(), Calls{"newdate ID1 K1 20240316"});
  // Index and length are both 0 here, unlike in a gap request, because the emptied item holds
  // nothing to continue from.
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 0 0 1"});
}

TEST_F(MsgFullTest, TickOfANewVersionAsksForAReload) {
  Fill(Numbered(3));
  Bind();
  // The version changes only with the reload; the record is stored, and its gap is not asked
  // for while the reload is under way.
  EXPECT_EQ(Tick(item_, kStoreTestDate, 2, 6, "r6"), 1);
  EXPECT_EQ(item_.GetVersion(), 0);
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 4 0 1"});
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2", "r3", "", "", "r6"}));
  EXPECT_EQ(notify_.Take(), Calls{"record ID1 K1 6"});
}

// ---- ProcFull ----

TEST_F(MsgFullTest, FullRejectsInvalidArguments) {
  Fill({"r1"});
  // The last row joins a new date with a bad first index. The arguments must be checked before the
  // date is acted on, or the refused block would already have emptied the item; the date check
  // after the loop covers this.
  struct Case {
    int32_t date, version, first, count;
  } cases[] = {{0, 0, 1, 1},
               {kStoreTestDate, -1, 1, 1},
               {kStoreTestDate, 0, 0, 1},
               {kStoreTestDate, 0, 1, -1},
               {20240316, 0, -2, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Full(item_, c.date, c.version, c.first, c.count, RecordBlock({"x"})), 0);
  }
  EXPECT_EQ(Records(item_), Texts{"r1"});
  EXPECT_EQ(item_.date(), kStoreTestDate);
  EXPECT_TRUE(notify_.Events().empty());
}

// With flag 1 a block gives one notice holding first index and count; with flag 0 it gives one
// notice for each record. Leaving the flag out of Full() acts like 1.
TEST_F(MsgFullTest, FullNotifiesByFlag) {
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 1, 3, RecordBlock(Numbered(3)), 1), 1);
  EXPECT_EQ(notify_.Take(), Calls{"records ID1 K1 1 3"});
  EXPECT_EQ(Records(item_), Numbered(3));
  EXPECT_EQ(item_.last_index(), 3);

  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 4, 3, RecordBlock({"r4", "r5", "r6"}), 0), 1);
  EXPECT_EQ(notify_.Take(), (Calls{"record ID1 K1 4", "record ID1 K1 5", "record ID1 K1 6"}));
  EXPECT_EQ(Records(item_), Numbered(6));
}

// A pulled block fills gaps only. Where a slot already has a text, that text wins over the
// block's, unlike a push, which replaces it. A block that writes nothing still counts as handled
// and returns 1.
TEST_F(MsgFullTest, FullKeepsRecordsItAlreadyHas) {
  Fill({"r1", "", "r3"});
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 1, 3, RecordBlock({"n1", "n2", "n3"})), 1);
  EXPECT_EQ(Records(item_), (Texts{"r1", "n2", "r3"}));
  EXPECT_EQ(notify_.Take(), Calls{"records ID1 K1 2 1"});  // the one slot written
  // Nothing left to write: no notice.
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 1, 3, RecordBlock({"m1", "m2", "m3"})), 1);
  EXPECT_EQ(Records(item_), (Texts{"r1", "n2", "r3"}));
  EXPECT_TRUE(notify_.Take().empty());
  // A block of no records: nothing written, nothing notified, the width unchanged.
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 4, 0, ""), 1);
  EXPECT_TRUE(notify_.Take().empty());
  EXPECT_EQ(item_.record_width(), 2);
}

// A block announces the runs of slots it wrote, whatever range it covers: a host that appends
// what it is told about sees every record once.
TEST_F(MsgFullTest, FullAnnouncesEachRunOfSlotsItWrote) {
  // In the row with two gaps, slots 2, 3 and 5 are empty and the block covers 1 to 8. It writes
  // 2-3, 5 and 7-8, which makes three notices: 2 with count 2, 5 with count 1, 7 with count 2.
  struct Case {
    const char* what;
    Texts held;  // slots before the block ("" a gap)
    int32_t first;
    Texts block;
    int32_t flag;
    Calls notices;
  } cases[] = {
      {"all new", {"r1"}, 2, {"r2", "r3"}, 1, {"records ID1 K1 2 2"}},
      {"all held", {"r1", "r2", "r3"}, 1, {"r1", "r2", "r3"}, 1, {}},
      {"one gap in the middle",
       {"r1", "", "r3", "r4"},
       1,
       {"r1", "r2", "r3", "r4"},
       1,
       {"records ID1 K1 2 1"}},
      {"two gaps and new records after",
       {"r1", "", "", "r4", "", "r6"},
       1,
       {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"},
       1,
       {"records ID1 K1 2 2", "records ID1 K1 5 1", "records ID1 K1 7 2"}},
      {"without the flag, one notice per index written",
       {"r1", "", "r3", ""},
       1,
       {"r1", "r2", "r3", "r4", "r5"},
       0,
       {"record ID1 K1 2", "record ID1 K1 4", "record ID1 K1 5"}},
      {"a block from the middle",
       {"r1", "r2", "", "r4"},
       3,
       {"r3", "r4", "r5"},
       1,
       {"records ID1 K1 3 1", "records ID1 K1 5 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new item for each row, so no records carry over. It has no worker, so its gaps lead to no
    // pulls.
    CMsgFull item("ID1", "K1", "ID1_K1", &proxy_);
    Full(item, kStoreTestDate, 0, 1, static_cast<int32_t>(c.held.size()), RecordBlock(c.held));
    notify_.Take();
    EXPECT_EQ(Full(item, kStoreTestDate, 0, c.first, static_cast<int32_t>(c.block.size()),
                   RecordBlock(c.block), c.flag),
              1);
    EXPECT_EQ(notify_.Take(), c.notices);
    Texts expected = c.held;
    // The series grows only if the block reaches past it: in the last row, four held slots and a
    // block of three from index 3 give max(4, 3 - 1 + 3) = 5.
    expected.resize(std::max(expected.size(), c.first - 1 + c.block.size()));
    for (size_t i = 0; i < c.block.size(); ++i) {
      std::string& slot = expected[c.first - 1 + i];
      // Mirrors the item's rule that only an empty slot takes the block's text.
      if (slot.empty()) slot = c.block[i];
    }
    EXPECT_EQ(Records(item), expected);
  }
}

// The item compares the text as well as the index. The same text is a repeat and is ignored;
// another text cuts the series at that index.
TEST_F(MsgFullTest, TickOfARecordTheItemHoldsChangesNothing) {
  Fill(Numbered(5));
  Bind();
  // Pushed again (a late frame after the pull that brought it): kept, not announced, and the
  // records after it stay.
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 3, "r3"), 1);
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 5, "r5"), 1);
  EXPECT_EQ(Records(item_), Numbered(5));
  EXPECT_TRUE(notify_.Take().empty());
  EXPECT_TRUE(worker_.Take().empty());
  // Another record at a held index still restarts the series there.
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 3, "x3"), 1);
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2", "x3"}));
  EXPECT_EQ(notify_.Take(), Calls{"record ID1 K1 3"});
}

// Slots 4 and 5 are missing and the block brings only 4. What is still missing behind the block is
// asked for at once, so the next request is for index 5, length 1.
TEST_F(MsgFullTest, FullAsksForAGapLeftAfterTheBlock) {
  Fill(Numbered(3));
  Bind();
  Tick(item_, kStoreTestDate, 0, 6, "r6");  // the server declares 4 and 5 by pushing 6
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 4 2 1"});
  notify_.Take();
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 4, 1, RecordBlock({"r4"})), 1);
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2", "r3", "r4", "", "r6"}));
  EXPECT_EQ(worker_.Take(), Calls{"QueuePull 1 5 1 1"});
  EXPECT_EQ(notify_.Take(), Calls{"records ID1 K1 4 1"});
}

// Answers whose declared count, lengths or first index do not match what they carry: the
// item takes the whole records they carry (or nothing), never the slots they declare, says
// what was wrong once, and reports the answer as failed.
TEST_F(MsgFullTest, LyingAnswersAreStoredOnlyAsFarAsTheyCarryWholeRecords) {
  // Continues the three records each item starts with, as indexes 4 to 6.
  const std::string three = RecordBlock({"r4", "r5", "r6"});
  // Every row starts from r1 .. r3 at version 0. The first index may be at most one past the end,
  // so 4 is accepted and 5 is refused. Whole records ahead of a broken one are kept even though
  // the answer as a whole returns 0. Declaring fewer records than the block carries is no error.
  struct Case {
    const char* what;
    int32_t version;  // 0: the item's; 1: a new one
    int32_t first;
    int32_t count;
    std::string block;
    int32_t result;
    Texts records;  // the item afterwards (it held r1 .. r3)
    Calls notices;
    const char* error;  // a part of the error line; null: none
  } cases[] = {
      {"a count far above the records carried",
       0,
       4,
       99999999,
       three,
       0,
       Numbered(6),
       {"records ID1 K1 4 3"},
       "99999999 records declared from index 4, 3 carried (the block ends)"},
      {"first index and count far past the end",
       0,
       99999999,
       99999999,
       three,
       0,
       Numbered(3),
       {},
       "first index 99999999 lies past the 3 records held"},
      {"a first index two past the end: a gap no push declared",
       0,
       5,
       1,
       RecordBlock({"r5"}),
       0,
       Numbered(3),
       {},
       "first index 5 lies past the 3 records held"},
      {"a first index one past the end continues the series",
       0,
       4,
       1,
       RecordBlock({"r4"}),
       1,
       Numbered(4),
       {"records ID1 K1 4 1"},
       nullptr},
      {"a length beyond the bytes",
       0,
       4,
       2,
       RecordBlock({"r4"}) + "SEQ000000099short",
       0,
       Numbered(4),
       {"records ID1 K1 4 1"},
       "2 records declared from index 4, 1 carried (a record is cut short)"},
      {"a signed length",
       0,
       4,
       2,
       RecordBlock({"r4"}) + "SEQ00000+002r5",
       0,
       Numbered(4),
       {"records ID1 K1 4 1"},
       "(a record has no length)"},
      {"a length that is no number",
       0,
       4,
       1,
       "SEQ00000abcdr4",
       0,
       Numbered(3),
       {},
       "1 records declared from index 4, 0 carried (a record has no length)"},
      {"an index field cut short", 0, 4, 1, "SEQ", 0, Numbered(3), {}, "(the block ends)"},
      {"more records than declared: the declared ones",
       0,
       4,
       2,
       three,
       1,
       Numbered(5),
       {"records ID1 K1 4 2"},
       nullptr},
      {"a new version declaring more than it carries",
       1,
       1,
       99999999,
       RecordBlock({"n1", "n2"}),
       0,
       {"n1", "n2"},
       {"version ID1 K1 1", "records ID1 K1 1 2"},
       "99999999 records declared from index 1, 2 carried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    // The item is set up after the log capture starts, so its valid first block must not write an
    // error line either.
    CMsgFull item("ID1", "K1", "ID1_K1", &proxy_);
    Full(item, kStoreTestDate, 0, 1, 3, RecordBlock(Numbered(3)));
    notify_.Take();
    EXPECT_EQ(Full(item, kStoreTestDate, c.version, c.first, c.count, c.block), c.result);
    EXPECT_EQ(Records(item), c.records);
    EXPECT_EQ(item.GetRecordCount(), static_cast<int32_t>(c.records.size()));
    EXPECT_EQ(notify_.Take(), c.notices);
    if (c.error != nullptr) {
      // One line per answer, however many declared records are missing: 99999999 declared and 3
      // carried still gives a single line.
      EXPECT_EQ(log.Count("ProcFull Error ID=ID1 Key=K1: "), 1u);
      EXPECT_TRUE(log.Contains(c.error)) << c.error;
    } else {
      EXPECT_EQ(log.Count("ProcFull Error"), 0u);
    }
  }
}

TEST_F(MsgFullTest, FullRecordsPaddedWithNulsKeepTheirWidthAndTheirPlace) {
  // Each record is an index field of eight characters, a length of four digits, then that many
  // bytes. The explicit size of 4 keeps the two NULs in the string. The reader must step over all
  // four bytes to find the next record, though the text itself ends at the first NUL.
  const std::string block =
      "SEQ00000"
      "0004" +
      std::string("ab\0\0", 4) + RecordBlock({"cdef"});
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 1, 2, block), 1);
  EXPECT_EQ(Records(item_), (Texts{"ab", "cdef"}));
  EXPECT_EQ(item_.record_width(), 4);
}

// The block answers for index 4 with an empty record. Asking again would only repeat the request
// it has just answered, so a gap at the block's first index is left alone; a gap further on is
// asked for.
TEST_F(MsgFullTest, FullGapAtTheBlockStartIsNotAskedAgain) {
  Fill(Numbered(3));
  Bind();
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 4, 2, RecordBlock({"", "r5"})), 1);
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2", "r3", "", "r5"}));
  EXPECT_TRUE(worker_.Take().empty());
}

TEST_F(MsgFullTest, FullOfANewDateRestarts) {
  Fill(Numbered(5));
  // The first index 3 belongs to no series held for this date, so the records are stored from
  // index 1, as the notice shows.
  EXPECT_EQ(Full(item_, 20240316, 0, 3, 2, RecordBlock({"d1", "d2"})), 1);
  EXPECT_EQ(item_.date(), 20240316);
  EXPECT_EQ(Records(item_), (Texts{"d1", "d2"}));
  EXPECT_EQ(notify_.Take(), (Calls{"newdate ID1 K1 20240316", "records ID1 K1 1 2"}));
  // A block of no records is enough to change the date; it brings the newdate notice and no
  // records notice.
  EXPECT_EQ(Full(item_, 20240317, 0, 1, 0, ""), 1);
  EXPECT_EQ(notify_.Take(), Calls{"newdate ID1 K1 20240317"});
}

TEST_F(MsgFullTest, FullOfANewVersionOverwritesFromTheStart) {
  Fill(Numbered(5));
  // As with a new date, the first index given is not used: a block declared from 4 is stored from
  // 1. The five old records go, although the new version has only three.
  EXPECT_EQ(Full(item_, kStoreTestDate, 2, 4, 3, RecordBlock({"n1", "n2", "n3"})), 1);
  EXPECT_EQ(item_.GetVersion(), 2);
  // The block is the new version's series from index 1: no record of the old one stays
  // behind it to pass for a record of the new one.
  EXPECT_EQ(Records(item_), (Texts{"n1", "n2", "n3"}));
  EXPECT_EQ(item_.last_index(), 3);
  EXPECT_EQ(notify_.Take(), (Calls{"version ID1 K1 2", "records ID1 K1 1 3"}));
  EXPECT_EQ(Full(item_, kStoreTestDate, 3, 1, 7, RecordBlock(Numbered(7))), 1);  // a longer one
  EXPECT_EQ(Records(item_), Numbered(7));
  EXPECT_EQ(notify_.Take(), (Calls{"version ID1 K1 3", "records ID1 K1 1 7"}));
}

// Lengths 3 and then 2 leave the item with width 2, and all records share that width, so "abc" is
// cut to "ab".
TEST_F(MsgFullTest, FullWidthIsTheLastLengthRead) {
  Full(item_, kStoreTestDate, 0, 1, 2, RecordBlock({"abc", "de"}));
  EXPECT_EQ(item_.record_width(), 2);
  EXPECT_EQ(Records(item_), (Texts{"ab", "de"}));
}

TEST_F(MsgFullTest, FullNegativeLengthEndsTheRecordsCarried) {
  // "-001" is no length: the block carries no whole record from there on.
  const std::string block = "SEQ00000-001" + RecordBlock({"ab"});
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 1, 2, block), 0);
  EXPECT_EQ(item_.GetRecordCount(), 0);
  // The count pointer may be null when only the first index of the gap is of interest.
  EXPECT_TRUE(item_.FindGap(nullptr) == 0);
}

TEST_F(MsgFullTest, FullShortBlockStoresTheRecordsItCarries) {
  // The block ends after two of its four records: the two read are stored, and no empty slot
  // stands for the two it only declared.
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 1, 4, RecordBlock({"r1", "r2"})), 0);
  EXPECT_EQ(item_.GetRecordCount(), 2);
  EXPECT_EQ(item_.last_index(), 2);
  EXPECT_EQ(item_.record_width(), 2);
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2"}));
  int32_t count = 0;
  EXPECT_EQ(item_.FindGap(&count), 0);
}

// An empty record has length 0, which does not count as a width; otherwise the records already
// held would shrink to nothing. Filling the same slot with "wide" later raises the width to 4.
TEST_F(MsgFullTest, FullEmptyLastRecordKeepsTheWidth) {
  Fill(Numbered(2));
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 3, 2, RecordBlock({"r3", ""})), 1);
  EXPECT_EQ(item_.record_width(), 2);
  EXPECT_EQ(Records(item_), (Texts{"r1", "r2", "r3", ""}));
  EXPECT_EQ(Full(item_, kStoreTestDate, 0, 4, 1, RecordBlock({"wide"})), 1);
  EXPECT_EQ(item_.record_width(), 4);
}

// ---- FindGap ----

TEST_F(MsgFullTest, FindGap) {
  // Only the first run of empty slots is reported, as its first index and length: with slots 2, 3
  // and 5 empty the answer is 2 and 2. A run may touch either end of the series, and 0 means there
  // is no gap.
  struct Case {
    Texts records;
    int32_t first, count;
  } cases[] = {
      {{}, 0, 0},
      {{"a", "b", "c"}, 0, 0},
      {{"a", "", "c"}, 2, 1},
      {{"a", "", "", "d", "", "f"}, 2, 2},
      {{"a", "b", "", ""}, 3, 2},
      {{""}, 1, 1},
      {{"", "b", "c"}, 1, 1},
  };
  for (const Case& c : cases) {
    CMsgFull item("ID1", "K1", "ID1_K1", &proxy_);
    // The row without records skips the block, so FindGap also meets an item that was never
    // filled.
    if (!c.records.empty()) {
      Full(item, kStoreTestDate, 0, 1, static_cast<int32_t>(c.records.size()),
           RecordBlock(c.records));
    }
    int32_t count = 0;
    // Holds the item's guard for reading while the slots are examined, and lets go at the end of
    // each round.
    ReadSection read(item.guard());
    EXPECT_EQ(item.FindGap(&count), c.first) << c.records.size();
    EXPECT_EQ(count, c.count) << c.records.size();
  }
}

// ---- QueryRecords ----

TEST_F(MsgFullTest, QueryUnboundHandsOutNothing) {
  // Start values the query would not produce itself. Finding them unchanged shows that a refused
  // query leaves both output arguments alone.
  uint8_t* block = reinterpret_cast<uint8_t*>(this);
  int32_t size = 77;
  EXPECT_EQ(item_.QueryRecords(kStoreTestDate, 0, 0, &block, &size), 1);
  EXPECT_EQ(block, reinterpret_cast<uint8_t*>(this));
  EXPECT_EQ(size, 77);
  EXPECT_TRUE(worker_.Calls().empty());
}

// A snapshot needs the window and the records. What is missing is pulled before the query returns:
// request 3 for the window first, then request 1 for the records.
TEST_F(MsgFullTest, QueryPullsTheWindowAndTheRecordsFirst) {
  Bind();
  worker_.SetWindow(900, 1530);
  worker_.QueueAnswer(PullAnswer{kStoreTestDate, 0, 1, 2, 60, RecordBlock({"r1", "r2"})});
  const std::string bytes = Query(kStoreTestDate, 0, 0);
  EXPECT_EQ(worker_.Take(),
            (Calls{"PullNow 3 ID1 K1 20240315 0 0 0 0", "PullNow 1 ID1 K1 20240315 0 0 0 1"}));
  // The header takes 41 bytes, followed by two records of width 2.
  ASSERT_EQ(bytes.size(), 41u + 2 * 2);
  EXPECT_EQ(Le32(bytes, 20), 900);
  EXPECT_EQ(Le32(bytes, 24), 1530);
  EXPECT_EQ(bytes.substr(41), "r1r2");
  // Window known and records loaded: no more pulls.
  Query(kStoreTestDate, 0, 2);
  EXPECT_TRUE(worker_.Take().empty());
  // ClearRecords makes the item unloaded again.
  item_.ClearRecords();
  Query(kStoreTestDate, 0, 0);
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 1 ID1 K1 20240315 0 0 0 1"});
}

// A failed pull ends the query with 1 and no block. Since the window comes first, its failure also
// prevents the records pull.
TEST_F(MsgFullTest, QueryFailsWhenAPullFails) {
  Bind();
  worker_.SetPullResult(0);
  int32_t result = 0;
  EXPECT_EQ(Query(kStoreTestDate, 0, 0, &result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 3 ID1 K1 20240315 0 0 0 0"});

  // With the window now known, the query gets as far as the records pull and fails there instead.
  Window(item_, 900, 1530);
  EXPECT_EQ(Query(kStoreTestDate, 0, 0, &result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 1 ID1 K1 20240315 0 0 0 1"});
}

// The worker can go away while the item waits for a pull, so the item has to look at its binding
// again afterwards before it uses the worker once more.
TEST_F(MsgFullTest, QueryStopsWhenTheItemIsUnboundDuringAPull) {
  Bind();
  worker_.SetWindow(900, 1530);
  worker_.UnbindOnNextPull();
  int32_t result = 0;
  EXPECT_EQ(Query(kStoreTestDate, 0, 0, &result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 3 ID1 K1 20240315 0 0 0 0"});  // no second pull
}

TEST_F(MsgFullTest, QueryContinuesOrRestartsTheCallersSeries) {
  Fill(Numbered(5));
  Window(item_, 900, 1530);
  Bind();
  // The caller says which date and version it has and how many records it knows. If these fit the
  // item, mark '0' comes with only the records after `known`: 3 of 5 gives r4r5. Another date or
  // version, a negative count, or more than the item holds gives mark '1' and the whole series.
  struct Case {
    int32_t date, version, known;
    char mark;
    std::string records;
  } cases[] = {
      {kStoreTestDate, 0, 5, '0', ""},
      {kStoreTestDate, 0, 3, '0', "r4r5"},
      {kStoreTestDate, 0, 0, '0', "r1r2r3r4r5"},
      {kStoreTestDate, 0, 6, '1', "r1r2r3r4r5"},
      {kStoreTestDate, 0, -1, '1', "r1r2r3r4r5"},
      {20240314, 0, 5, '1', "r1r2r3r4r5"},
      {kStoreTestDate, 1, 5, '1', "r1r2r3r4r5"},
  };
  for (const Case& c : cases) {
    int32_t result = -1;
    const std::string bytes = Query(c.date, c.version, c.known, &result);
    EXPECT_EQ(result, 0);
    ASSERT_GE(bytes.size(), 41u);
    EXPECT_EQ(bytes[28], c.mark) << c.known;
    // Offset 33 holds the size of the whole series, offset 37 the number of records in this block.
    // They differ when the caller's series is continued.
    EXPECT_EQ(Le32(bytes, 33), 5);
    EXPECT_EQ(Le32(bytes, 37), static_cast<int32_t>(c.records.size() / 2)) << c.known;
    EXPECT_EQ(bytes.substr(41), c.records) << c.known;
  }
  EXPECT_TRUE(worker_.Calls().empty());
}

// Spells out every byte of a snapshot, since the other tests read single fields by offset: window
// at 20 and 24, mark at 28, width at 29, slots at 33, records at 37 and the texts from 41. A gap
// in the middle is sent as a record of NULs, so later records keep their place.
TEST_F(MsgFullTest, SnapshotLayout) {
  Full(item_, kStoreTestDate, 3, 1, 3, RecordBlock({"ab", "", "wxyz"}));
  // A window that starts later than it ends is handed out as it stands, without reordering.
  Window(item_, 2100, 500);
  Bind();
  const std::string bytes = Query(kStoreTestDate, 0, 0);
  const std::string expected = std::string("ID1\0\0\0\0\0", 8) +     // ID
                               std::string(4, '\0') +                // zero
                               std::string("\xBB\xD7\x34\x01", 4) +  // 20240315
                               std::string("\x03\0\0\0", 4) +        // version 3
                               std::string("\x34\x08\0\0", 4) +      // 2100
                               std::string("\xF4\x01\0\0", 4) +      // 500
                               "1" +                                 // restarts (version 0 asked)
                               std::string("\x04\0\0\0", 4) +        // width 4
                               std::string("\x03\0\0\0", 4) +        // 3 slots
                               std::string("\x03\0\0\0", 4) +        // 3 records
                               std::string("ab\0\0", 4) + std::string(4, '\0') + "wxyz";
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 41u + 3 * 4);
}

TEST_F(MsgFullTest, SnapshotWidthMatchesItsRecords) {
  // A pushed record with a negative length: the block states the width its records take.
  {
    // This test calls ProcTick directly, so it takes the item's write guard itself.
    WriteSection write(item_.guard());
    item_.ProcTick({kStoreTestDate, 0, 0, -1, 1, '0', ""});
  }
  Window(item_, 900, 1530);
  Full(item_, kStoreTestDate, 0, 2, 0, "");  // loaded
  Bind();
  const std::string bytes = Query(kStoreTestDate, 0, 0);
  ASSERT_EQ(bytes.size(), 41u);
  // The width is stated as 0, not -1, so one record of width 0 adds nothing to the 41 bytes of the
  // header.
  EXPECT_EQ(Le32(bytes, 29), 0);
  EXPECT_EQ(Le32(bytes, 37), 1);
}

// An answer without records is a valid one: the query succeeds with a bare header. The caller
// knows 0 records and the item holds 0, so the mark is '0', not a restart.
TEST_F(MsgFullTest, SnapshotOfAnEmptyItem) {
  Window(item_, 900, 1530);
  Bind();
  worker_.QueueAnswer(PullAnswer{kStoreTestDate, 0, 1, 0, 60, ""});
  const std::string bytes = Query(kStoreTestDate, 0, 0);
  ASSERT_EQ(bytes.size(), 41u);
  EXPECT_EQ(bytes[28], '0');
  EXPECT_EQ(Le32(bytes, 29), 0);
  EXPECT_EQ(Le32(bytes, 33), 0);
  EXPECT_EQ(Le32(bytes, 37), 0);
}

// ---- CheckPull ----

TEST_F(MsgFullTest, CheckPullUnboundOrWithoutAWindow) {
  item_.CheckPull();
  EXPECT_TRUE(worker_.Take().empty());
  Bind();
  item_.CheckPull();
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 3 ID1 K1 20240315 0 0 0 0"});
}

TEST_F(MsgFullTest, CheckPullInsideTheWindowOnly) {
  Fill(Numbered(2));
  Bind();
  // Both ends belong to the window. A start later than the end spans midnight: 2100 to 500 covers
  // 2300 and 300 but not 1200. A start of 0 is an ordinary midnight, not a missing window.
  struct Case {
    int32_t start, end, now;
    bool pulls;
  } cases[] = {
      {2100, 500, 2059, false}, {2100, 500, 2100, true},  {2100, 500, 2300, true},
      {2100, 500, 0, true},     {2100, 500, 300, true},   {2100, 500, 500, true},
      {2100, 500, 501, false},  {2100, 500, 1200, false}, {900, 1500, 859, false},
      {900, 1500, 900, true},   {900, 1500, 1200, true},  {900, 1500, 1500, true},
      {900, 1500, 1501, false}, {900, 1500, 2300, false}, {0, 1500, 1200, true},
  };
  for (const Case& c : cases) {
    Window(item_, c.start, c.end);
    // Day 1 puts even the time 0 after the fixture's noon start. The pull still names 20240315, as
    // it follows the item's date and not the clock's.
    At(c.now, 0, 1);
    item_.CheckPull();
    // Two records are held, so the pull asks from index 3.
    const Calls expected = c.pulls ? Calls{"PullNow 1 ID1 K1 20240315 0 3 0 0"} : Calls{};
    EXPECT_EQ(worker_.Take(), expected) << c.start << "-" << c.end << " at " << c.now;
  }
}

TEST_F(MsgFullTest, CheckPullWaitsForTheNextPullTime) {
  Fill(Numbered(2));
  Window(item_, 2100, 500);
  Bind();
  At(2300);
  // The 60 is the wait in seconds: an answer at 23:00:00 puts the next pull time at 23:01:00, and
  // only a clock later than that pulls again.
  worker_.QueueAnswer(PullAnswer{kStoreTestDate, 0, 3, 1, 60, RecordBlock({"r3"})});
  item_.CheckPull();
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 1 ID1 K1 20240315 0 3 0 0"});
  EXPECT_EQ(Records(item_), Numbered(3));
  EXPECT_EQ(notify_.Take(), Calls{"record ID1 K1 3"});  // flag 0: one notice per record
  At(2300, 30);
  item_.CheckPull();
  At(2301, 0);  // exactly the next pull time: not later yet
  item_.CheckPull();
  EXPECT_TRUE(worker_.Take().empty());
  At(2301, 1);
  item_.CheckPull();
  // The record pulled before moved the end of the series to 3, so this pull starts at 4.
  EXPECT_EQ(worker_.Take(), Calls{"PullNow 1 ID1 K1 20240315 0 4 0 0"});
}

// ---- dead list position ----

TEST_F(MsgFullTest, DeadListPosition) {
  // The test puts the item into the list itself. The item only stores the position it is given,
  // and std::nullopt stands for not being in the list.
  DeadList list;
  EXPECT_FALSE(item_.GetDeadListPos().has_value());
  list.push_front(&item_);
  item_.SetDeadListPos(list.begin());
  ASSERT_TRUE(item_.GetDeadListPos().has_value());
  // The first star opens the optional, the second follows the list position to the item pointer
  // stored there.
  EXPECT_EQ(**item_.GetDeadListPos(), &item_);
  item_.SetDeadListPos(std::nullopt);
  EXPECT_FALSE(item_.GetDeadListPos().has_value());
}

}  // namespace
}  // namespace msgproxy
