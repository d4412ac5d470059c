// Helpers shared by the tests.
#ifndef MSGPROXY_TESTS_SUPPORT_TEST_SUPPORT_H_
#define MSGPROXY_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace msgproxy::test {

// The process's resident memory in KiB (VmRSS of /proc/self/status); 0 when unreadable.
size_t ResidentKiB();

// Polls `condition` every millisecond until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Collects every log line written while it is attached.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Waits for the log writer, then returns the lines seen so far.
  std::vector<std::string> Lines();
  // Whether some line contains `text` (after waiting for the writer).
  bool Contains(const std::string& text);
  // Number of lines that contain `text`.
  size_t Count(const std::string& text);
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_TEST_SUPPORT_H_
