// Feeds arbitrary received texts to a worker's command dispatch, as its frame thread would:
// every command the server may send ("D1", "D2", "01"-"05", "07", "SC", "SR", "SD", others),
// routed into full and instance items of a front end. Whatever arrives, nothing crashes, no
// memory is touched outside its bounds, and the items stay readable.
//
// Input: byte 0 picks the command (or, above the table, the raw text as given); the rest is
// the frame text after the command.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orders/field_reader.h"
#include "proxy/proxy.h"
#include "worker/msg_worker.h"

namespace {

using msgproxy::CMsgWorker;
using msgproxy::CProxy;

struct Harness {
  Harness() {
    setenv("MSGPROXY_LOG_LEVEL", "error", 0);
    msgproxy::WorkerOptions options;
    options.run_timer = false;
    options.load_settings = [](msgproxy::SharedSettings* settings, std::string*) {
      settings->pass_phrase = "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b";
      settings->server_prefix = "SrvPfx7";
      settings->client_prefix = "CliPfx7";
      return true;
    };
    options.getenv = [](const char*) -> const char* { return nullptr; };
    proxy.SetWorkerOptions(options);
    proxy.Init("/tmp/msgproxy-fuzz-log");
    // A worker without a transport (mode 7): items subscribe and register, nothing is sent, and
    // pulls go to a closed loopback port.
    proxy.AddConnectInfo("KEY", "ID1", "127.0.0.1", "127.0.0.1:1", 1);
    proxy.MsgConnect("ID1", 7, "U1", "TK1", "CR1", "101");
    worker = proxy.FindWorkerForTest("ID1");
    proxy.AddMsg("ID1", "K1", 0);
    proxy.AddMsg("ID1", "K2", 1);
    proxy.AddMsg("ID1", "K3", 2);
  }
  CProxy proxy;
  CMsgWorker* worker = nullptr;
};

const char* const kCommands[] = {"D1", "D2", "01", "02", "03", "04", "05",
                                 "07", "SC", "SR", "SD", "d1", "sd", "XX"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();  // lives for the whole run
  if (size == 0 || harness->worker == nullptr) return 0;
  std::string text;
  const size_t pick = data[0];
  if (pick < sizeof(kCommands) / sizeof(kCommands[0])) text = kCommands[pick];
  text.append(reinterpret_cast<const char*>(data + 1), size - 1);
  msgproxy::FieldReader reader;
  reader.Attach(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  harness->worker->OnCommandFrame(reader);
  // The items answer the host's reads whatever happened to them.
  for (const char* key : {"K1", "K2", "K3"}) {
    IMsgItem* item = harness->proxy.GetMsg("ID1", key);
    if (item == nullptr) continue;
    uint8_t* buffer = nullptr;
    int32_t width = 0;
    int32_t count = 16;
    item->GetRecords(&buffer, &width, 1, &count);
    delete[] buffer;
    MsgItemHeader header;
    item->GetHeader(&header);
    item->GetRecordCount();
  }
  return 0;
}
