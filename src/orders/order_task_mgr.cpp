/*
 * Pairs blocking order calls with answers that arrive on another thread. ExecOrder files a task
 * under a fresh token, sends the order, then sleeps on tasks_cv_; FinishOrder looks the task up by
 * that token, fills in the answer, sets `done` and wakes it. tasks_mutex_ guards the map, the
 * tasks and the stop flag, and is not held while an order is being sent. ExecOrder erases its own
 * task, and the destructor waits for waiting_ to reach 0 before it clears the map.
 */
#include "orders/order_task_mgr.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "crypto/text_codecs.h"
#include "log/pax_log.h"
#include "orders/field_reader.h"

namespace msgproxy {

std::string OrderHeaderLine(const std::string& conn_id, uint16_t token, const std::string& api,
                            int32_t data_length, int32_t timeout,
                            const std::vector<std::string>& lines) {
  // Holds only the numbers and their labels, at most 39 characters; the ID and the API name are
  // joined as strings because their length has no limit here.
  char numbers[96];
  std::snprintf(numbers, sizeof(numbers), ";Token=%d;API=", token);
  std::string base = "MsgID=" + conn_id + numbers + api;
  std::snprintf(numbers, sizeof(numbers), ";BinLen=%d;Timeout=%d", data_length, timeout);
  base += numbers;
  return JoinPairs(base, lines, ';', "\r\n");
}

COrderTaskMgr::~COrderTaskMgr() {
  MutexLock lock(tasks_mutex_);
  stopped_ = true;
  tasks_cv_.notify_all();
  tasks_cv_.wait(lock.native(), [&]() REQUIRES(tasks_mutex_) { return waiting_ == 0; });
  tasks_.clear();
}

void COrderTaskMgr::Stop() {
  MutexLock lock(tasks_mutex_);
  stopped_ = true;
  tasks_cv_.notify_all();
}

size_t COrderTaskMgr::PendingCount() {
  MutexLock lock(tasks_mutex_);
  return tasks_.size();
}

uint16_t COrderTaskMgr::NextToken() {
  // Called with tasks_mutex_ held, so the check against pending tasks is stable.
  MutexLock lock(token_mutex_);
  for (int tries = 0; tries < 65535; ++tries) {
    last_token_ = last_token_ == 65535 ? 1 : static_cast<uint16_t>(last_token_ + 1);
    if (tasks_.count(last_token_) == 0) break;
  }
  return last_token_;
}

int32_t COrderTaskMgr::ExecOrder(std::shared_ptr<IOrderSender> sender, const std::string& conn_id,
                                 const std::string& api,
                                 const std::vector<std::string>& request_lines, const uint8_t* data,
                                 int32_t data_length, int32_t timeout_seconds,
                                 MsgOrderResult* result) {
  auto fail = [&](int32_t status) {
    if (result) result->failed = 1;
    return status;
  };
  COrderTask* task = nullptr;
  uint16_t token = 0;
  try {
    MutexLock lock(tasks_mutex_);
    if (stopped_) return fail(3);
    auto owned = std::make_unique<COrderTask>();
    token = NextToken();
    owned->token = token;
    owned->conn_id = conn_id;
    owned->api = api;
    owned->lines = request_lines;
    owned->data_length = data_length;
    owned->timeout = timeout_seconds;
    owned->result = result;
    task = owned.get();
    // The map owns the task through a pointer, so `task` stays valid while other orders come and
    // go, until `finish` erases it.
    tasks_[token] = std::move(owned);
    // Comes after all that can throw: a count raised for a call that failed here would keep the
    // destructor waiting forever.
    ++waiting_;
  } catch (...) {
    return fail(3);
  }
  // Called under tasks_mutex_, which the caller gives up as it returns.
  auto finish = [&](int32_t status) REQUIRES(tasks_mutex_) {
    tasks_.erase(token);
    --waiting_;
    tasks_cv_.notify_all();
    return status;
  };
  LogInfo("ExecOrder MsgID=%s Token=%d API=%s BinLen=%d Timeout=%d", conn_id.c_str(), token,
          api.c_str(), data_length, timeout_seconds);
  const int32_t length = std::max(data_length, 0);
  const std::string header =
      OrderHeaderLine(conn_id, token, api, data_length, timeout_seconds, request_lines);
  int32_t sent = 0;
  try {
    sent = sender ? sender->SendOrder(header, data, data ? static_cast<size_t>(length) : 0) : 0;
  } catch (...) {
    sent = 0;
  }
  sender.reset();  // the answer comes through the manager, not the worker
  // The answer may have come while the order was being sent. It is not lost: the task was filed
  // before, and the wait tests `done` before it sleeps.
  MutexLock lock(tasks_mutex_);
  if (!sent) return finish(fail(1));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout_seconds, 0));
  tasks_cv_.wait_until(lock.native(), deadline,
                       [&]() REQUIRES(tasks_mutex_) { return task->done || stopped_; });
  // Tested before stopped_, so an answer that came just before the stop or the deadline still
  // counts.
  if (task->done) {
    if (result) {
      result->answer_lines = std::move(task->lines);
      result->answer_length = task->data_length;
      // The host takes over the new[] block here; without a `result` it is freed with the task.
      result->answer_data = task->answer_data.release();
      if (task->error_code != 0) {
        result->error_code = task->error_code;
        result->error_text = task->error_text;
      }
    }
    return finish(task->error_code != 0 ? 4 : 0);
  }
  return finish(fail(stopped_ ? 3 : 2));
}

void COrderTaskMgr::FinishOrder(FieldReader& reader) {
  const std::string msg_id = reader.GetField("MsgID", 1);
  const std::string token_text = reader.GetField("Token", 1);
  const std::string api = reader.GetField("API", 1);
  const uint16_t token = static_cast<uint16_t>(ParseDecimal(token_text) & 0xFFFF);
  MutexLock lock(tasks_mutex_);
  auto it = tasks_.find(token);
  // `done` is tested so that a second answer cannot overwrite the first before the waiting order
  // has woken and erased its task.
  if (it == tasks_.end() || it->second->done || it->second->conn_id != msg_id ||
      it->second->api != api) {
    lock.Unlock();
    LogInfo("FinishOrder Error: task not found, MsgID=%s Token=%s API=%s", msg_id.c_str(),
            token_text.c_str(), api.c_str());
    return;
  }
  COrderTask* task = it->second.get();
  // Taken out of the map like the three names above, so that CopyFields passes on only the pairs
  // left over.
  const std::string bin_len = reader.GetField("BinLen", 1);
  const std::string err_code = reader.GetField("ErrCode", 1);
  const std::string err_desc = reader.GetField("ErrDesc", 1);
  task->lines.clear();
  reader.CopyFields(&task->lines);
  task->answer_data.reset(reader.DetachBody(1));
  const int32_t body_length = static_cast<int32_t>(reader.body_length());
  // BinLen is held to the bytes present: 10 with a body of 4 gives 4, a negative one gives 0.
  task->data_length = std::clamp(ParseDecimal(bin_len), 0, body_length);
  if (!err_code.empty() || !err_desc.empty()) {
    task->error_code = ParseDecimal(err_code);
    task->error_text = err_desc;
  }
  LogInfo("FinishOrder MsgID=%s Token=%s API=%s BinLen=%s", msg_id.c_str(), token_text.c_str(),
          api.c_str(), bin_len.c_str());
  task->done = true;
  // Wakes all, because the orders share one condition variable and waking one could pick an order
  // that is not done.
  tasks_cv_.notify_all();
}

}  // namespace msgproxy
