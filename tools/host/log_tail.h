// Following the module's log from the host: the module writes its log into the directory the
// host gave to Init (Pax_MsgZuvo_<yyyy-mm-dd>.log, one line "<date> <time> <E|I> <thread> <text>"
// each); the host reads what is added and picks the error lines, which say why something
// failed.
#ifndef MSGPROXY_TOOLS_HOST_LOG_TAIL_H_
#define MSGPROXY_TOOLS_HOST_LOG_TAIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace msgproxy::host {

// One error line of the module's log.
struct ModuleLogLine {
  std::string time;  // "yyyy-mm-dd hh:mm:ss.ffffff", local time
  std::string text;
};

// The error line's time and text; false for an information line or a line of another form.
bool ParseErrorLine(std::string_view line, ModuleLogLine* out);

// Reads the module's log files in one directory from where they ended when Start was called.
// Main thread only.
class CLogTail {
 public:
  explicit CLogTail(std::string dir) : dir_(std::move(dir)) {}

  // Remembers the present end of every log file, so that older lines are not read.
  void Start();
  // The error lines written since the last call (whole lines only), oldest first.
  std::vector<ModuleLogLine> ReadErrors();

 private:
  std::vector<std::string> LogFiles() const;

  std::string dir_;
  std::map<std::string, uint64_t> offsets_;     // file -> bytes already read
  std::map<std::string, std::string> partial_;  // file -> a line not yet ended
};

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_LOG_TAIL_H_
