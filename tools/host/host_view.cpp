/*
 * Turns the host's collected state, its notifications and its query outcomes into text lines or
 * JSON, leaving the printing to the caller. The live view and the exit summary both walk the same
 * connection and item lists, while queries and single events are rendered from the value passed
 * in. Text from the module goes mostly through Printable, which keeps control bytes off the
 * terminal and bounds the column widths. The view builds its rows freely and cuts them to the
 * requested width in one last pass. Nothing is kept between calls, and times are measured against
 * a clock value the caller supplies.
 */
#include "host/host_view.h"

#include <cstdio>
#include <ctime>

#include "host/json_line.h"
#include "host/status_words.h"
#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

// printf into a std::string.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // The first pass only measures. Arguments pass through C varargs, so strings must be given as
  // c_str() and integers must match their format exactly, which is why 64-bit counters are cast to
  // unsigned long long.
  int size = std::snprintf(nullptr, 0, format, args...);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  // The extra byte is the terminating null, which lands on the string's own terminator, so size()
  // stays the length of the text.
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

std::string Seconds(int64_t ms) { return Format("%.1f s", static_cast<double>(ms) / 1000.0); }

std::string Ago(std::chrono::system_clock::time_point since,
                std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  // The system clock can be set back, which would make the age negative; it then shows as "0.0 s".
  if (ms < 0) ms = 0;
  if (ms < 60000) return Seconds(ms);
  // Whole minutes, rounded down: 90000 ms gives "1 min", while 59000 ms is still "59.0 s".
  return Format("%lld min", static_cast<long long>(ms / 60000));
}

