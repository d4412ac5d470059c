// The smallest host: connects one ID to a message server, subscribes one full Key, prints its
// records as they arrive for a few seconds, and shuts down. Exits 1 when no record came.
//
//   MSGPROXY_HOST_ACCESS_KEY=KEY minimal_host PUSH_HOST PUSH_PORT PULL_ADDRESS ID KEY [SECONDS]
#include <msgproxy/msgproxy.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Notifications arrive on the module's threads: this sink only prints the connection's status.
// The records are read on the host's own thread, below.
class StatusPrinter final : public IMsgNotify {
 public:
  void OnMsgStatus(const std::string& ids, const std::string&, int32_t code, int32_t) override {
    std::printf("%s: status %d, %s\n", ids.c_str(), code, MsgStatusText(code));
  }
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override {}
  void OnMsgRecord(const std::string&, const std::string&, int32_t) override {}
  void OnMsgRecords(const std::string&, const std::string&, int32_t, int32_t) override {}
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override {}
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgConnectTimeout(const std::string& id, const std::string&, const MsgAddressRecord&,
                           int32_t) override {
    std::printf("%s: no connection yet\n", id.c_str());
  }
};

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PUSH_HOST PUSH_PORT PULL_ADDRESS ID KEY [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string id = argv[4], key = argv[5];
  const char* access_key = std::getenv("MSGPROXY_HOST_ACCESS_KEY");  // a secret: not an argument
  StatusPrinter sink;
  IMsgProxy* proxy = QelMsgProxyFactory();
  if (proxy == nullptr || !proxy->Init("msgproxy-log")) return 1;
  proxy->AddNotify(&sink);
  proxy->AddConnectInfo(access_key ? access_key : "", id, argv[1], argv[3], std::atoi(argv[2]));
  proxy->MsgConnect(id, 0);  // automatic mode: the push socket first
  IMsgItem* item = proxy->AddMsg(id, key, 0) ? proxy->GetMsg(id, key) : nullptr;  // until Fini
  int32_t printed = 0;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::seconds(argc > 6 ? std::atoi(argv[6]) : 5);
  while (item != nullptr && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int32_t held = item->GetRecordCount();
    if (held < printed) printed = 0;  // a new date or version restarts the series
    int32_t count = held - printed;
    uint8_t* records = nullptr;  // a new[] block that becomes ours
    int32_t width = 0;
    if (count <= 0 || !item->GetRecords(&records, &width, printed + 1, &count)) continue;
    for (int32_t i = 0; i < count; ++i) {
      const char* record = reinterpret_cast<const char*>(records) + i * width;
      std::printf("%s [%d] %.*s\n", key.c_str(), printed + 1 + i, width, record);
    }
    delete[] records;
    printed += count;
  }
  proxy->RemoveMsg(id, key);
  proxy->MsgDisconnect(id);
  proxy->RemoveConnectInfo(id);
  proxy->Fini();  // after Fini no notification comes
  proxy->RemoveNotify(&sink);
  delete proxy;
  std::printf("%d records of %s:%s\n", printed, id.c_str(), key.c_str());
  return printed > 0 ? 0 : 1;
}
