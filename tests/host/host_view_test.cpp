/*
 * Checks the words, masks, text rows and JSON that the host shows for its connections, items and
 * queries. The plain tests feed one formatter and compare its text. The fixture tests drive a
 * configured CHostState with events or by setting fields directly, then read the state back or
 * render it and search the joined rows for parts. The query tests share one ready-made outcome and
 * change a single field to reach the refused and undecoded cases. Most view tests look for
 * fragments, so spacing between fragments can change without breaking them.
 */
#include "host/host_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/secret_mask.h"
#include "host/status_words.h"
#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

// Ends each row with a newline, so a part searched for with Has cannot match across two rows by
// accident.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StatusWordsTest, EveryStatusCodeHasWords) {
  struct Case {
    int32_t code;
    int32_t detail;
    const char* words;
  };
  // The detail matters for some codes: logged in with detail 1 reads "logged in again", and a
  // clear puts its detail into the words as the kind. The last two rows have codes without words
  // and must fall back to the bare number, negative ones included.
  const Case kCases[] = {
      {kMsgStatusLoggedIn, 0, "logged in"},
      {kMsgStatusLoggedIn, 1, "logged in again"},
      {kMsgStatusNoTransport, 0, "no transport for this connect mode"},
      {kMsgStatusRetrying, 0, "connect failed, retrying"},
      {kMsgStatusDisconnected, 0, "disconnected"},
      {kMsgStatusLoginFailed, 0, "login failed"},
      {kMsgStatusPushFailed, 0, "push connection failed"},
      {kMsgStatusFallingBack, 0, "push socket failed, falling back to HTTP"},
      {kMsgStatusNoAlive, 0, "no alive frame"},
      {kMsgStatusCleared, 3, "records cleared (kind 3)"},
      {999, 0, "status 999"},
      {-1, 0, "status -1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.words, DescribeStatus(c.code, c.detail)) << c.code;
  // StatusWords gives null for an unknown code where DescribeStatus gives "status 999", so a
  // direct caller has to check the pointer before using it.
  EXPECT_EQ(nullptr, StatusWords(999));
}

TEST(SecretMaskTest, NeverShowsTheValueOrItsLength) {
  EXPECT_EQ("(not set)", MaskSecret(""));
  // One character and a long sentence give the same mask, so neither the text nor the length can
  // be read off the output.
  EXPECT_EQ(kSecretMask, MaskSecret("k"));
  EXPECT_EQ(kSecretMask, MaskSecret("a much longer secret value"));
  // The source "option" is spelled out as the command line, another source is printed as it
  // stands, and an empty source drops the bracket. An empty value wins over the source and reads
  // "(not set)".
  EXPECT_EQ("******** (from the command line)", DescribeSecret("abc", "option"));
  EXPECT_EQ("******** (from MSGPROXY_HOST_ACCESS_KEY)",
            DescribeSecret("abc", "MSGPROXY_HOST_ACCESS_KEY"));
  EXPECT_EQ("********", DescribeSecret("abc", ""));
  EXPECT_EQ("(not set)", DescribeSecret("", "option"));
}

TEST(HostViewTest, PrintableEscapesAndCuts) {
  EXPECT_EQ("abc", Printable("abc"));
  // The length 6 is given because the text holds a zero byte, at which a plain C string would end.
  // The backslash is doubled so that it cannot be mistaken for the start of an escape.
  EXPECT_EQ("a\\x00b\\x1f\\xb0\\\\", Printable(std::string("a\0b\x1f\xb0\\", 6)));
  EXPECT_EQ("abcdefg", Printable("abcdefg", 7));
  // The limit includes the dots: eight characters at limit 7 become four characters plus "...",
  // while the seven characters above fit and stay uncut.
  EXPECT_EQ("abcd...", Printable("abcdefgh", 7));
  // In a frame the separators 0x05, 0x06 and 0x07 become '^', '=' and ';' instead of hex escapes.
  EXPECT_EQ("20250102^name=value;", PrintableFrame("20250102\x05name\x06value\x07"));
  EXPECT_EQ("abc", FitWidth("abcdef", 3));
  // Width 0 means no limit, not an empty result.
  EXPECT_EQ("abcdef", FitWidth("abcdef", 0));
  EXPECT_EQ("-", WindowText(0, 0));
  // Times are numbers in HHMM form, padded to four digits, so 930 becomes "0930" and 500 becomes
  // "0500". An end below the start is printed as given, and 0 with 0 counts as no window.
  EXPECT_EQ("0930-1500", WindowText(930, 1500));
  EXPECT_EQ("2100-0500", WindowText(2100, 500));
}

// Gives each test a fresh state with connections A, B and C and the items A:600000, A:NEWS and
// C:K. The tests address these by id and key, so a changed entry here affects their expectations.
class HostViewStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.connections.push_back(ConnectionOption{"A", "127.0.0.1", 9001, "127.0.0.1:80", 1});
    options.connections.push_back(ConnectionOption{"B", "127.0.0.1", 9001, "127.0.0.1", 0});
    options.connections.push_back(ConnectionOption{"C", "h", 1, "h", 0});
    options.subscriptions.push_back(SubscriptionOption{"A", "600000", 0});
    options.subscriptions.push_back(SubscriptionOption{"A", "NEWS", 1});
    options.subscriptions.push_back(SubscriptionOption{"C", "K", 0});
    state_.Configure(options);
    now_ = std::chrono::system_clock::now();
  }

  // Fills only the common fields; code, detail, index, count and text keep their defaults until
  // the test sets them. An empty key makes it an event of the connection rather than of an item.
  HostEvent Event(EventKind kind, const std::string& id, const std::string& key) {
    HostEvent event;
    event.kind = kind;
    event.time = now_;
    event.id = id;
    event.key = key;
    return event;
  }

  // Renders with fixed times, so the header is predictable: 2500 of 20000 ms reads "2.5 s of 20.0
  // s", and the 3 put into the first counter is the whole notification total.
  std::string View() {
    ViewInfo info;
    info.elapsed_ms = 2500;
    info.run_ms = 20000;
    info.now = now_;
    info.live = true;
    info.counts.per_kind[0] = 3;
    return Joined(RenderView(state_, info));
  }

  CHostState state_;
  std::chrono::system_clock::time_point now_;
};

