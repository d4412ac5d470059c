/*
 * Follows a directory of growing log files and extracts their error lines. Start records the
 * current size of each file as its offset; ReadErrors lists the files again, reads on from the
 * offsets, joins the new bytes to the unfinished line kept for that file and parses each line that
 * is now complete. Both maps are keyed by the path LogFiles returns.
 */
#include "host/log_tail.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace msgproxy::host {
namespace {

constexpr size_t kTimeLength = 26;    // "yyyy-mm-dd hh:mm:ss.ffffff"
constexpr size_t kMaxRead = 1 << 20;  // per file and call: a busy log never stalls the view

}  // namespace

bool ParseErrorLine(std::string_view line, ModuleLogLine* out) {
  // The length test comes first so that the fixed positions can be indexed. The time fills 0 to
  // 25, 'E' stands at 27 and the thread id starts at 29.
  if (line.size() < kTimeLength + 4 || line[4] != '-' || line[10] != ' ' ||
      line[kTimeLength] != ' ' || line[kTimeLength + 1] != 'E' || line[kTimeLength + 2] != ' ') {
    return false;
  }
  const size_t text = line.find(' ', kTimeLength + 3);  // after the thread id
  if (text == std::string_view::npos) return false;
  out->time = std::string(line.substr(0, kTimeLength));
  out->text = std::string(line.substr(text + 1));
  return true;
}

std::vector<std::string> CLogTail::LogFiles() const {
  std::vector<std::string> files;
  std::error_code error;
  // With the error_code overload, a directory that cannot be opened gives no entries instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Pax_MsgZuvo", 0) == 0 && entry.path().extension() == ".log") {
      files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());  // the daily names sort by date
  return files;
}

void CLogTail::Start() {
  for (const std::string& file : LogFiles()) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    offsets_[file] = error ? 0 : size;
  }
}

std::vector<ModuleLogLine> CLogTail::ReadErrors() {
  std::vector<ModuleLogLine> lines;
  for (const std::string& file : LogFiles()) {
    uint64_t& offset = offsets_[file];  // a new file is read from its start
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(in.tellg());
    if (end < offset) offset = 0;  // the file was replaced
    if (end == offset) continue;
    // Whatever lies beyond the limit waits for the next call, since the offset advances only by
    // the bytes actually read.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(end - offset, kMaxRead));
    std::string chunk(size, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(chunk.data(), static_cast<std::streamsize>(size));
    chunk.resize(static_cast<size_t>(in.gcount()));
    offset += chunk.size();
    std::string& pending = partial_[file];
    pending += chunk;
    size_t start = 0;
    for (size_t newline = pending.find('\n'); newline != std::string::npos;
         newline = pending.find('\n', start)) {
      ModuleLogLine line;
      if (ParseErrorLine(std::string_view(pending).substr(start, newline - start), &line)) {
        lines.push_back(std::move(line));
      }
      start = newline + 1;
    }
    // The tail after the last newline stays here until a later read completes it.
    pending.erase(0, start);
  }
  return lines;
}

}  // namespace msgproxy::host
