/*
 * Takes CProxy through construction, Init, use and Fini, and checks its results, the state it
 * keeps and the exact lines it logs. An order for an ID without a connection record serves as a
 * probe: status 3 means that no order manager exists, status 1 that one exists but found no
 * worker. Tests clear the captured log after their preparations so that comparisons cover only the
 * step in question. Several also check that access keys, credentials and setting values stay out
 * of the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/shared_settings.h"
#include "log/pax_log.h"
#include "proxy/proxy.h"
#include "support/child_process.h"
#include "support/log_texts.h"
#include "support/test_support.h"
#include "support/worker_fixture.h"
#include "worker/msg_worker.h"

namespace msgproxy {
namespace {

using test::AddressText;
using test::DailyLogFile;
using test::LocalDayText;
using test::LogCapture;
using test::ReadFile;
using test::TempDir;
using Lines = std::vector<std::string>;

// Gives each test a log capture and a temporary directory for Init; the tests create their own
// CProxy objects, as some need two or must control when one is initialised.
class ProxyLifecycleTest : public ::testing::Test {
 protected:
  // Sends a fixed one-parameter order. The result pointer goes through unchanged, so a test may
  // also pass null.
  int32_t Order(CProxy& proxy, const std::string& id, MsgOrderResult* result) {
    return proxy.ExecOrder(id, "Buy", {"Qty", "1"}, nullptr, 0, 1, result);
  }
  // NOID is given no connection record in these tests, so the status depends only on the order
  // manager: 3 without one, 1 with one.
  int32_t Order(CProxy& proxy) {
    MsgOrderResult result;
    return Order(proxy, "NOID", &result);
  }
  // Gives `proxy` shared settings that load (from `variables`), as a deployment has them.
  static void SetSettings(CProxy& proxy, std::map<std::string, std::string> variables = {
                                             {"MSGPROXY_PASS_PHRASE", test::kTestPassPhrase},
                                             {"MSGPROXY_SERVER_PREFIX", test::kTestServerPrefix},
                                             {"MSGPROXY_CLIENT_PREFIX", test::kTestClientPrefix}}) {
    WorkerOptions options;
    // The variables are captured by value because the loader is stored in the options and runs
    // later, during Init, when this function's parameter is gone.
    options.load_settings = [variables](SharedSettings* settings, std::string* error) {
      return LoadSharedSettings(
          [&variables](const char* name) -> const char* {
            // A name that is not in the map gives null, as getenv does for an unset variable. The
            // returned text belongs to the captured map, which lives as long as the loader does.
            auto it = variables.find(name);
            return it == variables.end() ? nullptr : it->second.c_str();
          },
          settings, error);
    };
    proxy.SetWorkerOptions(options);
  }

  LogCapture log_;
  TempDir dir_;
};

TEST_F(ProxyLifecycleTest, ConstructionSetsEverythingEmptyAndLogsNothing) {
  CProxy proxy;
  EXPECT_EQ(nullptr, proxy.dispatcher());
  EXPECT_EQ(nullptr, proxy.order_task_mgr());
  EXPECT_EQ("", proxy.GetClientTag());
  EXPECT_EQ("", proxy.GetClientTag2());
  EXPECT_EQ("", proxy.GetAccessKey());
  EXPECT_EQ(0, proxy.GetTimeOffset());
  // Compares addresses: until told otherwise, the front end uses the very object that
  // SystemClock() returns.
  EXPECT_EQ(&SystemClock(), &proxy.clock());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ProxyLifecycleTest, InitPointsTheLogAtTheDirectoryAndLogsTheAddress) {
  CProxy proxy;
  SetSettings(proxy);
  // The log file's name depends on the day, so the day is taken just before Init writes its line.
  std::string day = LocalDayText();
  ASSERT_EQ(1, proxy.Init(dir_.path()));
  std::string hex = AddressText(&proxy);
  // The address is written in lower-case hexadecimal digits with no "0x" in front.
  EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ((Lines{"MsgZuvo Init " + hex}), log_.Lines());
  ASSERT_NE(nullptr, proxy.dispatcher());
  // The dispatcher holds its owner as an IWorkerHost, so the proxy is converted to that base
  // before the pointers are compared.
  EXPECT_EQ(static_cast<IWorkerHost*>(&proxy), proxy.dispatcher()->host());
  EXPECT_NE(nullptr, proxy.order_task_mgr());
  // Without the flush, the line might not have reached the file when it is read back.
  CPaxLog::Instance().Flush();
  std::string file = DailyLogFile(dir_.path(), day);
  // The space in front and the line end behind show that the text stands after the line's prefix
  // and ends the line.
  EXPECT_NE(std::string::npos, ReadFile(file).find(" MsgZuvo Init " + hex + "\n")) << file;
  proxy.Fini();
}

TEST_F(ProxyLifecycleTest, InitNamesUnusableSharedSettingsInOneErrorLineWithoutTheirValues) {
  CProxy proxy;
  // One setting is malformed, one is left out and one is good. The single error line must name the
  // first two with their reasons and not mention the third.
  SetSettings(proxy, {{"MSGPROXY_PASS_PHRASE", "not-a-guid-secret"},
                      {"MSGPROXY_CLIENT_PREFIX", test::kTestClientPrefix}});
  std::string day = LocalDayText();
  ASSERT_EQ(1, proxy.Init(dir_.path())) << "the settings are needed only by some logins";
  std::string hex = AddressText(&proxy);
  EXPECT_EQ((Lines{"MsgZuvo Init " + hex,
                   "Shared settings unusable: MSGPROXY_PASS_PHRASE must be 36 characters in GUID "
                   "form (8-4-4-4-12 hexadecimal digits with hyphens); MSGPROXY_SERVER_PREFIX is "
                   "not set; logins of version 101 will fail (front end " +
                       hex + ")"}),
            log_.Lines());
  CPaxLog::Instance().Flush();
  std::string text = ReadFile(DailyLogFile(dir_.path(), day));
  EXPECT_NE(std::string::npos, text.find(" E ")) << text;
  // Neither the rejected value nor the accepted one may appear in the file; the error line gives
  // the variable's name and the rule it broke.
  EXPECT_EQ(std::string::npos, text.find("not-a-guid-secret")) << text;
  EXPECT_EQ(std::string::npos, text.find(test::kTestClientPrefix)) << text;
  proxy.Fini();
}

// Fini needs no earlier Init: it writes its line and leaves the front end without a dispatcher or
// order manager.
TEST_F(ProxyLifecycleTest, FiniWithoutInitFindsNothingAndLogsTheAddress) {
  CProxy proxy;
  proxy.Fini();
  EXPECT_EQ((Lines{"MsgZuvo Fini " + AddressText(&proxy)}), log_.Lines());
  EXPECT_EQ(nullptr, proxy.dispatcher());
  EXPECT_EQ(3, Order(proxy));
}

TEST_F(ProxyLifecycleTest, InitAndFiniTwiceOnOneFrontEnd) {
  CProxy proxy;
  SetSettings(proxy);
  // The record, tags and offset are set before the first Init, to show which of them outlast two
  // full rounds.
  proxy.AddConnectInfo("key", "ID1", "127.0.0.1", "127.0.0.1:8080", 7000);
  proxy.SetClientTag("tag");
  proxy.SetClientTag2("tag2");
  proxy.SetTimeOffset(60);
  log_.Clear();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(1, proxy.Init(dir_.path()));
    EXPECT_NE(nullptr, proxy.dispatcher());
    EXPECT_NE(nullptr, proxy.order_task_mgr());
    EXPECT_EQ(1, Order(proxy)) << "an order manager exists: no worker for the ID";
    proxy.Fini();
    EXPECT_EQ(nullptr, proxy.dispatcher());
    EXPECT_EQ(nullptr, proxy.order_task_mgr());
    EXPECT_EQ(3, Order(proxy));
  }
  std::string hex = AddressText(&proxy);
  // Each round gives three lines. The order sent between Init and Fini logs its failed lookup,
  // while the one after Fini is turned down before the lookup and logs nothing.
  Lines round = {"MsgZuvo Init " + hex, "ConnectInfo Not Found, MsgID=NOID", "MsgZuvo Fini " + hex};
  Lines expected = round;
  expected.insert(expected.end(), round.begin(), round.end());
  EXPECT_EQ(expected, log_.Lines());
  // Fini drops the records, and keeps the tags, the access key and the time offset.
  EXPECT_FALSE(proxy.FindRecord("ID1", nullptr));
  EXPECT_EQ("tag", proxy.GetClientTag());
  EXPECT_EQ("tag2", proxy.GetClientTag2());
  EXPECT_EQ("key", proxy.GetAccessKey());
  EXPECT_EQ(60, proxy.GetTimeOffset());
}

// The two front ends get different directories, records, tags and offsets. Nothing set on one may
// show on the other, while the lines of both arrive in the same log capture.
TEST_F(ProxyLifecycleTest, TwoFrontEndsAreIndependentAndShareTheLog) {
  TempDir other_dir;
  auto first = std::make_unique<CProxy>();
  auto second = std::make_unique<CProxy>();
  ASSERT_EQ(1, first->Init(dir_.path()));
  ASSERT_EQ(1, second->Init(other_dir.path()));
  first->AddConnectInfo("k1", "ID1", "127.0.0.1", "127.0.0.1:80", 7000);
  first->SetClientTag("first");
  first->SetTimeOffset(5);
  EXPECT_FALSE(second->FindRecord("ID1", nullptr));
  EXPECT_EQ("", second->GetClientTag());
  EXPECT_EQ(0, second->GetTimeOffset());
  EXPECT_EQ("", second->GetAccessKey());
  EXPECT_NE(first->dispatcher(), second->dispatcher());
  EXPECT_NE(first->order_task_mgr(), second->order_task_mgr());

  // From here the front ends are closed in turn and the first is opened again. After each step the
  // probe order shows that only the front end just touched has changed.
  first->Fini();
  EXPECT_EQ(3, Order(*first));
  EXPECT_EQ(1, Order(*second)) << "the other front end still has its order manager";
  second->Fini();
  EXPECT_EQ(3, Order(*second));
  ASSERT_EQ(1, first->Init(dir_.path()));
  EXPECT_EQ(1, Order(*first));
  EXPECT_EQ(3, Order(*second));
  first->Fini();

  // The first front end went through Init and Fini twice and the second once. The address at the
  // end of a line tells whose it is.
  std::string a = AddressText(first.get()), b = AddressText(second.get());
  EXPECT_EQ(1u, log_.Count("MsgZuvo Init " + b));
  EXPECT_EQ(2u, log_.Count("MsgZuvo Init " + a));
  EXPECT_EQ(1u, log_.Count("MsgZuvo Fini " + b));
  EXPECT_EQ(2u, log_.Count("MsgZuvo Fini " + a));
}

TEST_F(ProxyLifecycleTest, ExecOrderWithoutAnOrderManagerReturns3AndSetsOnlyTheFailureFlag) {
  CProxy proxy;
  // The first pass uses a proxy that never had an order manager, the second one whose manager was
  // taken away by Fini; both must behave alike.
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "before Init" : "after Fini");
    if (phase == 1) {
      ASSERT_EQ(1, proxy.Init(dir_.path()));
      proxy.Fini();
    }
    // In the second pass this drops the lines of Init and Fini, so the check for an empty log
    // concerns the orders alone.
    log_.Clear();
    MsgOrderResult result;
    // These fields get recognisable values beforehand, because untouched defaults could not be
    // told from fields that were reset.
    result.answer_lines = {"kept"};
    result.reserved = 77;
    result.error_code = 5;
    result.error_text = "old";
    EXPECT_EQ(3, Order(proxy, "NOID", &result));
    EXPECT_EQ(1, result.failed);
    EXPECT_EQ((Lines{"kept"}), result.answer_lines);
    EXPECT_EQ(77, result.reserved);
    EXPECT_EQ(5, result.error_code);
    EXPECT_EQ("old", result.error_text);
    EXPECT_EQ(nullptr, result.answer_data);
    EXPECT_EQ(3, Order(proxy, "NOID", nullptr)) << "a missing result record is not touched";
    EXPECT_TRUE(log_.Lines().empty()) << "no lookup happens without an order manager";
  }
}

// Every slot can be called for an ID that has no connection record (or a record but no
// worker): each gives its not-found result and writes exactly the lines of its design.
TEST_F(ProxyLifecycleTest, EverySlotGivesItsNotFoundResult) {
  const std::string kNotFound = "ConnectInfo Not Found, MsgID=NOID";
  // One row for each call: what to run, the number it must give and the exact log lines. Calls
  // without a result return 0, and others fold what they check into that number.
  struct Case {
    const char* name;
    std::function<int32_t(CProxy&)> call;  // returns the slot's result (0 for none)
    int32_t result;
    Lines lines;
  };
  // A made-up address that is only compared, never followed or freed. It shows whether ExecQuery
  // wrote to its output pointer.
  uint8_t* const kUntouched = reinterpret_cast<uint8_t*>(0x1234);
  const Case cases[] = {
      {"MsgConnect",
       [](CProxy& p) { return p.MsgConnect("NOID", 0); },
       0,
       {"MsgConnect ID=NOID Mode=0", kNotFound}},
      {"MsgConnect with a user",
       [](CProxy& p) { return p.MsgConnect("NOID", 2, "UID", "cred-one", "cred-two", "101"); },
       0,
       {"MsgConnect ID=NOID Mode=2", kNotFound}},
      {"MsgDisconnect",
       [](CProxy& p) {
         p.MsgDisconnect("NOID");
         return 0;
       },
       0,
       {"MsgDisconnect ID=NOID", kNotFound}},
      {"IsMsgConnected", [](CProxy& p) { return p.IsMsgConnected("NOID"); }, 0, {kNotFound}},
      {"AddUser",
       [](CProxy& p) {
         p.AddUser("NOID", "UID", "cred-one", "cred-two", "101");
         return 0;
       },
       0,
       {kNotFound}},
      {"SendOtherTradeKey",
       [](CProxy& p) {
         p.SendOtherTradeKey("NOID", "UID");
         return 0;
       },
       0,
       {kNotFound}},
      {"ExecOrder",
       [](CProxy& p) {
         MsgOrderResult result;
         int32_t status = p.ExecOrder("NOID", "Buy", {"a", "1"}, nullptr, 0, 1, &result);
         // Packs two values into one number: status 1 with the failure flag 1 gives 11, and status
         // 3 with the flag gives 31.
         return status * 10 + result.failed;
       },
       11,
       {kNotFound}},
      {"AddMsg",
       [](CProxy& p) { return p.AddMsg("NOID", "K1", 0); },
       0,
       {"AddMsg ID=NOID Key=K1 Mode=0", kNotFound}},
      {"AddMsg with a bad mode",
       [](CProxy& p) { return p.AddMsg("NOID", "K1", 7); },
       0,
       {"AddMsg ID=NOID Key=K1 Mode=7", kNotFound}},
      {"RemoveMsg",
       [](CProxy& p) {
         p.RemoveMsg("NOID", "K1");
         return 0;
       },
       0,
       {"RemoveMsg ID=NOID Key=K1"}},
      {"GetMsg", [](CProxy& p) { return p.GetMsg("NOID", "K1") == nullptr ? 1 : 0; }, 1, {}},
      {"ExecQuery",
       [kUntouched](CProxy& p) {
         uint8_t* buffer = kUntouched;
         int32_t length = -7;
         int32_t status = p.ExecQuery("NOID", "K1", 20240102, 1, 0, &buffer, &length);
         // If either output was changed, the case returns -100, which cannot equal the expected
         // status 1.
         return buffer == kUntouched && length == -7 ? status : -100;
       },
       1,
       {kNotFound}},
      {"ClearBuffer",
       [](CProxy& p) {
         p.ClearBuffer("NOID", "K1");
         return 0;
       },
       0,
       {}},
      {"UpdateData",
       [](CProxy& p) {
         p.UpdateData("NOID", "K1");
         return 0;
       },
       0,
       {}},
      {"RemoveConnectInfo",
       [](CProxy& p) {
         p.RemoveConnectInfo("NOID");
         return 0;
       },
       0,
       {"RemoveConnectInfo ID=NOID"}},
  };
  // Runs the whole table on a fresh proxy without Init and then on one after Init. Apart from
  // ExecOrder, the expected results and lines are the same in both rounds.
  for (int initialised = 0; initialised < 2; ++initialised) {
    CProxy proxy;
    if (initialised) {
      ASSERT_EQ(1, proxy.Init(dir_.path()));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (initialised ? " after Init" : " before Init"));
      // Removes the lines of Init and of the case before, so that each case is compared with its
      // own lines only.
      log_.Clear();
      int32_t result = c.call(proxy);
      if (!initialised && std::string(c.name) == "ExecOrder") {
        EXPECT_EQ(31, result) << "no order manager yet: 3, and the failure flag";
        EXPECT_TRUE(log_.Lines().empty());
        // Skips the table's expectation, which holds only once an order manager exists.
        continue;
      }
      EXPECT_EQ(c.result, result);
      Lines lines = log_.Lines();
      EXPECT_EQ(c.lines, lines);
      for (const auto& line : lines) {
        // The credentials passed in by the cases all start with "cred-", so one search finds any
        // of them.
        EXPECT_EQ(std::string::npos, line.find("cred-")) << "credentials never reach the log";
      }
    }
    // In the first round this is again a Fini without an Init before it.
    proxy.Fini();
  }
}

TEST_F(ProxyLifecycleTest, AnIdWithARecordButNoWorkerIsNotConnected) {
  CProxy proxy;
  ASSERT_EQ(1, proxy.Init(dir_.path()));
  proxy.AddConnectInfo("key", "ID1", "127.0.0.1", "127.0.0.1:8080", 7000);
  // Drops the lines of Init and AddConnectInfo. The ID is found this time, so the final comparison
  // must show no "ConnectInfo Not Found" line, only those that AddMsg and MsgDisconnect write on
  // entry.
  log_.Clear();
  EXPECT_EQ(0, proxy.AddMsg("ID1", "K1", 0));
  EXPECT_EQ(nullptr, proxy.GetMsg("ID1", "K1"));
  EXPECT_EQ(0, proxy.IsMsgConnected("ID1"));
  proxy.AddUser("ID1", "UID", "cred-one", "cred-two", "101");
  proxy.SendOtherTradeKey("ID1", "UID");
  MsgOrderResult result;
  EXPECT_EQ(1, proxy.ExecOrder("ID1", "Buy", {}, nullptr, 0, 1, &result));
  EXPECT_EQ(1, result.failed);
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  // The query fails and leaves the buffer pointer null, so there is nothing for the caller to
  // free.
  EXPECT_EQ(1, proxy.ExecQuery("ID1", "K1", 0, 0, 0, &buffer, &length));
  EXPECT_EQ(nullptr, buffer);
  proxy.MsgDisconnect("ID1");
  EXPECT_EQ((Lines{"AddMsg ID=ID1 Key=K1 Mode=0", "MsgDisconnect ID=ID1"}), log_.Lines());
  proxy.Fini();
}

// Adding an ID again replaces its address and key but counts one more use. Each removal takes one
// use away, and the record goes with the last: 2 after two adds, 1 after one removal, gone after
// the second.
TEST_F(ProxyLifecycleTest, ConnectionRecordsCountTheirUses) {
  CProxy proxy;
  ASSERT_EQ(1, proxy.Init(dir_.path()));
  log_.Clear();
  EXPECT_EQ(1, proxy.AddConnectInfo("secret-key-1", "ID1", "127.0.0.1", "127.0.0.1:80", 7000));
  EXPECT_EQ(1, proxy.AddConnectInfo("secret-key-2", "ID1", "127.0.0.2", "127.0.0.2:81", 7001));
  ConnectInfo record;
  ASSERT_TRUE(proxy.FindRecord("ID1", &record));
  EXPECT_EQ("ID1", record.id);
  EXPECT_EQ("127.0.0.2", record.push_host) << "the second call replaces the address";
  EXPECT_EQ(7001, record.push_port);
  EXPECT_EQ("127.0.0.2:81", record.pull_address);
  EXPECT_EQ(2, record.use_count);
  EXPECT_EQ("secret-key-2", proxy.GetAccessKey());
  // The worker's key joins push host and port with an underscore, so it follows the replaced
  // address.
  EXPECT_EQ("127.0.0.2_7001", WorkerKey(record.push_host, record.push_port));

  // Another ID replaces the one access key of the front end.
  EXPECT_EQ(1, proxy.AddConnectInfo("secret-key-3", "ID2", "127.0.0.3", "127.0.0.3:80", 7002));
  EXPECT_EQ("secret-key-3", proxy.GetAccessKey());

  proxy.RemoveConnectInfo("ID1");
  ASSERT_TRUE(proxy.FindRecord("ID1", &record));
  EXPECT_EQ(1, record.use_count);
  proxy.RemoveConnectInfo("ID1");
  // With a null record, FindRecord only tells whether the ID is known.
  EXPECT_FALSE(proxy.FindRecord("ID1", nullptr));
  proxy.RemoveConnectInfo("ID1");  // nothing left: only its log line
  EXPECT_TRUE(proxy.FindRecord("ID2", nullptr));

  Lines lines = log_.Lines();
  EXPECT_EQ(
      (Lines{"AddConnectInfo ID=ID1 Push=127.0.0.1:7000 Pull=127.0.0.1:80",
             "AddConnectInfo ID=ID1 Push=127.0.0.2:7001 Pull=127.0.0.2:81",
             "AddConnectInfo ID=ID2 Push=127.0.0.3:7002 Pull=127.0.0.3:80",
             "RemoveConnectInfo ID=ID1", "RemoveConnectInfo ID=ID1", "RemoveConnectInfo ID=ID1"}),
      lines);
  // The access keys used here all contain "secret", so this shows that the AddConnectInfo lines
  // leave the key out.
  for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find("secret"));
  proxy.Fini();
}

TEST_F(ProxyLifecycleTest, SettersStoreTheirValuesAndLogNothing) {
  CProxy proxy;
  proxy.SetClientTag("client tag");
  proxy.SetClientTag2("second tag");
  // The offset is signed, and a value below zero must come back unchanged.
  proxy.SetTimeOffset(-3600);
  EXPECT_EQ("client tag", proxy.GetClientTag());
  EXPECT_EQ("second tag", proxy.GetClientTag2());
  EXPECT_EQ(-3600, proxy.GetTimeOffset());
  proxy.SetTimeOffset(28800);
  EXPECT_EQ(28800, proxy.GetTimeOffset());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ProxyLifecycleTest, TagsAndTheOffsetAreReadWholeWhileTheHostSetsThem) {
  CProxy proxy;
  // The texts differ in letter and in length, so a mix of the two, or one cut short, equals
  // neither.
  const std::string a(100, 'a'), b(200, 'b');
  // Both tags are set before the reader starts; otherwise it could meet the initial empty text and
  // count it as torn.
  proxy.SetClientTag2(a);
  proxy.SetClientTag(a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string tag2 = proxy.GetClientTag2();
      std::string tag = proxy.GetClientTag();
      if (tag2 != a && tag2 != b) ++torn;
      if (tag != a && tag != b) ++torn;
      int32_t offset = proxy.GetTimeOffset();
      // 0 is also the offset a new front end starts with. The two values differ in all bits, so a
      // half-written number would match neither.
      if (offset != 0 && offset != -1) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The two tags swap their texts in opposite phase: in even rounds the second tag gets the long
    // text and the first the short one.
    proxy.SetClientTag2(i % 2 ? a : b);
    proxy.SetClientTag(i % 2 ? b : a);
    proxy.SetTimeOffset(i % 2 ? 0 : -1);
  }
  // The reader runs until this flag is set, so it keeps reading throughout the writing loop.
  done = true;
  reader.join();
  EXPECT_EQ(0, torn.load());
}

// Init may be repeated without Fini: the probe order still finds a manager afterwards, and a
// single Fini is enough to bring the status back to 3.
TEST_F(ProxyLifecycleTest, ASecondInitWithoutFiniRenewsTheObjects) {
  CProxy proxy;
  ASSERT_EQ(1, proxy.Init(dir_.path()));
  ASSERT_EQ(1, proxy.Init(dir_.path()));
  EXPECT_NE(nullptr, proxy.dispatcher());
  EXPECT_EQ(1, Order(proxy));
  proxy.Fini();
  EXPECT_EQ(3, Order(proxy));
}

}  // namespace
}  // namespace msgproxy
