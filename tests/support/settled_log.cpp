/*
 * Writes a numbered marker line to the log, polls the capture until that line shows up, and
 * returns or counts the other lines.
 */
#include "support/settled_log.h"

#include <algorithm>
#include <atomic>

#include "log/pax_log.h"

namespace msgproxy::test {

std::vector<std::string> SettledLines(LogCapture& log) {
  static std::atomic<int> next{0};
  // A fresh number per call keeps an earlier call's marker from ending this wait too soon.
  const std::string marker = "settled-log marker " + std::to_string(next++);
  LogError("%s", marker.c_str());
  std::vector<std::string> lines;
  auto has_marker = [&] {
    lines = log.Lines();
    return std::find(lines.begin(), lines.end(), marker) != lines.end();
  };
  // The outcome is not checked: on a timeout the last snapshot is returned.
  WaitUntil(has_marker);
  lines.erase(std::remove(lines.begin(), lines.end(), marker), lines.end());
  return lines;
}

size_t SettledCount(LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const auto& line : SettledLines(log)) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

}  // namespace msgproxy::test
