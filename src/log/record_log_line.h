// The information line written for every pushed record that a full item stores:
// "CMsgFull::ProcTick ID=%s Key=%s CurIdx=%d sData=%s". The frame thread writes one per
// record, so it is put together without printf; like %s, the record text ends at its first NUL.
#ifndef MSGPROXY_LOG_RECORD_LOG_LINE_H_
#define MSGPROXY_LOG_RECORD_LOG_LINE_H_

#include <cstdint>
#include <string_view>

namespace msgproxy {

// Writes the line at the information level (the caller checks LogInfoEnabled first). Any
// thread.
void LogStoredRecord(std::string_view id, std::string_view key, int32_t index,
                     std::string_view record);

}  // namespace msgproxy

#endif  // MSGPROXY_LOG_RECORD_LOG_LINE_H_
