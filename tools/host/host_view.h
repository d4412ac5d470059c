// Text the host shows: the live view (also printed as plain periodic blocks), the summary at
// exit and ExecQuery snapshots. Pure functions over the host's state.
#ifndef MSGPROXY_TOOLS_HOST_HOST_VIEW_H_
#define MSGPROXY_TOOLS_HOST_HOST_VIEW_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_events.h"
#include "host/host_options.h"
#include "host/host_state.h"
#include "host/snapshot.h"

namespace msgproxy::host {

// `text` with the bytes outside 0x20-0x7e (and '\') written as \xNN (\\), cut to `limit`
// characters of output with "..." (0: no limit).
std::string Printable(std::string_view text, size_t limit = 0);

// A dynamic frame as the module's log shows it: 0x05 '^', 0x07 ';', 0x06 '=', then Printable.
std::string PrintableFrame(std::string_view frame, size_t limit = 0);

// `line` cut to `width` columns (0: unchanged); the view's lines are ASCII.
std::string FitWidth(const std::string& line, size_t width);

// "hhmm-hhmm", or "-" when the window is not known.
std::string WindowText(int32_t start, int32_t end);

// The width the view is laid out for: its rows fit in kViewWidth characters (one column is
// left free so that an 80-column terminal never wraps).
inline constexpr size_t kViewWidth = 79;

struct ViewInfo {
  int64_t elapsed_ms = 0;
  int64_t run_ms = 0;  // 0: until interrupted
  EventCounts counts;
  std::chrono::system_clock::time_point now;
  bool live = false;          // the hint line says how to stop
  bool show_messages = true;  // the newest messages at the end
  size_t width = kViewWidth;  // rows are cut, and messages wrapped, to this many characters
};

// The view: a title line, the connections, the items and the newest messages (wrapped), each
// row at most info.width characters.
std::vector<std::string> RenderView(const CHostState& state, const ViewInfo& info);

// The summary at exit: notifications per kind, and per item the records held and received
// (and, for a full item read at the end, the slots without a record).
std::vector<std::string> RenderSummary(const CHostState& state, const EventCounts& counts,
                                       int64_t elapsed_ms);

// The outcome of one ExecQuery.
struct QueryOutcome {
  QueryOption query;
  int32_t result = 1;  // ExecQuery's result: 0 when it handed out a block
  int32_t length = 0;  // bytes handed out
  bool decoded = false;
  std::string error;  // why the block could not be decoded
  Snapshot snapshot;
};

// The snapshot in words, with the last `record_limit` records (0: all).
std::vector<std::string> RenderQuery(const QueryOutcome& outcome, int32_t record_limit);

// The snapshot as one JSON object of kind "query", with every record.
std::string QueryToJson(const QueryOutcome& outcome, std::chrono::system_clock::time_point now);

// One line for the plain output of a notification worth a line of its own (statuses, new
// dates and versions, last-record marks, dynamic frames, connect timeouts); empty for the
// others, which the periodic view covers.
std::string EventLine(const HostEvent& event);

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_HOST_VIEW_H_