TEST_F(HostViewStateTest, StatusOfJoinedIdsReachesEachId) {
  // One event carries two ids joined by a comma; Apply has to split them and update both
  // connections.
  HostEvent status = Event(EventKind::kStatus, "A,B", "");
  status.code = kMsgStatusLoggedIn;
  state_.Apply(status);
  EXPECT_EQ(kMsgStatusLoggedIn, state_.Connection("A").code);
  EXPECT_EQ(kMsgStatusLoggedIn, state_.Connection("B").code);
  EXPECT_FALSE(state_.Connection("C").has_status);
  // An item's clear is the item's, not the connection's.
  HostEvent clear = Event(EventKind::kStatus, "A", "600000");
  clear.code = kMsgStatusCleared;
  clear.detail = 5;
  state_.Apply(clear);
  EXPECT_EQ(kMsgStatusLoggedIn, state_.Connection("A").code);
  EXPECT_EQ(1u, state_.Item("A", "600000").clears);
  EXPECT_EQ(5, state_.Item("A", "600000").last_clear_kind);
  // Still the three configured connections: "A,B" must not have been stored as a fourth id.
  EXPECT_EQ(3u, state_.connections().size());
}

TEST_F(HostViewStateTest, IndexesFollowTheNotifications) {
  // The reference is taken once and read after each Apply, so this test relies on Apply updating
  // the item in place.
  ItemState& full = state_.Item("A", "600000");
  HostEvent records = Event(EventKind::kRecords, "A", "600000");
  // A block starting at 1 with 240 records ends at 1 + 240 - 1 = 240. The single record 241 then
  // moves the last index on, and the announced total becomes 240 + 1 = 241.
  records.first = 1;
  records.count = 240;
  state_.Apply(records);
  EXPECT_EQ(240, full.last_index);
  HostEvent record = Event(EventKind::kRecord, "A", "600000");
  record.index = 241;
  state_.Apply(record);
  EXPECT_EQ(241, full.last_index);
  EXPECT_EQ(241u, full.records_announced);
  // A new version starts the series again, so the last index goes back to 0.
  state_.Apply(Event(EventKind::kVersion, "A", "600000"));
  EXPECT_EQ(0, full.last_index);
  // This event is given no index; the item still ends with last index 1, one mark and the event's
  // text as its last record.
  HostEvent inst = Event(EventKind::kInstLast, "A", "NEWS");
  inst.text = "headline";
  state_.Apply(inst);
  EXPECT_EQ(1, state_.Item("A", "NEWS").last_index);
  EXPECT_EQ(1u, state_.Item("A", "NEWS").last_marks);
  EXPECT_EQ("headline", state_.Item("A", "NEWS").last_inst_record);
  state_.Apply(Event(EventKind::kConnectTimeout, "C", ""));
  EXPECT_EQ(1u, state_.Connection("C").timeouts);
}

