// Everything the simulator receives, in order: connections opened and closed, frames, HTTP
// requests with their headers, control commands. Each event is a JSON object with a sequence
// number "seq" (from 1), "ms" since the recorder was made and "type"; tests read the events
// in-process and `--record FILE` writes them as JSON lines.
//
// Event types and their fields (besides seq, ms, type):
//   accept   conn, peer                      a push connection was accepted
//   close    conn, reason                    it ended
//   text     conn, text, checksum_ok         a text frame (text verbatim; "text_b64" too when
//                                            it holds bytes outside ASCII)
//   binary   conn, header, body_b64, checksum_ok   a binary frame (an order)
//   http     method, target, headers{}, body       an HTTP request
//   envelope page, ok, time, client_id, ctx_key    a message pull request's envelope as
//                                                  decrypted ("error" instead when it was not)
//   control  command, ok[, error]            an action from the control port or the API
#ifndef MSGPROXY_TOOLS_SIM_RECORDER_H_
#define MSGPROXY_TOOLS_SIM_RECORDER_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace msgproxy::sim {

class CSimRecorder {
 public:
  CSimRecorder();
  ~CSimRecorder();
  CSimRecorder(const CSimRecorder&) = delete;
  CSimRecorder& operator=(const CSimRecorder&) = delete;

  // Also writes every event (including those already recorded) to `path` as JSON lines,
  // truncating it. Returns false (with a reason in *error) when it cannot be opened.
  bool OpenFile(const std::string& path, std::string* error);
  // Flushes and closes the file (safe to call twice).
  void CloseFile();

  // Adds `event` (an object with "type"), setting "seq" and "ms". Any thread.
  void Add(nlohmann::json event);
  // A copy of every event so far. Any thread.
  std::vector<nlohmann::json> Events() const;
  size_t Count() const;
  // Waits until some event from index `from` on (0-based) satisfies `match`, at most `limit`;
  // returns a copy of it, or null JSON when none came in time. Any thread.
  nlohmann::json WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                         std::chrono::milliseconds limit, size_t from = 0) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<nlohmann::json> events_;  // guarded by mutex_
  std::FILE* file_ = nullptr;           // guarded by mutex_
  std::chrono::steady_clock::time_point start_;
};

// An event's JSON line: one line, bytes that are not UTF-8 replaced.
std::string EventLine(const nlohmann::json& event);
std::string EventLine(const nlohmann::ordered_json& event);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_RECORDER_H_
