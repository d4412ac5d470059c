/*
 * Stores each distinct record of an instance item once and notifies the host of new ones. Pushed
 * and instance records both pass through StoreDistinct, which applies a change of date or version
 * before Contains looks for the same text, so a repeat is judged only against the current day and
 * version. Dynamic frames bypass the record store and are checked against a set of their own.
 */
#include "store/msg_inst.h"

#include <functional>

#include "crypto/text_codecs.h"
#include "log/pax_log.h"

namespace msgproxy {

CMsgInst::CMsgInst(const std::string& id, const std::string& key, const std::string& item_key,
                   IItemHost* proxy, int32_t mode)
    : CMsgItem(id, key, item_key, proxy, mode) {}

CMsgInst::~CMsgInst() = default;

bool CMsgInst::Contains(std::string_view record) {
  // A new generation means slots were dropped, so the saved slot numbers are stale. Otherwise the
  // index only catches up: with 5 slots and indexed_ at 3, the loop adds slots 3 and 4.
  if (indexed_generation_ != records_.generation() || indexed_ > records_.size()) {
    record_index_.clear();
    indexed_ = 0;
    indexed_generation_ = records_.generation();
  }
  for (; indexed_ < records_.size(); ++indexed_) {
    record_index_.emplace(std::hash<std::string_view>{}(records_.at(indexed_)),
                          static_cast<uint32_t>(indexed_));
  }
  auto [it, end] = record_index_.equal_range(std::hash<std::string_view>{}(record));
  for (; it != end; ++it) {
    // Different texts can share a hash, so the text itself decides.
    if (records_.at(it->second) == record) return true;
  }
  return false;
}

bool CMsgInst::StoreDistinct(int32_t date, int32_t version, int32_t width,
                             std::string_view record) {
  if (date != date_) ResetDay(date, version);
  // ResetDay has already set the version, so a new day does not raise a version notice as well.
  if (version != version_) {
    version_ = version;
    DropRecords();
    proxy_->NotifyVersion(id_, key_, version_);
  }
  if (Contains(record)) return false;
  record_width_ = width;
  records_.Append(record);
  last_index_ = static_cast<int32_t>(records_.size());
  return true;
}

int32_t CMsgInst::ProcTick(const PushedRecord& pushed) {
  // The index is only checked here; records are stored in order of arrival.
  if (pushed.date < 1 || pushed.version < 0 || pushed.index < 1) return 0;
  if (!StoreDistinct(pushed.date, pushed.version, pushed.width, pushed.record)) return 1;
  if (pushed.mark != '1') proxy_->NotifyInstRecord(id_, key_, std::string(pushed.record));
  return 1;
}

int32_t CMsgInst::ProcInst(int32_t date, int32_t version, int32_t width, std::string_view record,
                           int32_t last_mark) {
  if (date < 1 || version < 0) return 0;
  if (!StoreDistinct(date, version, width, record)) return 1;
  if (last_mark == 1) {
    proxy_->NotifyInstLast(id_, key_, std::string(record));
  } else {
    proxy_->NotifyInstRecord(id_, key_, std::string(record));
  }
  return 1;
}

int32_t CMsgInst::ProcDynamic(const std::string& text, const std::string& frame) {
  // Only a plausible date restarts the series: a message without leading digits (which reads
  // as 0) must not reset the date and drop every record.
  if (!text.empty()) {
    int32_t date = ParseDecimal(text);
    if (date > 0 && date != date_) ResetDate(date);
  }
  std::string printable = frame;
  for (char& c : printable) {
    switch (c) {
      case 0x05:
        c = '^';
        break;
      case 0x07:
        c = ';';
        break;
      case 0x06:
        c = '=';
        break;
      default:
        break;
    }
  }
  // The readable form is the key and the log text, while the host gets the frame unchanged.
  if (!dynamic_seen_.insert(printable).second) {
    LogInfo("Same Dynamic Frame! DynamicData=[%s]", printable.c_str());
    return 1;
  }
  proxy_->NotifyDynamic(id_, key_, frame);
  LogInfo("DynamicData=[%s]", printable.c_str());
  return 1;
}

}  // namespace msgproxy
