// A host's view of the module: this file sees nothing of the module but the host's header (the
// test helpers it takes are the module-free ones), and reaches the module the way a host does,
// by loading libmsgproxy.so and calling its factory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <msgproxy/msgproxy.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/log_texts.h"

namespace {

using msgproxy::test::AddressText;
using msgproxy::test::ReadFile;
using msgproxy::test::TempDir;

// ---- the blocks the host reads byte by byte ----

static_assert(sizeof(MsgItemHeader) == 28);
// Six fields fill the 28 bytes without gaps: 8 for the id, then five 4-byte fields starting at 8,
// 12, 16, 20 and 24. A host reads these bytes by position, so a reordered or widened member has to
// stop the build here.
static_assert(offsetof(MsgItemHeader, id) == 0);
static_assert(offsetof(MsgItemHeader, reserved) == 8);
static_assert(offsetof(MsgItemHeader, date) == 12);
static_assert(offsetof(MsgItemHeader, version) == 16);
static_assert(offsetof(MsgItemHeader, window_start) == 20);
static_assert(offsetof(MsgItemHeader, window_end) == 24);
static_assert(sizeof(MsgItemHeader::id) == 8);

// The first 28 bytes are laid out like MsgItemHeader. The one-byte mark at 28 then pushes the last
// three fields to 29, 33 and 37, and 37 + 4 gives 41. Natural alignment would move record_width to
// 32, so these asserts hold only while the struct stays packed.
static_assert(sizeof(MsgSnapshotHeader) == 41);
static_assert(kMsgSnapshotHeaderSize == 41);
static_assert(offsetof(MsgSnapshotHeader, id) == 0);
static_assert(offsetof(MsgSnapshotHeader, zero) == 8);
static_assert(offsetof(MsgSnapshotHeader, date) == 12);
static_assert(offsetof(MsgSnapshotHeader, version) == 16);
static_assert(offsetof(MsgSnapshotHeader, window_start) == 20);
static_assert(offsetof(MsgSnapshotHeader, window_end) == 24);
static_assert(offsetof(MsgSnapshotHeader, mark) == 28);
static_assert(offsetof(MsgSnapshotHeader, record_width) == 29);
static_assert(offsetof(MsgSnapshotHeader, record_slots) == 33);
static_assert(offsetof(MsgSnapshotHeader, record_count_in_block) == 37);

// ---- the version and the status words, header-only ----

TEST(HostHeaderTest, VersionMacrosAreTheProjectVersion) {
  // The text is rebuilt from the three number macros, so changing one of them without the project
  // version text, or the reverse, fails the comparison.
  const std::string text = std::to_string(MSGPROXY_VERSION_MAJOR) + "." +
                           std::to_string(MSGPROXY_VERSION_MINOR) + "." +
                           std::to_string(MSGPROXY_VERSION_PATCH);
  EXPECT_EQ(MSGPROXY_PROJECT_VERSION_TEXT, text);
  EXPECT_EQ(MSGPROXY_VERSION_MAJOR * 10000 + MSGPROXY_VERSION_MINOR * 100 + MSGPROXY_VERSION_PATCH,
            MSGPROXY_VERSION);
  // Minor and patch take two decimal digits each: 1 * 10000 + 2 * 100 + 3 = 10203.
  static_assert(MSGPROXY_MAKE_VERSION(1, 2, 3) == 10203);
  // Versions must compare as numbers, not as text: 1.10.0 gives 11000 and 1.9.99 gives 10999. A
  // minor or patch of 100 or more would carry into the next part and break this order.
  static_assert(MSGPROXY_MAKE_VERSION(1, 10, 0) > MSGPROXY_MAKE_VERSION(1, 9, 99));
}

TEST(HostHeaderTest, EveryStatusCodeHasItsWords) {
  // The last three rows hold codes without words of their own, zero and a negative one included;
  // they must come back as the fallback text rather than as a null pointer.
  const struct {
    int32_t code;
    const char* words;
  } kCases[] = {{kMsgStatusLoggedIn, "logged in"},
                {kMsgStatusNoTransport, "no transport for this connect mode"},
                {kMsgStatusRetrying, "connect failed, retrying"},
                {kMsgStatusDisconnected, "disconnected"},
                {kMsgStatusLoginFailed, "login failed"},
                {kMsgStatusPushFailed, "push connection failed"},
                {kMsgStatusFallingBack, "push socket failed, falling back to HTTP"},
                {kMsgStatusNoAlive, "no alive frame"},
                {kMsgStatusCleared, "records cleared"},
                {0, "unknown status"},
                {206, "unknown status"},
                {-100, "unknown status"}};
  for (const auto& c : kCases) EXPECT_STREQ(c.words, MsgStatusText(c.code)) << c.code;
}

template <typename Object, typename Member>
std::ptrdiff_t OffsetOf(const Object& object, const Member& member) {
  // Measures on a live object because offsetof is only guaranteed for standard-layout types, which
  // a struct with library class members need not be.
  return reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&object);
}

