/*
 * Builds the address, date and file name texts that tests compare with the log.
 */
#include "support/log_texts.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace msgproxy::test {

// The cast to an integer gives plain digits, so 0x7f00 becomes "7f00" and a null address "0".
std::string AddressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

std::string LocalDayText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &tm);
  return text;
}

// Looks for the file of day_before first; the fallback path is returned without a check that it
// exists.
std::string DailyLogFile(const std::string& dir, const std::string& day_before) {
  std::string path = dir + "/Pax_MsgZuvo_" + day_before + ".log";
  if (std::filesystem::exists(path)) return path;
  return dir + "/Pax_MsgZuvo_" + LocalDayText() + ".log";
}

}  // namespace msgproxy::test