TEST_F(HostViewStateTest, ViewShowsConnectionsItemsAndMessages) {
  // The result 1 stands for success and 0 for failure, both for connecting and for adding an item;
  // the zeros set below for C and C:K produce "MsgConnect failed" and "AddMsg refused".
  state_.Connection("A").connect_result = 1;
  state_.Connection("A").logged_in = 0;
  HostEvent status = Event(EventKind::kStatus, "A", "");
  status.code = kMsgStatusRetrying;
  state_.Apply(status);
  state_.Connection("C").connect_result = 0;
  ItemState& full = state_.Item("A", "600000");
  full.add_result = 1;
  full.readable = true;
  full.record_count = 240;
  full.date = 20250102;
  full.version = 2;
  full.window_start = 930;
  full.window_end = 1500;
  full.last_index = 240;
  full.last_record_index = 240;
  // Twelve printable characters and one control byte; the view must show that byte as the visible
  // escape \x01 rather than send it to the terminal.
  full.last_record = std::string("150000 12.34\x01", 13);
  state_.Item("C", "K").add_result = 0;
  state_.AddMessage("MsgConnect of ID C failed");
  std::string view = View();
  EXPECT_TRUE(Has(view, "2.5 s of 20.0 s  notifications 3  Ctrl-C stops")) << view;
  EXPECT_TRUE(Has(view, "200 connect failed, retrying")) << view;
  EXPECT_TRUE(Has(view, "push 127.0.0.1:9001, pull 127.0.0.1:80, mode 1 (HTTP socket)")) << view;
  EXPECT_TRUE(Has(view, "MsgConnect failed")) << view;
  EXPECT_TRUE(Has(view, "20250102")) << view;
  EXPECT_TRUE(Has(view, "0930-1500")) << view;
  EXPECT_TRUE(Has(view, "[240] 150000 12.34\\x01")) << view;
  EXPECT_TRUE(Has(view, "AddMsg refused")) << view;
  EXPECT_TRUE(Has(view, "Messages")) << view;
  EXPECT_TRUE(Has(view, "MsgConnect of ID C failed")) << view;
  // With a default ViewInfo the rows have to stay one column short of 80.
  for (const std::string& line : RenderView(state_, ViewInfo{}))
    EXPECT_LE(line.size(), 79u) << line;
}

TEST_F(HostViewStateTest, LongMessagesAreWrappedWithinTheViewsWidth) {
  const std::string errors[] = {
      "module: Login refused by the server: D1 result 01 (a wrong access key or user?) "
      "(127.0.0.1 : 40123 : SIM1,SIM2 : DEMO)",
      "module: Shared settings unusable: MSGPROXY_PASS_PHRASE is not set; "
      "MSGPROXY_SERVER_PREFIX is not set; MSGPROXY_CLIENT_PREFIX is not set; logins of version "
      "101 will fail (front end 55c5c8d47c80)"};
  for (const std::string& error : errors) state_.AddMessage(error);
  // 80 columns, and terminals narrowed under the live view: the whole text, in rows that fit.
  for (size_t width : {kViewWidth, size_t{59}, size_t{50}}) {
    ViewInfo info;
    info.width = width;
    std::string joined;
    // Rows above the "Messages" heading are checked for width only; those below it are collected
    // to rebuild the wrapped text.
    bool in_messages = false;
    for (const std::string& line : RenderView(state_, info)) {
      EXPECT_LE(line.size(), width) << line;
      if (line == "Messages") in_messages = true;
      if (in_messages && line != "Messages") {
        // Strips the indent and joins rows with one space. The original message is found again
        // only if wrapping broke it at spaces and lost nothing; a break inside a word would leave
        // a space there. Rows below the heading must hold some text.
        if (!joined.empty()) joined += ' ';
        joined.append(line, line.find_first_not_of(' '));
      }
    }
    for (const std::string& error : errors) {
      EXPECT_TRUE(Has(joined, error)) << "width " << width << ": " << joined;
    }
  }
}

TEST_F(HostViewStateTest, SummaryCountsKindsAndRecords) {
  ItemState& full = state_.Item("A", "600000");
  full.add_result = 1;
  full.readable = true;
  full.record_count = 240;
  // Held and announced differ on purpose, 240 against 241, so that a summary mixing up the two
  // fields fails.
  full.records_announced = 241;
  ItemState& inst = state_.Item("A", "NEWS");
  inst.add_result = 1;
  inst.readable = true;
  inst.record_count = 12;
  inst.inst_records = 12;
  inst.dynamic_frames = 2;
  EventCounts counts;
  // Counters are indexed by the event kind's value. The total is 241 + 2 = 243; the 4 dropped
  // notifications get their own line and are not added in.
  counts.per_kind[static_cast<size_t>(EventKind::kRecord)] = 241;
  counts.per_kind[static_cast<size_t>(EventKind::kDynamic)] = 2;
  counts.dropped = 4;
  std::string summary = Joined(RenderSummary(state_, counts, 20000));
  EXPECT_TRUE(Has(summary, "Summary after 20.0 s: 243 notifications")) << summary;
  EXPECT_TRUE(Has(summary, "record 241")) << summary;
  EXPECT_TRUE(Has(summary, "dynamic 2")) << summary;
  EXPECT_TRUE(Has(summary, "4 notifications were not shown")) << summary;
  EXPECT_TRUE(Has(summary, "A:600000 (full): 240 records held, 241 announced")) << summary;
  EXPECT_TRUE(Has(summary, "A:NEWS (inst 1): 12 records held, 12 received, 2 dynamic frames"))
      << summary;
}