TEST(HostHeaderTest, OrderResultMembersComeInTheirOrder) {
  MsgOrderResult r;
  // The vector lists the members in the order the header must declare them. The loop below checks
  // only that offsets rise, not their exact values, so member sizes may differ between builds, but
  // swapping two members fails.
  std::vector<std::ptrdiff_t> offsets = {OffsetOf(r, r.answer_lines), OffsetOf(r, r.answer_length),
                                         OffsetOf(r, r.answer_data),  OffsetOf(r, r.reserved),
                                         OffsetOf(r, r.error_code),   OffsetOf(r, r.error_text),
                                         OffsetOf(r, r.failed)};
  EXPECT_EQ(0, offsets[0]);
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
  // A freshly declared result must already read as empty and not failed, since a host may pass it
  // on without setting anything.
  EXPECT_EQ(0, r.answer_length);
  EXPECT_EQ(nullptr, r.answer_data);
  EXPECT_EQ(0, r.failed);
}

TEST(HostHeaderTest, AddressRecordStartsWithThePushHost) {
  MsgAddressRecord a;
  std::vector<std::ptrdiff_t> offsets = {OffsetOf(a, a.push_host),    OffsetOf(a, a.push_port),
                                         OffsetOf(a, a.pull_address), OffsetOf(a, a.connect_mode),
                                         OffsetOf(a, a.client_tag),   OffsetOf(a, a.conn_ids)};
  EXPECT_EQ(0, offsets[0]) << "a sink reading the record as a string reads the push host";
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LT(offsets[i - 1], offsets[i]) << i;
}

// ---- the slot order of the interfaces (the Itanium C++ ABI of g++ and clang on x86-64: a
// pointer to a virtual member holds 1 + the byte offset of its slot in the vtable) ----

