/*
 * Stands in for the surroundings of a pull client: an owner with settable values, a log of posted
 * frames and an HTTP server with scripted answers. Each part guards its data with a mutex, so a
 * test can change or read it while other threads use it. A test scripts answers by path, starts
 * the server, and then waits on the recorded requests or on the frame count.
 */
#include "support/pull_fakes.h"

#include <thread>

namespace msgproxy::test {

std::string FakePullOwner::GetAccessKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_key_;
}

std::string FakePullOwner::GetTimeText() {
  std::lock_guard<std::mutex> lock(mutex_);
  return time_text_;
}

bool FakePullOwner::GetPassPhrase(std::string* phrase) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty phrase stands for "none set": the call fails and *phrase keeps its old value.
  if (pass_phrase_.empty()) return false;
  *phrase = pass_phrase_;
  return true;
}

void FakePullOwner::SetAccessKey(std::string key) {
  std::lock_guard<std::mutex> lock(mutex_);
  access_key_ = std::move(key);
}

void FakePullOwner::SetTimeText(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  time_text_ = std::move(text);
}

void FakePullOwner::SetPassPhrase(std::string phrase) {
  std::lock_guard<std::mutex> lock(mutex_);
  pass_phrase_ = std::move(phrase);
}

int32_t FrameLog::PostFrame(int32_t kind, const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.emplace_back(kind, std::string(reinterpret_cast<const char*>(data), length));
  }
  // Notifies after the lock is released, so a woken WaitCount does not run straight into a held
  // mutex.
  added_.notify_all();
  return 1;
}

std::vector<std::pair<int32_t, std::string>> FrameLog::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t FrameLog::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool FrameLog::WaitCount(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before waiting, so frames posted earlier count and the call may
  // return at once.
  return added_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

// "/a?b=1" gives "/a". Without a '?', find returns npos and substr keeps the whole target.
std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

ScriptedPullServer::ScriptedPullServer() {
  server_.SetHandler([this](const httpd::HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string path = PathOf(request.target);
    auto page = answers_.find(path);
    // Takes the next scripted answer and remembers it in last_, which is repeated once the queue
    // is empty. With answers A and B, three requests get A, B and B. A path that was never
    // scripted has no last answer and gets a 404.
    if (page != answers_.end() && !page->second.empty()) {
      last_[path] = page->second.front();
      page->second.pop_front();
    }
    auto last = last_.find(path);
    if (last == last_.end()) {
      httpd::HttpResponse missing;
      missing.status = 404;
      return missing;
    }
    return last->second;
  });
}

// Stops the server while the answers and the mutex that its handler uses still exist.
ScriptedPullServer::~ScriptedPullServer() { Stop(); }

bool ScriptedPullServer::Start() { return server_.Start(); }

void ScriptedPullServer::Stop() { server_.Stop(); }

std::string ScriptedPullServer::HostText() const {
  return "127.0.0.1:" + std::to_string(server_.port());
}

void ScriptedPullServer::Script(const std::string& path, std::vector<httpd::HttpResponse> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to what is still queued for the path, so a second call extends the script instead of
  // replacing it.
  for (auto& answer : answers) answers_[path].push_back(std::move(answer));
}

void ScriptedPullServer::Script(const std::string& path, const std::vector<std::string>& bodies) {
  std::vector<httpd::HttpResponse> answers;
  for (const std::string& body : bodies) {
    httpd::HttpResponse answer;
    answer.body = body;
    answers.push_back(std::move(answer));
  }
  // The other overload takes the mutex, so this one must not hold it here.
  Script(path, std::move(answers));
}

// An empty path selects the requests for every path; otherwise the query part is ignored in the
// comparison.
std::vector<httpd::HttpRequest> ScriptedPullServer::Requests(const std::string& path) {
  std::vector<httpd::HttpRequest> matching;
  for (httpd::HttpRequest& request : server_.Requests()) {
    if (path.empty() || PathOf(request.target) == path) matching.push_back(std::move(request));
  }
  return matching;
}

bool ScriptedPullServer::WaitForRequests(const std::string& path, size_t count,
                                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is checked before the deadline, so even a limit of zero succeeds when enough
  // requests are already recorded.
  while (Requests(path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace msgproxy::test
