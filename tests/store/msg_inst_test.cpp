// The instance item: distinct records forwarded as they arrive, and dynamic frames once each.
#include "store/msg_inst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/store_fakes.h"
#include "support/test_support.h"

namespace msgproxy {
namespace {

using test::kStoreTestDate;
using test::StoreTest;

using Events = std::vector<std::string>;
using Texts = std::vector<std::string>;

// The dynamic frame of ID1 and K1 with the message text "hello", as the dispatch receives it.
const std::string kFrame =
    "3\x06ID1\x07"
    "4\x06K1\x07"
    "2\x06hello\x05tail";
// How the log is expected to show kFrame: \x06 appears as '=', \x07 as ';' and \x05 as '^'.
const std::string kPrintable = "3=ID1;4=K1;2=hello^tail";

// The parameter is the item's mode, so each test below runs once per mode and must hold for both.
// proxy_, notify_ and worker_ come from StoreTest; item_ keeps a pointer to proxy_.
class MsgInstTest : public StoreTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  MsgInstTest() : item_("ID1", "K1", "ID1_K1", &proxy_, GetParam()) {}

  // Passes the fixed index 1 every time. The result is 1 for a stored record and for a dropped
  // repeat alike, so tests must look at the record count or the notices to tell them apart.
  int32_t Push(std::string_view record, char mark = '0', int32_t version = 0) {
    return Tick(item_, kStoreTestDate, version, 1, record, mark);
  }

  CMsgInst item_;
};

TEST_P(MsgInstTest, KeepsTheMode) { EXPECT_EQ(item_.mode(), GetParam()); }

TEST_P(MsgInstTest, RepeatsAreDropped) {
  EXPECT_EQ(Push("abc"), 1);
  EXPECT_EQ(Push("abc"), 1);
  // A record that came by Tick is also a repeat when it comes by Inst: both ways in share one set.
  EXPECT_EQ(Inst(item_, kStoreTestDate, 0, "abc"), 1);
  EXPECT_EQ(item_.GetRecordCount(), 1);
  EXPECT_EQ(notify_.Take(), Events{"inst ID1 K1 abc"});
  EXPECT_EQ(Push("abd"), 1);
  EXPECT_EQ(Push("ab"), 1);                              // a prefix is another record
  // The width follows the latest record, so reading cuts "abc" and "abd" to "ab" as well. The set
  // still compares whole texts, which is why three records are held.
  EXPECT_EQ(Records(item_), (Texts{"ab", "ab", "ab"}));  // width 2 now
  EXPECT_EQ(item_.last_index(), 3);
  EXPECT_EQ(notify_.Take(), (Events{"inst ID1 K1 abd", "inst ID1 K1 ab"}));
}

TEST_P(MsgInstTest, ManyDistinctRecordsAndTheirRepeats) {
  for (int32_t i = 0; i < 2000; ++i) Push(std::string("rec").append(std::to_string(i)));
  // Going backwards puts repeats up to 3998 pushes after their first arrival, so comparing with
  // the latest record alone would not pass.
  for (int32_t i = 1999; i >= 0; --i) Push(std::string("rec").append(std::to_string(i)));
  EXPECT_EQ(item_.GetRecordCount(), 2000);
  EXPECT_EQ(notify_.Events().size(), 2000u);
}

TEST_P(MsgInstTest, TickIndexIsCheckedButNotUsed) {
  // An index below 1 is refused with 0. The valid 99 and 7 do not place the record: "a" and "b"
  // take slots 1 and 2 in order of arrival.
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 0, "a"), 0);
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, -1, "a"), 0);
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 99, "a"), 1);
  EXPECT_EQ(Tick(item_, kStoreTestDate, 0, 7, "b"), 1);
  EXPECT_EQ(item_.GetRecordCount(), 2);
  EXPECT_EQ(item_.last_index(), 2);
}

TEST_P(MsgInstTest, InvalidDatesAndVersionsChangeNothing) {
  Push("keep");
  // Take empties the recorded notices, so the last check sees just what the refused calls below
  // might add.
  notify_.Take();
  EXPECT_EQ(Tick(item_, 0, 0, 1, "x"), 0);
  EXPECT_EQ(Tick(item_, kStoreTestDate, -1, 1, "x"), 0);
  EXPECT_EQ(Inst(item_, 0, 0, "x"), 0);
  EXPECT_EQ(Inst(item_, -20240101, 0, "x"), 0);
  EXPECT_EQ(Inst(item_, kStoreTestDate, -1, "x"), 0);
  EXPECT_EQ(Records(item_), Texts{"keep"});
  EXPECT_EQ(item_.date(), kStoreTestDate);
  EXPECT_TRUE(notify_.Events().empty());
}

TEST_P(MsgInstTest, MarkOneIsStoredNotNotified) {
  EXPECT_EQ(Push("quiet", '1'), 1);
  EXPECT_EQ(item_.GetRecordCount(), 1);
  EXPECT_TRUE(notify_.Events().empty());
  // The mark is now '0', but the earlier quiet push already put the text in the set, so the missed
  // notice is not made up for.
  EXPECT_EQ(Push("quiet"), 1);  // already held
  EXPECT_TRUE(notify_.Events().empty());
  EXPECT_EQ(item_.GetRecordCount(), 1);
}