template <typename Pointer>
std::ptrdiff_t Slot(Pointer pointer) {
  // Under this ABI a pointer to member is two words, the function word and the adjustment of this,
  // hence the size assert. Only the first word is copied out, with memcpy because no cast to an
  // integer exists. For slot 2 it holds 1 + 2 * 8 = 17, and (17 - 1) / 8 gives 2 back. A
  // non-virtual member would hold a code address instead, so the result means something only for
  // virtual ones.
  std::ptrdiff_t raw;
  static_assert(sizeof(Pointer) == 2 * sizeof(raw));
  std::memcpy(&raw, &pointer, sizeof(raw));
  return (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(HostHeaderTest, NotifySlotsAreInTheirOrder) {
  // No virtual destructor: the nine operations are slots 0 to 8.
  EXPECT_EQ(0, Slot(&IMsgNotify::OnMsgStatus));
  EXPECT_EQ(1, Slot(&IMsgNotify::OnMsgNewDate));
  EXPECT_EQ(2, Slot(&IMsgNotify::OnMsgRecord));
  EXPECT_EQ(3, Slot(&IMsgNotify::OnMsgRecords));
  EXPECT_EQ(4, Slot(&IMsgNotify::OnMsgVersion));
  EXPECT_EQ(5, Slot(&IMsgNotify::OnMsgInstRecord));
  EXPECT_EQ(6, Slot(&IMsgNotify::OnMsgInstLast));
  EXPECT_EQ(7, Slot(&IMsgNotify::OnMsgDynamic));
  EXPECT_EQ(8, Slot(&IMsgNotify::OnMsgConnectTimeout));
}

TEST(HostHeaderTest, ItemSlotsAreInTheirOrder) {
  // Slot 0 being AddHostRef also shows that no virtual destructor stands ahead of it; adding one
  // at the top would move every slot here by two and break hosts already built.
  EXPECT_EQ(0, Slot(&IMsgItem::AddHostRef));
  EXPECT_EQ(1, Slot(&IMsgItem::ReleaseHostRef));
  EXPECT_EQ(2, Slot(&IMsgItem::GetRecordCount));
  EXPECT_EQ(3, Slot(&IMsgItem::GetVersion));
  EXPECT_EQ(4, Slot(&IMsgItem::GetHeader));
  EXPECT_EQ(5, Slot(&IMsgItem::GetRecords));
  EXPECT_EQ(6, Slot(&IMsgItem::GetID));
  EXPECT_EQ(7, Slot(&IMsgItem::GetKey));
}

TEST(HostHeaderTest, ProxySlotsAreInTheirOrder) {
  using Connect = int32_t (IMsgProxy::*)(const std::string&, int32_t);
  using ConnectUser =
      int32_t (IMsgProxy::*)(const std::string&, int32_t, const std::string&, const std::string&,
                             const std::string&, const std::string&);
  // The virtual destructor takes the first two slots (complete and deleting); then slots 2-23
  // of the table follow.
  EXPECT_EQ(2, Slot(&IMsgProxy::Init));
  EXPECT_EQ(3, Slot(&IMsgProxy::Fini));
  EXPECT_EQ(4, Slot(&IMsgProxy::SetClientTag));
  EXPECT_EQ(5, Slot(&IMsgProxy::AddConnectInfo));
  EXPECT_EQ(6, Slot(&IMsgProxy::RemoveConnectInfo));
  // The cast picks one of the two MsgConnect overloads. They sit at 7 and 9 with MsgDisconnect
  // between them, since this ABI numbers slots by declaration order and does not group overloads.
  EXPECT_EQ(7, Slot(static_cast<Connect>(&IMsgProxy::MsgConnect)));
  EXPECT_EQ(8, Slot(&IMsgProxy::MsgDisconnect));
  EXPECT_EQ(9, Slot(static_cast<ConnectUser>(&IMsgProxy::MsgConnect)));
  EXPECT_EQ(10, Slot(&IMsgProxy::AddMsg));
  EXPECT_EQ(11, Slot(&IMsgProxy::RemoveMsg));
  EXPECT_EQ(12, Slot(&IMsgProxy::GetMsg));
  EXPECT_EQ(13, Slot(&IMsgProxy::AddNotify));
  EXPECT_EQ(14, Slot(&IMsgProxy::RemoveNotify));
  EXPECT_EQ(15, Slot(&IMsgProxy::ExecQuery));
  EXPECT_EQ(16, Slot(&IMsgProxy::ClearBuffer));
  EXPECT_EQ(17, Slot(&IMsgProxy::UpdateData));
  EXPECT_EQ(18, Slot(&IMsgProxy::IsMsgConnected));
  EXPECT_EQ(19, Slot(&IMsgProxy::AddUser));
  EXPECT_EQ(20, Slot(&IMsgProxy::SetTimeOffset));
  EXPECT_EQ(21, Slot(&IMsgProxy::SetClientTag2));
  EXPECT_EQ(22, Slot(&IMsgProxy::SendOtherTradeKey));
  EXPECT_EQ(23, Slot(&IMsgProxy::ExecOrder));
}

// ---- a host ----

class HostSink final : public IMsgNotify {
 public:
  // The bodies stay empty because the tests only need a real object to register and remove;
  // nothing here checks what is delivered to it.
  void OnMsgStatus(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override {}
  void OnMsgRecord(const std::string&, const std::string&, int32_t) override {}
  void OnMsgRecords(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override {}
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgConnectTimeout(const std::string&, const std::string&, const MsgAddressRecord&,
                           int32_t) override {}
};

using Factory = MsgProxyFactoryFunction;

// The module beside this test's build directory, loaded as a host loads it.
Factory LoadFactory() {
  // The path comes from the running binary, not the working directory: /build/tests/prog leads to
  // /build/libmsgproxy.so.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path library = exe.parent_path().parent_path() / "libmsgproxy.so";
  // RTLD_NOW makes an unresolved symbol fail here instead of at some later call, and RTLD_LOCAL
  // keeps the module's symbols from serving other libraries, so the factory must be found through
  // the handle. The handle is never closed, which keeps the returned pointer valid.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // A fatal ASSERT would not compile in a function that returns a value, so the failure is
    // recorded and null returned for SetUp to stop on.
    ADD_FAILURE() << "cannot load " << library << ": " << dlerror();
    return nullptr;
  }
  return reinterpret_cast<Factory>(dlsym(handle, kMsgProxyFactoryName));
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = LoadFactory();
    // Also catches a library that loads but does not export the factory name, as dlsym then gives
    // null. A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(nullptr, factory_);
  }
  int32_t Order(IMsgProxy* proxy, MsgOrderResult* result) {
    // No test configures NOID, so the order cannot succeed; the return code tells the state of the
    // front end instead: 1 after Init, 3 before Init or after Fini.
    return proxy->ExecOrder("NOID", "Buy", {"Qty", "1"}, nullptr, 0, 1, result);
  }

  TempDir dir_;
  Factory factory_ = nullptr;
};

TEST_F(HostTest, TheFactoryGivesIndependentFrontEnds) {
  IMsgProxy* first = factory_();
  IMsgProxy* second = factory_();
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  ASSERT_EQ(1, first->Init(dir_.path()));
  MsgOrderResult result;
  EXPECT_EQ(1, Order(first, &result)) << "initialised: no worker for the ID";
  EXPECT_EQ(1, result.failed);
  // Reset so that failed == 1 below must come from the next call and is not left over from the
  // last one.
  result = MsgOrderResult();
  EXPECT_EQ(3, Order(second, &result)) << "the other one was never given Init";
  EXPECT_EQ(1, result.failed);
  first->Fini();
  result = MsgOrderResult();
  EXPECT_EQ(3, Order(first, &result));
  second->Fini();
  delete first;
  delete second;
}

TEST_F(HostTest, EverySlotIsCallableAndTheLogFileAppears) {
  IMsgProxy* proxy = factory_();
  ASSERT_NE(nullptr, proxy);
  HostSink sink;
  ASSERT_EQ(1, proxy->Init(dir_.path()));
  proxy->SetClientTag("tag");
  EXPECT_EQ(1, proxy->AddConnectInfo("key", "ID1", "127.0.0.1", "127.0.0.1:8080", 7000));
  EXPECT_EQ(1, proxy->AddNotify(&sink));
  // AddConnectInfo only made the ID known; without MsgConnect the subscription is refused and
  // leaves no item behind for GetMsg.
  EXPECT_EQ(0, proxy->AddMsg("ID1", "K1", 0)) << "ID1 is not connected";
  EXPECT_EQ(nullptr, proxy->GetMsg("ID1", "K1"));
  proxy->RemoveMsg("ID1", "K1");
  uint8_t* buffer = nullptr;
  int32_t length = 0;
  // Here 0 would mean success, unlike the calls above that return 1 for it. The buffer must still
  // be null after the failure, so a host has nothing to free.
  EXPECT_NE(0, proxy->ExecQuery("ID1", "K1", 0, 0, 0, &buffer, &length));
  EXPECT_EQ(nullptr, buffer);
  proxy->ClearBuffer("ID1", "K1");
  proxy->UpdateData("ID1", "K1");
  EXPECT_EQ(0, proxy->IsMsgConnected("ID1"));
  proxy->AddUser("ID1", "UID", "one", "two", "101");
  proxy->SetTimeOffset(0);
  proxy->SetClientTag2("tag2");
  proxy->SendOtherTradeKey("ID1", "UID");
  proxy->MsgDisconnect("ID1");
  EXPECT_EQ(0, proxy->MsgConnect("NOID", 0));  // an error line: the log is flushed after it
  EXPECT_EQ(0, proxy->MsgConnect("NOID", 0, "UID", "one", "two", "101"));
  proxy->RemoveNotify(&sink);
  proxy->RemoveConnectInfo("ID1");

  // The daily file, Pax_MsgZuvo_<yyyy-mm-dd>.log, as the host's documentation names it.
  std::string file, text;
  // Polls for at most about 10 seconds (1000 passes of 10 ms), since the log may reach the disk
  // after the calls return. On a timeout the loop just ends and the checks below report what was
  // read.
  for (int i = 0; i < 1000; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      // The prefix is 12 characters, the date 10 and the extension 4, which makes 26, with the
      // extension starting at 22.
      if (name.size() == 26 && name.rfind("Pax_MsgZuvo_", 0) == 0 && name.substr(22) == ".log") {
        file = entry.path().string();
      }
    }
    if (!file.empty()) text = ReadFile(file);
    // This error comes from the MsgConnect calls, well after Init, so waiting for it gives the
    // earlier lines time to arrive too.
    if (text.find("ConnectInfo Not Found, MsgID=NOID") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(std::string::npos, text.find(" I ")) << file;
  // The address ties the line to this very front end, not merely to some Init call.
  EXPECT_NE(std::string::npos, text.find(" MsgZuvo Init " + AddressText(proxy) + "\n")) << text;
  EXPECT_NE(std::string::npos, text.find(" E ")) << text;
  proxy->Fini();
  delete proxy;
}

}  // namespace