std::string LocalClock(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return Format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* ModeName(int32_t mode) {
  switch (mode) {
    case 0:
      return "full";
    case 1:
      return "inst 1";
    case 2:
      return "inst 2";
    default:
      return "?";
  }
}

std::string StatusColumn(const ConnectionState& connection) {
  // A failed MsgConnect is shown ahead of any status received for the ID. Without a status, the
  // result of the call tells a pending connection (1) from one that was not attempted (-1).
  if (connection.connect_result == 0) return "MsgConnect failed: not on a worker";
  if (!connection.has_status) {
    return connection.connect_result == 1 ? "connecting (no status yet)" : "not connected";
  }
  return Format("%d %s", connection.code,
                DescribeStatus(connection.code, connection.detail).c_str());
}

// The view is laid out for 80 columns: every row's columns fit in 79 characters, and what
// does not (the server, the last record) goes on an indented second row that may be cut.
constexpr const char* kConnectionColumns = "  %-8s %-44s %7s %-5s";
// Every column is a %s so that the heading and the figures share one format; numbers are converted
// with std::to_string first. The widths and gaps add up to 73 characters, and a wider column must
// still fit in kViewWidth.
constexpr const char* kItemColumns = "  %-8s %-16s %-6s %-8s %-4s %7s %7s %8s";

// Two rows: the status, then the server and the connect timeouts.
void AddConnectionRows(const ConnectionState& connection, std::chrono::system_clock::time_point now,
                       std::vector<std::string>* lines) {
  std::string since = connection.has_status ? Ago(connection.since, now) : "-";
  // Three states: -1 shows "-" because the login has not been read yet, which is not the same as
  // "no".
  const char* login = connection.logged_in == 1 ? "yes" : connection.logged_in == 0 ? "no" : "-";
  // The %-8s and %-44s fields pad but do not cut, so Printable gets the same limits to keep the
  // later columns aligned.
  lines->push_back(Format(kConnectionColumns, Printable(connection.option.id, 8).c_str(),
                          Printable(StatusColumn(connection), 44).c_str(), since.c_str(), login));
  std::string detail;
  // An ID known only from notifications has no address to show, so it gets a second row only once
  // it has connect timeouts.
  if (connection.configured) {
    const ConnectionOption& o = connection.option;
    detail = Format("push %s:%d, pull %s, mode %d (%s)", o.push_host.c_str(), o.push_port,
                    o.pull_address.c_str(), o.mode, ConnectModeWords(o.mode));
  }
  if (connection.timeouts > 0) {
    detail += Format("%sconnect timeouts %llu", detail.empty() ? "" : "; ",
                     static_cast<unsigned long long>(connection.timeouts));
  }
  if (!detail.empty()) lines->push_back("           " + Printable(detail));
}

// Two rows: the figures, then the window and the last record (with clears and dynamic frames).
void AddItemRows(const ItemState& item, std::vector<std::string>* lines) {
  const std::string id = Printable(item.id, 8);
  const std::string key = Printable(item.key, 16);
  std::string refused;
  // The first reason that applies wins: a refused AddMsg, then a --sub item whose AddMsg was not
  // called, then an unreadable item. An item seen only in notifications has mode -1 and skips the
  // second test. With a reason set there are no figures worth showing, so the item takes one row.
  if (item.add_result == 0) refused = "AddMsg refused (is the ID on a worker?)";
  if (item.add_result == -1 && item.mode >= 0) refused = "not subscribed";
  if (refused.empty() && !item.readable) refused = "no item in the module";
  if (!refused.empty()) {
    lines->push_back(Format("  %-8s %-16s %-6s %s", id.c_str(), key.c_str(), ModeName(item.mode),
                            refused.c_str()));
    return;
  }
  // Full items are announced by index and the other modes by record text, so each has its own
  // counter for the NOTICES column.
  uint64_t notices = item.mode == 0 ? item.records_announced : item.inst_records;
  lines->push_back(Format(
      kItemColumns, id.c_str(), key.c_str(), ModeName(item.mode), std::to_string(item.date).c_str(),
      std::to_string(item.version).c_str(), std::to_string(item.record_count).c_str(),
      std::to_string(item.last_index).c_str(), std::to_string(notices).c_str()));
  std::string detail = "window " + WindowText(item.window_start, item.window_end);
  // The record read back from the item is preferred. The text of the last instance notification
  // stands in when no record was read.
  if (item.last_record_index > 0) {
    detail += Format("  [%d] ", item.last_record_index) + Printable(item.last_record, 40);
  } else if (!item.last_inst_record.empty()) {
    detail += "  " + Printable(item.last_inst_record, 40);
  }
  if (item.clears > 0) {
    detail += Format("  cleared x%llu (kind %d)", static_cast<unsigned long long>(item.clears),
                     item.last_clear_kind);
  }
  if (item.dynamic_frames > 0) {
    detail += Format("  dynamic x%llu ", static_cast<unsigned long long>(item.dynamic_frames)) +
              PrintableFrame(item.last_dynamic, 40);
  }
  lines->push_back("           " + detail);
}

// `text` in rows of at most `width` characters, the later ones indented by `indent`, cut at
// spaces where it has them (a narrowed terminal still shows a whole module error line).
void AddWrapped(const std::string& text, size_t width, size_t indent,
                std::vector<std::string>* lines) {
  std::string rest = text;
  std::string prefix;
  // At most eight rows are made and the rest of the text is dropped, so one long message cannot
  // fill the screen.
  for (int row = 0; row < 8 && !rest.empty(); ++row) {
    // Later rows lose the indent: width 79 and indent 12 leave 79 characters, then 67. The floor
    // of 10 keeps the loop advancing on a very narrow terminal, where RenderView's final cut
    // shortens the rows.
    const size_t room = width > prefix.size() + 10 ? width - prefix.size() : 10;
    size_t cut = rest.size();
    if (cut > room) {
      // The search may match at index `room` itself, which gives a row of exactly `room`
      // characters. Without a space, or with one only at the start, the text is cut hard, as a cut
      // of 0 would add an empty row and make no progress.
      cut = rest.rfind(' ', room);
      if (cut == std::string::npos || cut == 0) cut = room;
    }
    lines->push_back(prefix + rest.substr(0, cut));
    rest.erase(0, cut);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    prefix.assign(indent, ' ');
  }
}

std::string ItemName(const ItemState& item) {
  return Printable(item.id) + ":" + Printable(item.key);
}

}  // namespace

