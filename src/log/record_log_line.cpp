/*
 * Joins the line's pieces in a stack buffer and hands it to LogInfoText, or falls back to LogInfo
 * when they might not fit.
 */
#include "log/record_log_line.h"

#include <charconv>
#include <cstring>

#include "log/pax_log.h"

namespace msgproxy {

void LogStoredRecord(std::string_view id, std::string_view key, int32_t index,
                     std::string_view record) {
  // Cut before sizing, so bytes after the NUL don't count towards the buffer limit.
  const size_t nul = record.find('\0');
  if (nul != std::string_view::npos) record = record.substr(0, nul);
  char line[1280];
  constexpr std::string_view kHead = "CMsgFull::ProcTick ID=";
  // The 40 covers the three inner labels (20 characters) and the longest int32_t (11), so the
  // unchecked copies below stay inside the buffer.
  const size_t need = kHead.size() + id.size() + key.size() + record.size() + 40;
  if (need > sizeof(line)) {
    LogInfo("CMsgFull::ProcTick ID=%.*s Key=%.*s CurIdx=%d sData=%.*s", static_cast<int>(id.size()),
            id.data(), static_cast<int>(key.size()), key.data(), index,
            static_cast<int>(record.size()), record.data());
    return;
  }
  char* p = line;
  auto put = [&p](std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put(kHead);
  put(id);
  put(" Key=");
  put(key);
  put(" CurIdx=");
  p = std::to_chars(p, line + sizeof(line), index).ptr;
  put(" sData=");
  put(record);
  LogInfoText(std::string_view(line, static_cast<size_t>(p - line)));
}

}  // namespace msgproxy