// A consistent successful outcome: the host knows 3 records, 6 slots are held, so the block brings
// records 4 to 6. Its length is the 41-byte header plus 3 records of 4 bytes, 53 in total.
QueryOutcome Outcome() {
  QueryOutcome outcome;
  outcome.query = QueryOption{"A", "600000", 20250102, 2, 3};
  outcome.result = 0;
  outcome.length = 41 + 3 * 4;
  outcome.decoded = true;
  Snapshot& s = outcome.snapshot;
  s.id = "A";
  s.date = 20250102;
  s.version = 2;
  s.window_start = 930;
  s.window_end = 1500;
  s.mark = '0';
  s.record_width = 4;
  s.record_slots = 6;
  s.record_count = 3;
  s.records = {"r4", "r5", "r\x06"};
  return outcome;
}

TEST(HostQueryViewTest, ShowsTheSnapshotWithItsIndexes) {
  // With a limit of 2 the last two of three records are shown. Their numbers come from the known
  // count: 3 known makes the first one 4, so r4 is the hidden record and r5 is number 5.
  std::string text = Joined(RenderQuery(Outcome(), 2));
  EXPECT_TRUE(Has(text, "Query A:600000 (host date 20250102, version 2, known 3):")) << text;
  EXPECT_TRUE(Has(text, "mark '0' (continues the host's series)")) << text;
  EXPECT_TRUE(Has(text, "record width 4  slots held 6  records in the block 3 (53 bytes)")) << text;
  EXPECT_TRUE(Has(text, "1 earlier records not shown")) << text;
  EXPECT_FALSE(Has(text, "r4")) << text;
  EXPECT_TRUE(Has(text, "[     5] r5")) << text;
  EXPECT_TRUE(Has(text, "[     6] r\\x06")) << text;

  QueryOutcome refused = Outcome();
  // The snapshot is still filled in here, so the renderer has to go by the result, and in the next
  // case by the decoded flag, before it shows any record.
  refused.result = 1;
  EXPECT_TRUE(Has(Joined(RenderQuery(refused, 0)), "ExecQuery returned 1: no snapshot"));
  QueryOutcome broken = Outcome();
  broken.decoded = false;
  broken.error = "too short";
  EXPECT_TRUE(Has(Joined(RenderQuery(broken, 0)), "cannot be read: too short"));
}

TEST(HostQueryViewTest, JsonCarriesEveryRecord) {
  nlohmann::json json =
      nlohmann::json::parse(QueryToJson(Outcome(), std::chrono::system_clock::now()));
  EXPECT_EQ("query", json["kind"]);
  EXPECT_EQ("A", json["id"]);
  EXPECT_EQ("600000", json["key"]);
  EXPECT_EQ(0, json["result"]);
  EXPECT_EQ("0", json["mark"]);
  // The first index is worked out from mark '0' and the 3 known records, giving 4, so a reader of
  // the JSON can number the records itself.
  EXPECT_EQ(4, json["first_index"]);
  EXPECT_EQ(6, json["record_slots"]);
  EXPECT_EQ((std::vector<std::string>{"r4", "r5", "r\x06"}),
            json["records"].get<std::vector<std::string>>());
  QueryOutcome refused = Outcome();
  refused.result = 1;
  nlohmann::json none = nlohmann::json::parse(QueryToJson(refused, {}));
  EXPECT_EQ(1, none["result"]);
  // A refused query leaves the records out altogether, which keeps it distinct from a successful
  // one with an empty list.
  EXPECT_FALSE(none.contains("records"));
}

HostEvent LineEvent(EventKind kind, std::string id, std::string key, std::string text) {
  HostEvent event;
  event.kind = kind;
  event.id = std::move(id);
  event.key = std::move(key);
  event.text = std::move(text);
  return event;
}

TEST(HostEventLineTest, LinesForTheEventsWorthOne) {
  HostEvent status = LineEvent(EventKind::kStatus, "A,B", "", "");
  status.code = kMsgStatusNoAlive;
  EXPECT_TRUE(Has(EventLine(status), "A,B: status 205 no alive frame"));
  HostEvent dynamic = LineEvent(EventKind::kDynamic, "A", "K", "1\x05x");
  EXPECT_TRUE(Has(EventLine(dynamic), "A:K dynamic frame 1^x"));
  // An empty string means this kind gets no line of its own, so a caller must test for it before
  // printing.
  EXPECT_EQ("", EventLine(LineEvent(EventKind::kRecord, "A", "K", "")));
}

}  // namespace
}  // namespace msgproxy::host