std::string Printable(std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and index
    // outside kHex.
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::string piece;
    if (c == '\\') {
      piece = "\\\\";
    } else if (c >= 0x20 && c <= 0x7e) {
      piece.push_back(static_cast<char>(c));
    } else {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
    // The test comes before appending, so text that fits exactly is left whole. With limit 8,
    // "ABCDEFGH" is unchanged and "ABCDEFGHI" becomes "ABCDE...".
    if (limit > 0 && out.size() + piece.size() > limit) {
      if (out.size() + 3 > limit) out.resize(limit > 3 ? limit - 3 : 0);
      return out + "...";
    }
    out += piece;
  }
  return out;
}

std::string PrintableFrame(std::string_view frame, size_t limit) {
  std::string copy(frame);
  for (char& c : copy) {
    // The separators are replaced before Printable runs, which would otherwise write them as \x05
    // and so on. Each replacement is one character and is not itself a tested value, so the order
    // of the tests does not matter.
    if (c == 0x05) c = '^';
    if (c == 0x07) c = ';';
    if (c == 0x06) c = '=';
  }
  return Printable(copy, limit);
}

std::string FitWidth(const std::string& line, size_t width) {
  if (width == 0 || line.size() <= width) return line;
  return line.substr(0, width);
}

std::string WindowText(int32_t start, int32_t end) {
  // One known end is enough to print both: 0 and 1330 give "0000-1330", and 930 is padded to
  // "0930".
  if (start <= 0 && end <= 0) return "-";
  return Format("%04d-%04d", start, end);
}

std::vector<std::string> RenderView(const CHostState& state, const ViewInfo& info) {
  std::vector<std::string> lines;
  std::string title = "msgproxy-host  " + Seconds(info.elapsed_ms);
  if (info.run_ms > 0) title += " of " + Seconds(info.run_ms);
  title += Format("  notifications %llu", static_cast<unsigned long long>(info.counts.Total()));
  if (info.counts.dropped > 0) {
    title += Format(" (%llu dropped)", static_cast<unsigned long long>(info.counts.dropped));
  }
  if (info.live) title += "  Ctrl-C stops";
  lines.push_back(title);

  lines.push_back("Connections");
  if (state.connections().empty()) {
    lines.push_back("  (none: add --connect ID=HOST:PORT)");
  } else {
    lines.push_back(Format(kConnectionColumns, "ID", "STATUS", "SINCE", "LOGIN"));
    for (const ConnectionState& connection : state.connections()) {
      AddConnectionRows(connection, info.now, &lines);
    }
  }

  lines.push_back("Items");
  if (state.items().empty()) {
    lines.push_back("  (none: add --sub ID:KEY[:MODE])");
  } else {
    lines.push_back(
        Format(kItemColumns, "ID", "KEY", "MODE", "DATE", "VER", "HELD", "LAST", "NOTICES"));
    for (const ItemState& item : state.items()) AddItemRows(item, &lines);
  }

  if (info.show_messages && !state.messages().empty()) {
    lines.push_back("Messages");
    for (const HostMessage& message : state.messages()) {
      // Wrapping happens here, ahead of the final cut, so a long message continues on further
      // rows. The indent of 12 sets those rows in to where the text starts after the clock.
      AddWrapped("  " + LocalClock(message.time) + "  " + message.text, info.width, 12, &lines);
    }
  }
  for (std::string& line : lines) {
    // Cutting comes before trimming, since a cut can leave new spaces at the end of a row.
    line = FitWidth(line, info.width);
    while (!line.empty() && line.back() == ' ') line.pop_back();  // padded columns and records
  }
  return lines;
}