TEST_P(MsgInstTest, LastMarkChoosesTheNotice) {
  EXPECT_EQ(Inst(item_, kStoreTestDate, 0, "last", 1), 1);
  EXPECT_EQ(Inst(item_, kStoreTestDate, 0, "plain", 0), 1);
  // A repeat is dropped before the last mark matters, so no second "instlast" follows.
  EXPECT_EQ(Inst(item_, kStoreTestDate, 0, "last", 1), 1);  // a repeat
  EXPECT_EQ(notify_.Take(), (Events{"instlast ID1 K1 last", "inst ID1 K1 plain"}));
}

TEST_P(MsgInstTest, NewDateRestartsTheSet) {
  Push("a");
  notify_.Take();
  // "a" is stored again because the new date emptied the set. The version goes from 0 to 4 in the
  // same step, yet the date notice alone announces it.
  EXPECT_EQ(Tick(item_, 20240316, 4, 1, "a"), 1);  // a new date with a new version
  EXPECT_EQ(item_.date(), 20240316);
  EXPECT_EQ(item_.GetVersion(), 4);
  EXPECT_EQ(item_.GetRecordCount(), 1);
  EXPECT_EQ(notify_.Take(), (Events{"newdate ID1 K1 20240316", "inst ID1 K1 a"}));
  EXPECT_EQ(Inst(item_, 20240317, 4, "b", 1), 1);
  EXPECT_EQ(notify_.Take(), (Events{"newdate ID1 K1 20240317", "instlast ID1 K1 b"}));
}

TEST_P(MsgInstTest, NewVersionClearsAndNotifiesFirst) {
  Push("a");
  Push("b");
  notify_.Take();
  // Version 3 differs from the held 0, so the records go first and the version notice precedes the
  // record's own.
  EXPECT_EQ(Push("a", '0', 3), 1);  // no longer a repeat: the set was cleared
  EXPECT_EQ(item_.GetVersion(), 3);
  EXPECT_EQ(Records(item_), Texts{"a"});
  EXPECT_EQ(notify_.Take(), (Events{"version ID1 K1 3", "inst ID1 K1 a"}));
  EXPECT_EQ(Inst(item_, kStoreTestDate, 5, "b", 1), 1);
  EXPECT_EQ(notify_.Take(), (Events{"version ID1 K1 5", "instlast ID1 K1 b"}));
}

TEST_P(MsgInstTest, ClearedRecordsAreNoLongerRepeats) {
  Push("a");
  item_.ClearRecords();
  EXPECT_EQ(Push("a"), 1);
  // Unlike ClearRecords, this clear sends a notice, the "status ... 300 2" in the middle of the
  // expected list.
  Clear(item_, 2);
  EXPECT_EQ(Push("a"), 1);
  item_.SetWorker(worker_.Share());
  // Resubscribe does nothing for an item without a subscription, so this must come first. In modes
  // 1 and 2 it then empties the set without a notice.
  item_.Subscribe(false);
  item_.Resubscribe();
  EXPECT_EQ(Push("a"), 1);
  EXPECT_EQ(notify_.Take(), (Events{"inst ID1 K1 a", "inst ID1 K1 a", "status ID1 K1 300 2",
                                    "inst ID1 K1 a", "inst ID1 K1 a"}));
}

TEST_P(MsgInstTest, DynamicFramesAreForwardedOnce) {
  test::LogCapture log;
  EXPECT_EQ(Dynamic(item_, "hello", kFrame), 1);
  EXPECT_EQ(notify_.Take(), Events{"dynamic ID1 K1 " + kFrame});
  EXPECT_TRUE(log.Contains("DynamicData=[" + kPrintable + "]"));
  // The repeated frame still returns 1; the missing notice and the log line show that it was
  // dropped.
  EXPECT_EQ(Dynamic(item_, "hello", kFrame), 1);
  EXPECT_TRUE(notify_.Take().empty());
  EXPECT_TRUE(log.Contains("Same Dynamic Frame! DynamicData=[" + kPrintable + "]"));
}

TEST_P(MsgInstTest, DynamicFrameOfTheNextDayIsStillTheSame) {
  EXPECT_EQ(Dynamic(item_, "20240315 open", kFrame), 1);  // today: no reset
  EXPECT_EQ(notify_.Take(), Events{"dynamic ID1 K1 " + kFrame});
  Push("a");
  notify_.Take();
  // The text's leading date moves the item to the next day and drops "a", but the last frame is
  // remembered across that reset.
  EXPECT_EQ(Dynamic(item_, "20240316 open", kFrame), 1);
  EXPECT_EQ(item_.date(), 20240316);
  EXPECT_EQ(item_.GetRecordCount(), 0);
  EXPECT_EQ(notify_.Take(), Events{"newdate ID1 K1 20240316"});  // and no second Dynamic
}

TEST_P(MsgInstTest, DynamicTextWithoutADateKeepsTheRecords) {
  Push("a");
  notify_.Take();
  const char* texts[] = {"hello", "", "0", "-5", " x20240316", "00000000"};
  int32_t n = 0;
  for (const char* text : texts) {
    // The number makes each frame differ from the one before; an equal frame would be dropped and
    // give no notice.
    const std::string frame = kFrame + std::to_string(n++);
    EXPECT_EQ(Dynamic(item_, text, frame), 1);
    EXPECT_EQ(item_.date(), kStoreTestDate) << text;
    EXPECT_EQ(item_.GetRecordCount(), 1) << text;
    EXPECT_EQ(notify_.Take(), Events{"dynamic ID1 K1 " + frame}) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MsgInstTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace msgproxy
