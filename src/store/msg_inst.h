// The instance item (modes 1 and 2): distinct records forwarded to the host as they arrive,
// without index order, gaps or pulls, and dynamic frames forwarded once each.
#ifndef MSGPROXY_STORE_MSG_INST_H_
#define MSGPROXY_STORE_MSG_INST_H_

#include <set>
#include <string>
#include <unordered_map>

#include "store/msg_item.h"

namespace msgproxy {

class CMsgInst final : public CMsgItem {
 public:
  CMsgInst(const std::string& id, const std::string& key, const std::string& item_key,
           IItemHost* proxy, int32_t mode);
  ~CMsgInst() override;

  int32_t ProcTick(const PushedRecord& pushed) override REQUIRES(guard_);
  int32_t ProcInst(int32_t date, int32_t version, int32_t width, std::string_view record,
                   int32_t last_mark) override REQUIRES(guard_);
  int32_t ProcDynamic(const std::string& text, const std::string& frame) override REQUIRES(guard_);

 private:
  // Steps shared by ProcTick and ProcInst: the date and version rules and the repeat check.
  // Returns false when the record is a repeat (dropped); otherwise stores it.
  bool StoreDistinct(int32_t date, int32_t version, int32_t width, std::string_view record)
      REQUIRES(guard_);
  bool Contains(std::string_view record) REQUIRES(guard_);

  // The printable form of every dynamic frame already forwarded; kept for the item's life.
  std::set<std::string> dynamic_seen_ GUARDED_BY(guard_);
  // Hash of a record -> its slot, for the repeat check; rebuilt when the records are dropped.
  std::unordered_multimap<size_t, uint32_t> record_index_ GUARDED_BY(guard_);
  size_t indexed_ GUARDED_BY(guard_) = 0;
  uint64_t indexed_generation_ GUARDED_BY(guard_) = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_STORE_MSG_INST_H_