std::vector<std::string> RenderSummary(const CHostState& state, const EventCounts& counts,
                                       int64_t elapsed_ms) {
  std::vector<std::string> lines;
  lines.push_back(Format("Summary after %s: %llu notifications", Seconds(elapsed_ms).c_str(),
                         static_cast<unsigned long long>(counts.Total())));
  std::string kinds = " ";
  // The index is cast to EventKind, so the enum's values must run from 0 without gaps and match
  // the order of per_kind.
  for (size_t i = 0; i < kEventKindCount; ++i) {
    kinds += Format(" %s %llu", EventKindName(static_cast<EventKind>(i)),
                    static_cast<unsigned long long>(counts.per_kind[i]));
  }
  lines.push_back(kinds);
  if (counts.dropped > 0) {
    lines.push_back(Format("  %llu notifications were not shown: the queue was full",
                           static_cast<unsigned long long>(counts.dropped)));
  }
  for (const ItemState& item : state.items()) {
    std::string line = "  " + ItemName(item) + " (" + ModeName(item.mode) + "): ";
    // The order matters: a refused item is reported as such before its readability is looked at.
    // An item seen only in notifications has mode -1 and, if readable, is reported in the last
    // branch with the instance counters.
    if (item.add_result == 0) {
      line += "AddMsg refused";
    } else if (!item.readable) {
      line += "no item in the module";
    } else if (item.mode == 0) {
      line += Format("%d records held, %llu announced", item.record_count,
                     static_cast<unsigned long long>(item.records_announced));
      // -1 means the slots were not read, so nothing is said; a real 0 is printed as "0 missing".
      if (item.missing >= 0) line += Format(", %d missing", item.missing);
    } else {
      line += Format("%d records held, %llu received", item.record_count,
                     static_cast<unsigned long long>(item.inst_records));
      if (item.last_marks > 0) {
        line +=
            Format(" (%llu with the last mark)", static_cast<unsigned long long>(item.last_marks));
      }
      if (item.dynamic_frames > 0) {
        line +=
            Format(", %llu dynamic frames", static_cast<unsigned long long>(item.dynamic_frames));
      }
    }
    if (item.new_dates + item.versions + item.clears > 0) {
      line += Format("; new dates %llu, versions %llu, clears %llu",
                     static_cast<unsigned long long>(item.new_dates),
                     static_cast<unsigned long long>(item.versions),
                     static_cast<unsigned long long>(item.clears));
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> RenderQuery(const QueryOutcome& outcome, int32_t record_limit) {
  const QueryOption& q = outcome.query;
  std::vector<std::string> lines;
  lines.push_back(
      Format("Query %s:%s (host date %d, version %d, known %d):", Printable(q.id).c_str(),
             Printable(q.key).c_str(), q.date, q.version, q.known_count));
  // The two early returns protect the rest: the snapshot is used only after ExecQuery returned 0
  // and its block was decoded.
  if (outcome.result != 0) {
    lines.push_back(
        Format("  ExecQuery returned %d: no snapshot (the ID has no worker, the item "
               "is unknown or not a full item, or its records could not be pulled)",
               outcome.result));
    return lines;
  }
  if (!outcome.decoded) {
    lines.push_back(Format("  ExecQuery handed out %d bytes that cannot be read: %s",
                           outcome.length, outcome.error.c_str()));
    return lines;
  }
  const Snapshot& s = outcome.snapshot;
  const char* mark_words = s.mark == '0'   ? "continues the host's series"
                           : s.mark == '1' ? "restarts the series"
                                           : "unknown mark";
  lines.push_back(Format("  id %s  date %d  version %d  window %s  mark '%s' (%s)",
                         Printable(s.id).c_str(), s.date, s.version,
                         WindowText(s.window_start, s.window_end).c_str(),
                         Printable(std::string_view(&s.mark, 1)).c_str(), mark_words));
  lines.push_back(Format("  record width %d  slots held %d  records in the block %d (%d bytes)",
                         s.record_width, s.record_slots, s.record_count, outcome.length));
  if (s.extra_bytes > 0) {
    lines.push_back(Format("  note: %zu bytes follow the last record", s.extra_bytes));
  }
  size_t total = s.records.size();
  // A limit of 0 or less shows everything. With 50 records and a limit of 20, `shown` is 20, the
  // loop starts at 30 and the note reports 30 earlier records.
  size_t shown = record_limit > 0 && total > static_cast<size_t>(record_limit)
                     ? static_cast<size_t>(record_limit)
                     : total;
  if (shown < total) {
    lines.push_back(
        Format("  ... %zu earlier records not shown (--query-records 0 shows all)", total - shown));
  }
  // This is the index of the block's first record, not of the first one shown. Adding `i` keeps
  // the numbers right when earlier records are left out: with 101 here and `i` at 30, the row says
  // 131.
  int32_t first = s.FirstIndex(q.known_count);
  for (size_t i = total - shown; i < total; ++i) {
    lines.push_back(Format("  [%6d] ", first + static_cast<int32_t>(i)) + Printable(s.records[i]));
  }
  return lines;
}

std::string QueryToJson(const QueryOutcome& outcome, std::chrono::system_clock::time_point now) {
  const QueryOption& q = outcome.query;
  CJsonLine line;
  line.Str("ts", UtcTimeText(now)).Str("kind", "query").Str("id", q.id).Str("key", q.key);
  line.Int("host_date", q.date).Int("host_version", q.version).Int("known_count", q.known_count);
  line.Int("result", outcome.result).Int("length", outcome.length);
  // A failed query ends the object here, and an undecoded one adds only "error". A reader must
  // check "result" and "error" before expecting the snapshot fields.
  if (outcome.result != 0) return line.Finish();
  if (!outcome.decoded) return line.Str("error", outcome.error).Finish();
  const Snapshot& s = outcome.snapshot;
  // The array is assembled by hand, with a comma before each record but the first, so no records
  // give "[]". It is already JSON and is therefore added with Raw, not as a string.
  std::string records = "[";
  for (size_t i = 0; i < s.records.size(); ++i) {
    if (i) records.push_back(',');
    AppendJsonString(&records, s.records[i]);
  }
  records += "]";
  return line.Str("snapshot_id", s.id)
      .Int("date", s.date)
      .Int("version", s.version)
      .Int("window_start", s.window_start)
      .Int("window_end", s.window_end)
      .Str("mark", std::string_view(&s.mark, 1))
      .Int("record_width", s.record_width)
      .Int("record_slots", s.record_slots)
      .Int("record_count", s.record_count)
      .Int("first_index", s.FirstIndex(q.known_count))
      .Raw("records", records)
      .Finish();
}

std::string EventLine(const HostEvent& event) {
  std::string when = LocalClock(event.time);
  std::string item = Printable(event.id) + ":" + Printable(event.key);
  switch (event.kind) {
    case EventKind::kStatus:
      // The same test as in CHostState::Apply, so a keyed clear is reported against the item whose
      // counters it changed, and other statuses against the ID text as received, which may join
      // several IDs.
      if (event.code == kMsgStatusCleared && !event.key.empty()) {
        return when + "  " + item + " " + DescribeStatus(event.code, event.detail);
      }
      return when + "  " + Printable(event.id) +
             Format(": status %d %s", event.code, DescribeStatus(event.code, event.detail).c_str());
    case EventKind::kNewDate:
      return when + "  " + item + Format(" new date %d", event.date);
    case EventKind::kVersion:
      return when + "  " + item + Format(" new version %d", event.version);
    case EventKind::kInstLast:
      return when + "  " + item + " last record " + Printable(event.text, 80);
    case EventKind::kDynamic:
      return when + "  " + item + " dynamic frame " + PrintableFrame(event.text, 80);
    case EventKind::kConnectTimeout:
      return when + "  " + Printable(event.id) +
             Format(": no connection within the connect timeout (push %s:%d)",
                    Printable(event.address.push_host).c_str(), event.push_port);
    // Record announcements and ordinary instance records end here. The empty string tells the
    // caller to print nothing.
    default:
      return std::string();
  }
}

}  // namespace msgproxy::host
