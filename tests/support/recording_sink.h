// An IMsgNotify that records every notification, for tests. Thread-safe; waits are bounded.
#ifndef MSGPROXY_TESTS_SUPPORT_RECORDING_SINK_H_
#define MSGPROXY_TESTS_SUPPORT_RECORDING_SINK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "msgproxy/msgproxy.h"

namespace msgproxy::test {

// One notification as a line: "status <ids> <key> <code> <detail>", "newdate <id> <key> <date>",
// "record <id> <key> <index>", "records <id> <key> <first> <count>", "version <id> <key> <v>",
// "inst <id> <key> <record>", "instlast <id> <key> <record>", "dynamic <id> <key> <frame>",
// "timeout <id> <push host> <push port>".
class RecordingSink final : public IMsgNotify {
 public:
  void OnMsgStatus(const std::string& ids, const std::string& key, int32_t code,
                   int32_t detail) override;
  void OnMsgNewDate(const std::string& id, const std::string& key, int32_t date) override;
  void OnMsgRecord(const std::string& id, const std::string& key, int32_t index) override;
  void OnMsgRecords(const std::string& id, const std::string& key, int32_t first,
                    int32_t count) override;
  void OnMsgVersion(const std::string& id, const std::string& key, int32_t version) override;
  void OnMsgInstRecord(const std::string& id, const std::string& key,
                       const std::string& record) override;
  void OnMsgInstLast(const std::string& id, const std::string& key,
                     const std::string& record) override;
  void OnMsgDynamic(const std::string& id, const std::string& key,
                    const std::string& frame) override;
  void OnMsgConnectTimeout(const std::string& id, const std::string& text,
                           const MsgAddressRecord& address, int32_t push_port) override;

  // The notifications so far, in order; Take also forgets them.
  std::vector<std::string> Events();
  std::vector<std::string> Take();
  // Waits until some event equals `line` (or, with `prefix`, starts with it).
  bool WaitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5),
               bool prefix = false);
  // Waits until `count` events equal `line`.
  bool WaitCount(const std::string& line, size_t count,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
  size_t Count(const std::string& line);
  size_t CountPrefix(const std::string& prefix);
  void Clear();
  // Called with each line before it is recorded, on the notifying thread (a test's slow or
  // blocked host). Set it before notifications come; it stays until the sink is destroyed.
  void SetHook(std::function<void(const std::string&)> hook) { hook_ = std::move(hook); }

 private:
  void Add(std::string line);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_RECORDING_SINK_H_
