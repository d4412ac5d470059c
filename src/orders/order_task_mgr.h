// Pending orders of one front end. ExecOrder blocks a host thread until the answer, the
// timeout or Fini; the answer arrives on a worker's frame thread (FinishOrder) and is matched
// to its order by a 16-bit token, the connection ID and the API name.
//
// Lock order: tasks_mutex_ before token_mutex_ (the token counter is only taken inside it).
#ifndef MSGPROXY_ORDERS_ORDER_TASK_MGR_H_
#define MSGPROXY_ORDERS_ORDER_TASK_MGR_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msgproxy/msgproxy.h"
#include "orders/order_sender.h"
#include "runtime/thread_annotations.h"

namespace msgproxy {

class CProxy;
class FieldReader;

// One pending order; owned by the manager's map from ExecOrder's start to its end.
struct COrderTask {
  uint16_t token = 0;
  bool done = false;  // the done event (set at most once), guarded by the tasks lock
  int32_t error_code = 0;
  std::string error_text;
  std::string conn_id;
  std::string api;
  std::vector<std::string> lines;          // the request's pairs, later the answer's
  std::unique_ptr<uint8_t[]> answer_data;  // owned until handed to the host
  int32_t data_length = 0;
  int32_t timeout = 0;
  MsgOrderResult* result = nullptr;  // the host's (not owned)
};

// The order header line: "MsgID=%s;Token=%d;API=%s;BinLen=%d;Timeout=%d", the request's
// name=value pairs (an even list only), CR LF.
std::string OrderHeaderLine(const std::string& conn_id, uint16_t token, const std::string& api,
                            int32_t data_length, int32_t timeout,
                            const std::vector<std::string>& lines);

class COrderTaskMgr {
 public:
  explicit COrderTaskMgr(CProxy* proxy) : proxy_(proxy) {}
  // Stops the manager and waits until every waiting ExecOrder has returned.
  ~COrderTaskMgr();
  COrderTaskMgr(const COrderTaskMgr&) = delete;
  COrderTaskMgr& operator=(const COrderTaskMgr&) = delete;

  // Sends the order through `sender` (a lease of the worker, given up as soon as the order is
  // sent, so that the wait keeps no worker alive) and waits at most `timeout_seconds` (host
  // thread). 0 answered, 1 not sent, 2 no answer in time, 3 stopped, 4 answered with an error
  // code.
  int32_t ExecOrder(std::shared_ptr<IOrderSender> sender, const std::string& conn_id,
                    const std::string& api, const std::vector<std::string>& request_lines,
                    const uint8_t* data, int32_t data_length, int32_t timeout_seconds,
                    MsgOrderResult* result);
  // Matches an answer (a parsed header line and its body) to its order (frame thread).
  void FinishOrder(FieldReader& reader);
  // Sets the stop event: every waiting order returns 3, later ones too.
  void Stop();
  // The next token: 1, 2, ..., 65535, 1, ...; a token still pending is skipped.
  uint16_t NextToken() REQUIRES(tasks_mutex_);
  size_t PendingCount();

 private:
  [[maybe_unused]] CProxy* proxy_;  // not owned: the front end it serves
  Mutex tasks_mutex_;
  std::condition_variable tasks_cv_;  // signalled on every answer, on Stop and on each return
  // The pending orders; a task's fields are read and written under tasks_mutex_ too.
  std::map<uint16_t, std::unique_ptr<COrderTask>> tasks_ GUARDED_BY(tasks_mutex_);
  int32_t waiting_ GUARDED_BY(tasks_mutex_) = 0;  // ExecOrder calls inside
  bool stopped_ GUARDED_BY(tasks_mutex_) = false;
  Mutex token_mutex_ ACQUIRED_AFTER(tasks_mutex_);
  uint16_t last_token_ GUARDED_BY(token_mutex_) = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_ORDER_TASK_MGR_H_
