// The smallest host: connects one ID to a message server, subscribes one full Key, prints every
// record as it arrives for a few seconds, and shuts down. Exits 1 when no record came.
//
//   MSGPROXY_HOST_ACCESS_KEY=KEY minimal_host PUSH_HOST PUSH_PORT PULL_ADDRESS ID KEY [SECONDS]
#include <msgproxy/msgproxy.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// Notifications arrive on the module's threads; reading the notifying item there is allowed.
class Printer final : public IMsgNotify {
 public:
  std::atomic<IMsgItem*> item{nullptr};  // set once AddMsg made it
  std::atomic<int> printed{0};

  void OnMsgStatus(const std::string& ids, const std::string&, int32_t code, int32_t) override {
    std::printf("%s: status %d, %s\n", ids.c_str(), code, MsgStatusText(code));
  }
  void OnMsgRecord(const std::string&, const std::string& key, int32_t index) override {
    Print(key, index, 1);
  }
  void OnMsgRecords(const std::string&, const std::string& key, int32_t first,
                    int32_t count) override {
    Print(key, first, count);
  }
  void OnMsgNewDate(const std::string&, const std::string&, int32_t) override {}
  void OnMsgVersion(const std::string&, const std::string&, int32_t) override {}
  void OnMsgInstRecord(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgInstLast(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgDynamic(const std::string&, const std::string&, const std::string&) override {}
  void OnMsgConnectTimeout(const std::string& id, const std::string&, const MsgAddressRecord&,
                           int32_t) override {
    std::printf("%s: no connection yet\n", id.c_str());
  }

 private:
  void Print(const std::string& key, int32_t first, int32_t count) {
    IMsgItem* records_of = item.load();
    uint8_t* records = nullptr;  // a new[] block that becomes ours
    int32_t width = 0;
    if (records_of == nullptr || !records_of->GetRecords(&records, &width, first, &count)) return;
    for (int32_t i = 0; i < count; ++i) {
      const char* record = reinterpret_cast<const char*>(records) + i * width;
      std::printf("%s [%d] %.*s\n", key.c_str(), first + i, width, record);
    }
    delete[] records;
    printed += count;
  }
};

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PUSH_HOST PUSH_PORT PULL_ADDRESS ID KEY [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string id = argv[4], key = argv[5];
  const char* access_key = std::getenv("MSGPROXY_HOST_ACCESS_KEY");  // a secret: not an argument
  Printer printer;
  IMsgProxy* proxy = QelMsgProxyFactory();
  if (proxy == nullptr || !proxy->Init("msgproxy-log")) return 1;
  proxy->AddNotify(&printer);
  proxy->AddConnectInfo(access_key ? access_key : "", id, argv[1], argv[3], std::atoi(argv[2]));
  proxy->MsgConnect(id, 0);  // automatic mode: the push socket, falling back to HTTP
  // The worker logs in a second later, on its timer: no record comes before `item` is set.
  if (proxy->AddMsg(id, key, 0)) printer.item = proxy->GetMsg(id, key);
  std::this_thread::sleep_for(std::chrono::seconds(argc > 6 ? std::atoi(argv[6]) : 5));
  proxy->RemoveMsg(id, key);
  proxy->MsgDisconnect(id);
  proxy->RemoveConnectInfo(id);
  proxy->Fini();  // after Fini no notification comes
  proxy->RemoveNotify(&printer);
  delete proxy;
  std::printf("%d records of %s:%s\n", printer.printed.load(), id.c_str(), key.c_str());
  return printer.printed > 0 ? 0 : 1;
}
