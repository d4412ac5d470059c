// Fakes around a pull channel: its owner, where its frames go, and a scripted HTTP server that
// answers each page from a list the test fills.
#ifndef MSGPROXY_TESTS_SUPPORT_PULL_FAKES_H_
#define MSGPROXY_TESTS_SUPPORT_PULL_FAKES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpd/http_server.h"
#include "transport/http/pull_channel.h"

namespace msgproxy::test {

// The owner of a channel under test: settable access key, time text and pass phrase; counts
// OnTransportClose. Thread-safe.
class FakePullOwner final : public IPullChannelOwner {
 public:
  std::string GetAccessKey() override;
  std::string GetTimeText() override;
  bool GetPassPhrase(std::string* phrase) override;
  void OnTransportClose() override { ++closes; }

  void SetAccessKey(std::string key);
  void SetTimeText(std::string text);
  // Empty: GetPassPhrase fails.
  void SetPassPhrase(std::string phrase);

  std::atomic<int> closes{0};

 private:
  std::mutex mutex_;
  std::string access_key_;  // guarded by mutex_
  std::string time_text_ = "20251222-104000";
  std::string pass_phrase_;  // guarded by mutex_
};

// Records every frame a channel hands on, as (kind, bytes from the checksum byte on).
class FrameLog final : public IFrameSink {
 public:
  int32_t PostFrame(int32_t kind, const uint8_t* data, size_t length) override;
  std::vector<std::pair<int32_t, std::string>> Frames();
  size_t Count();
  // Waits (bounded) until at least `count` frames came.
  bool WaitCount(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Whether the log takes more frames (a full frame queue when false).
  bool HasRoom() override { return room_.load(); }
  void SetRoom(bool room) { room_ = room; }

 private:
  std::atomic<bool> room_{true};
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<std::pair<int32_t, std::string>> frames_;  // guarded by mutex_
};

// A loopback server whose pages ("/HttpPull/getdata.aspx", ...: the path without the query)
// answer from lists: each request takes the next answer of its page; once the list is used up
// the answer taken last repeats. A page never given an answer gets a 404.
class ScriptedPullServer {
 public:
  ScriptedPullServer();
  ~ScriptedPullServer();
  bool Start();
  void Stop();
  // "127.0.0.1:<port>", the host text of a channel.
  std::string HostText() const;
  // Appends answers to `path`'s list.
  void Script(const std::string& path, std::vector<httpd::HttpResponse> answers);
  void Script(const std::string& path, const std::vector<std::string>& bodies);
  // The requests received so far whose path is `path` (all when empty).
  std::vector<httpd::HttpRequest> Requests(const std::string& path = "");
  bool WaitForRequests(const std::string& path, size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  httpd::CHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::deque<httpd::HttpResponse>> answers_;  // guarded by mutex_
  std::map<std::string, httpd::HttpResponse> last_;                 // guarded by mutex_
};

// The path of a request target (before '?').
std::string PathOf(const std::string& target);

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_PULL_FAKES_H_
