// Pending orders of one front end, matched to their answers by a 16-bit token.
#ifndef MSGPROXY_ORDERS_ORDER_TASK_MGR_H_
#define MSGPROXY_ORDERS_ORDER_TASK_MGR_H_

#include <atomic>

namespace msgproxy {

class CProxy;

class COrderTaskMgr {
 public:
  explicit COrderTaskMgr(CProxy* proxy) : proxy_(proxy) {}
  COrderTaskMgr(const COrderTaskMgr&) = delete;
  COrderTaskMgr& operator=(const COrderTaskMgr&) = delete;

  // Sets the stop event: every waiting order returns 3.
  void Stop() { stopped_ = true; }

 private:
  CProxy* proxy_;  // not owned
  std::atomic<bool> stopped_{false};
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_ORDER_TASK_MGR_H_
