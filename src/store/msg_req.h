// One pull-data request: what an item asks its worker to fetch from the pull-data server (the
// worker queues it on its request thread, or runs it at once for PullNow).
#ifndef MSGPROXY_STORE_MSG_REQ_H_
#define MSGPROXY_STORE_MSG_REQ_H_

#include <cstdint>
#include <string>

#include "runtime/req_queue.h"

namespace msgproxy {

class MsgDispatcher;

inline constexpr int32_t kPullRecords = 1;         // records from a 1-based index, a count
inline constexpr int32_t kPullVersionRecords = 2;  // records of a version
inline constexpr int32_t kPullTimeWindow = 3;      // the trading time window

class CMsgReq : public CReqBase {
 public:
  CMsgReq(int32_t kind, std::string id, std::string key, int32_t date, int32_t version,
          int32_t first, int32_t count, int32_t flag, MsgDispatcher* dispatcher = nullptr)
      : kind(kind),
        id(std::move(id)),
        key(std::move(key)),
        date(date),
        version(version),
        first(first),
        count(count),
        flag(flag),
        dispatcher(dispatcher) {}

  int32_t kind;
  std::string id;
  std::string key;
  int32_t date;               // the item's date when the request was made
  int32_t version;            // the item's version then
  int32_t first;              // kind 1: first 1-based index; kind 2: its one number
  int32_t count;              // kind 1: number of records, 0 meaning all
  int32_t flag;               // kind 1: the notify flag passed on to ProcFull
  MsgDispatcher* dispatcher;  // not owned: where the answer is routed
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_MSG_REQ_H_
