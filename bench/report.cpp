// Reads the JSON results of the benchmark runs of one or more machine configurations and
// prints one table: the module's figures beside the anchors of the same run, the ratios and
// the goals. Also writes every figure as one JSON document, the data of the plots, and the
// report page (a Markdown template with the table filled in).
//
//   msgproxy_bench_report [--out summary.json] [--plot-data DIR]
//                         [--markdown OUT.md --template IN.md [--var NAME=VALUE ...]]
//                         LABEL=DIR [LABEL=DIR ...]
//
// Each DIR holds the Google Benchmark JSON files of one configuration (for example all cores,
// and the same runs restricted to two cores with taskset). --plot-data writes throughput.dat,
// latency.dat and plot_config.gp for bench/plots.gp. In the template, @TABLE@ becomes the
// table and @NAME@ the value of each --var.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using nlohmann::json;

// The suffix of the figures of an anchor measured in the log=error run's process.
constexpr const char* kErrorRun = "@log_error";

// The results of one LABEL=DIR argument. A figure that no file reported is simply absent from the
// maps, which `Get` turns into NaN and the table into "n/a", so missing and zero stay distinct.
struct Config {
  std::string label;
  // benchmark name -> aggregate ("median", "min", "max", ...) -> counter -> value
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> figures;
  // Taken from the first file, in path order, that has both a benchmarks list and a context; it
  // stays null when there is none. It only goes into the JSON summary.
  json context;
};

// Merges every .json file of one directory into a single `Config`. Files that cannot be used are
// passed over without a message, so a partly filled directory still gives a table, with "n/a"
// where figures are lacking.
Config Load(const std::string& label, const std::filesystem::path& dir) {
  Config config;
  config.label = label;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration has no defined order. Sorting fixes which file supplies the context and
  // which value stays when two files report the same benchmark, aggregate and counter: the later
  // path overwrites the earlier one.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    // The file is read as plain text first because the repair below must happen before parsing.
    // For example `"cv": -nan` becomes `"cv": null`, which is valid JSON and is later left out by
    // the number test.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Google Benchmark writes NaN and infinity bare (a coefficient of variation of zeros).
    text = std::regex_replace(text, std::regex(R"(:\s*-?(nan|inf|infinity)\b)", std::regex::icase),
                              ": null");
    // With exceptions switched off, bad input comes back as a discarded value. An unreadable or
    // empty file ends up here as well, since its text is empty.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) continue;
    // `doc` is not const, so asking for an absent context inserts a null instead of failing. The
    // member then stays null and the next file gets its turn.
    if (config.context.is_null()) config.context = doc["context"];
    for (const json& run : doc["benchmarks"]) {
      // A failed run adds nothing, so its figures read as missing and not as zeros.
      if (run.contains("error_occurred") && run["error_occurred"].get<bool>()) continue;
      // `run_name` is preferred because the `name` of an aggregate entry carries the aggregate's
      // suffix, which would split one benchmark over several keys.
      std::string name = run.value("run_name", run.value("name", ""));
      // When the marker is not found, `find` gives npos and `substr` keeps the whole name.
      name = name.substr(0, name.find("/iterations:"));  // "push/zmq_push_pull/iterations:1/..."
      // The anchors measured again beside the log=error run are kept apart: that run's ratios
      // take them, so that module and anchor come from the same process.
      if (file.stem() == "push_error" && name.rfind("push/module/", 0) != 0) name += kErrorRun;
      std::vector<std::string> aggregates;
      // An aggregate entry fills just its own slot, so median, min and max of one benchmark arrive
      // as separate entries and meet in the map under the same name.
      if (run.contains("aggregate_name")) {
        aggregates.push_back(run["aggregate_name"].get<std::string>());
      } else {
        // The one value stands for all three aggregates, so that lookups of "min" or "max" still
        // succeed. A range then collapses, as in "1.20 M/s (1.20 M/s – 1.20 M/s)".
        aggregates = {"median", "min", "max"};  // a single run
      }
      for (const std::string& aggregate : aggregates) {
        // The slot is created on first use and added to afterwards, so counters from several
        // entries or files join up and only equal keys are overwritten.
        auto& counters = config.figures[name][aggregate];
        for (const auto& [key, value] : run.items()) {
          // Every numeric field is kept, the library's own ones as well as the benchmark's
          // counters. Strings, booleans and the nulls put in for NaN are dropped, which makes
          // those counters read as missing.
          if (value.is_number()) counters[key] = value.get<double>();
        }
      }
    }
  }
  return config;
}

// NaN when missing.
double Get(const Config& c, const std::string& bench, const std::string& counter,
           const std::string& aggregate = "median") {
  // Each level is looked up with `find` because the configuration is const and a lookup must not
  // create entries. The NaN result passes through later divisions and scalings, so callers can
  // calculate first and leave the test to `Fmt`, `Rate` or `Verdict`.
  auto b = c.figures.find(bench);
  if (b == c.figures.end()) return NAN;
  auto a = b->second.find(aggregate);
  if (a == b->second.end()) return NAN;
  auto v = a->second.find(counter);
  return v == a->second.end() ? NAN : v->second;
}

// `format` must contain exactly one conversion, for a double, since that is the only argument
// passed. Literal text and UTF-8 units around it are fine as long as the result fits the buffer.
std::string Fmt(const char* format, double value) {
  if (std::isnan(value)) return "n/a";
  // Anything longer than 63 bytes is cut off by `snprintf`, not written past the end; the formats
  // in use stay far below that for ordinary figures.
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Picks the unit from the unrounded value: 1,234,567 gives "1.23 M/s", 45,600 gives "45.6 k/s" and
// 999 gives "999 /s". A value just under a limit keeps the smaller unit, so 999,960 shows as
// "1000.0 k/s".
std::string Rate(double value) {
  if (std::isnan(value)) return "n/a";
  if (value >= 1e6) return Fmt("%.2f M/s", value / 1e6);
  if (value >= 1e3) return Fmt("%.1f k/s", value / 1e3);
  return Fmt("%.0f /s", value);
}

// The three figures are formatted independently, so they may carry different units, and a missing
// min or max shows "n/a" without hiding the median.
std::string RateRange(const Config& c, const std::string& bench) {
  return Rate(Get(c, bench, "frames_per_s")) + " (" + Rate(Get(c, bench, "frames_per_s", "min")) +
         " – " + Rate(Get(c, bench, "frames_per_s", "max")) + ")";
}

// p50 / p99 / p99.9 (medians of the runs) / max (of all runs) of the counters after `prefix`.
std::string Latencies(const Config& c, const std::string& bench, const std::string& prefix = "") {
  // The prefix is put straight before the counter name: "read_" leads to `read_p50_us`, and the
  // empty default to `p50_us`. The last part asks for the "max" aggregate, because a median of the
  // maxima would hide the worst run.
  return Fmt("%.1f", Get(c, bench, prefix + "p50_us")) + " / " +
         Fmt("%.1f", Get(c, bench, prefix + "p99_us")) + " / " +
         Fmt("%.1f", Get(c, bench, prefix + "p999_us")) + " / " +
         Fmt("%.0f", Get(c, bench, prefix + "max_us", "max"));
}

// NaN has to be caught before `ok` is called: comparisons such as >= or < are false for NaN, so a
// missing figure would otherwise be reported as a failed goal.
std::string Verdict(double value, const std::function<bool(double)>& ok) {
  if (std::isnan(value)) return "n/a";
  return ok(value) ? "yes" : "no";
}

// These names must equal the keys that `Load` builds, that is the run name cut before
// "/iterations:". A name that matches nothing raises no error; its cells just become "n/a".
constexpr const char* kDefault = "push/module/log_default";
constexpr const char* kError = "push/module/log_error";
constexpr const char* kLimit = "push/limit_recv_scan";
constexpr const char* kZmq = "push/zmq_push_pull";
constexpr const char* kHttpDefault = "push/module/http_socket_log_default";
constexpr const char* kHttpError = "push/module/http_socket_log_error";
constexpr const char* kLat = "latency/module_10k_fps";
constexpr const char* kHttpLat = "latency/http_socket_10k_fps";
constexpr const char* kLatReaders = "latency/module_10k_fps_4_readers";
constexpr const char* kLatSleepingReaders = "latency/module_10k_fps_4_sleeping_readers";
constexpr const char* kLatBusyReaders = "latency/module_10k_fps_4_busy_readers";
constexpr const char* kTcp = "latency/tcp_ping_pong_one_way";
constexpr const char* kTcpSpin = "latency/tcp_ping_pong_one_way_spin";
constexpr const char* kTcpBusy = "latency/tcp_ping_pong_one_way_4_busy";
constexpr const char* kZmqRr = "latency/zmq_req_rep_one_way";
constexpr const char* kTcpStream = "latency/tcp_stream_10k_fps";
constexpr const char* kTcpStreamSpin = "latency/tcp_stream_10k_fps_spin";
constexpr const char* kStalls = "latency/machine_stalls";
constexpr const char* kBusyLat = "busy/latency/module_10k_fps";
constexpr const char* kBusyLatFree = "busy/latency/module_10k_fps_unpinned";
constexpr const char* kBusyStream = "busy/latency/tcp_stream_10k_fps";
constexpr const char* kBusyStreamFree = "busy/latency/tcp_stream_10k_fps_unpinned";
constexpr const char* kBusyStreamSpin = "busy/latency/tcp_stream_10k_fps_spin";
constexpr const char* kBusyPush = "busy/push/module";
constexpr const char* kBusyPushFree = "busy/push/module_unpinned";
constexpr const char* kBusyLimit = "busy/push/limit_recv_scan";
constexpr const char* kConn1 = "conn/workers_1";
constexpr const char* kConn8 = "conn/workers_8";
constexpr const char* kConn64 = "conn/workers_64";

// The same figure of the 1-, 8- and 64-worker runs.
std::string PerWorkers(const Config& c, const char* counter, const char* format, double scale = 1) {
  // `scale` is applied before formatting, for example 1.0 / 1024 to show bytes as KiB: 2,097,152
  // becomes "2048". A missing run stays NaN through the multiplication and shows as "n/a" in its
  // own place, so the order 1 / 8 / 64 holds.
  std::string text;
  for (const char* bench : {kConn1, kConn8, kConn64}) {
    if (!text.empty()) text += " / ";
    text += Fmt(format, Get(c, bench, counter) * scale);
  }
  return text;
}
constexpr const char* kPullPoll = "pullchan/poll_10000_records";
constexpr const char* kPullDelay = "pullchan/delay_1s_poll";
constexpr const char* kScale = "scale/items_10000";
constexpr const char* kQuery = "scale/exec_query_100k";
constexpr const char* kProcFull = "pull/procfull_100k";

// One line of the table. The two functions are called once per configuration, so a row holds no
// results itself and the same list serves every column.
struct Row {
  std::string figure;
  std::function<std::string(const Config&)> value;
  // Text for the Goal column only. The limit that is really tested sits in `met`, so the two have
  // to be changed together.
  std::string goal;
  std::function<std::string(const Config&)> met;  // null: no goal
};

// The anchor `b` as measured beside `a`: in the log=error run's process for that run (when the
// results have it), else in the default run's.
std::string AnchorBeside(const Config& c, const char* a, const char* b) {
  // The suffix is the one `Load` appends to benchmarks outside "push/module/" when they come from
  // the file push_error.json.
  const std::string beside = std::string(b) + kErrorRun;
  // Compared as strings, because comparing the two `const char*` would compare addresses. Only the
  // log=error push run has anchors of its own; for any other `a` the plain name is returned.
  if (std::string(a) == kError && c.figures.count(beside) != 0) return beside;
  return b;
}

// The anchor goes through `AnchorBeside`, so callers pass plain names and get the right process by
// themselves. If either figure is missing the quotient is NaN, which prints as "n/a".
double Ratio(const Config& c, const char* a, const char* b, const char* counter = "frames_per_s") {
  return Get(c, a, counter) / Get(c, AnchorBeside(c, a, b), counter);
}

// Records lost, duplicated, out of order or not stored in `benches` (the worst run of each).
double Integrity(const Config& c, const std::vector<const char*>& benches) {
  // A single total over all listed benchmarks and kinds of error, so zero is the only good value
  // and the counters never cancel out.
  double sum = 0;
  for (const char* bench : benches) {
    for (const char* counter :
         {"lost_records", "out_of_order", "not_stored", "read_mismatches", "reads_missing"}) {
      // The "max" aggregate is used because one bad run must show: losses of 0, 0 and 7 have a
      // median of 0 but a maximum of 7.
      double v = Get(c, bench, counter, "max");
      // Not every benchmark reports all five counters. Without this test one absent counter would
      // turn the whole sum into NaN.
      if (!std::isnan(v)) sum += v;
    }
  }
  return sum;
}

// Builds the list in the order in which the table prints it. Nothing is calculated here: the rows
// hold functions that `main` calls later, so what they capture must outlive this call.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  // Adds a row for a ratio of two frame rates where higher is better. The outer lambda works on
  // the local `rows` by reference, while the stored ones copy the names and the limit, since they
  // run after this function has returned.
  auto ratio_row = [&](const std::string& figure, const char* a, const char* b, double goal,
                       const std::string& goal_text) {
    rows.push_back({figure, [=](const Config& c) { return Fmt("%.2f", Ratio(c, a, b)); }, goal_text,
                    [=](const Config& c) {
                      // The ratio is worked out again from the configuration and not read back
                      // from the printed text, so rounding cannot change the verdict: 0.996 prints
                      // as "1.00" and still misses a goal of 1.
                      return Verdict(Ratio(c, a, b), [=](double v) { return v >= goal; });
                    }});
  };
  rows.push_back({"Push, module, default log: frames/s, median (min – max)",
                  [](const Config& c) { return RateRange(c, kDefault); }, "", nullptr});
  // The maximum over the runs, where most other rows show medians, so that a loss in a single run
  // is visible.
  rows.push_back(
      {"  information lines lost by the log, per run (max)",
       [](const Config& c) { return Fmt("%.0f", Get(c, kDefault, "lost_log_lines", "max")); },
       "counted", nullptr});
  rows.push_back({"Push, module, MSGPROXY_LOG_LEVEL=error: frames/s",
                  [](const Config& c) { return RateRange(c, kError); }, "", nullptr});
  rows.push_back({"  busy share of the frame thread / I/O thread (log=error, median)",
                  [](const Config& c) {
                    return Fmt("%.2f", Get(c, kError, "frame_thread_busy")) + " / " +
                           Fmt("%.2f", Get(c, kError, "io_thread_busy"));
                  },
                  "", nullptr});
  rows.push_back({"Limit: loopback recv + scan + checksum: frames/s",
                  [](const Config& c) { return RateRange(c, kLimit); }, "anchor", nullptr});
  rows.push_back({"ZeroMQ PUSH/PULL, 80-byte messages: msgs/s",
                  [](const Config& c) { return RateRange(c, kZmq); }, "anchor", nullptr});
  rows.push_back({"  limit / ZeroMQ again, in the log=error run's process (its ratios' base)",
                  [](const Config& c) {
                    // The same lookup as in `Ratio`, so this row shows the very denominators of
                    // the log=error ratios. Where the results have no separate anchors, it repeats
                    // the default run's figures.
                    return Rate(Get(c, AnchorBeside(c, kError, kLimit), "frames_per_s")) + " / " +
                           Rate(Get(c, AnchorBeside(c, kError, kZmq), "frames_per_s"));
                  },
                  "anchor", nullptr});
  // For example 900 k/s for the module against 600 k/s for ZeroMQ gives 1.50, which meets ">= 1"
  // but would miss the ">= 3" of the next row.
  ratio_row("module (default log) / ZeroMQ", kDefault, kZmq, 1.0, ">= 1");
  ratio_row("module (log=error) / ZeroMQ", kError, kZmq, 3.0, ">= 3");
  // Only 0.4 is tested; the stretch value appears in the text alone.
  ratio_row("module (log=error) / limit", kError, kLimit, 0.4, ">= 0.4 (0.6 stretch)");
  // This ratio is for information. The 0.0 is a filler for the helper's parameter, and the next
  // line takes the verdict away again.
  ratio_row("module (default log) / limit", kDefault, kLimit, 0.0, "");
  // Must directly follow its `ratio_row`, as it changes whichever row was added last. Left in
  // place, the test against 0.0 would print "yes" for a goal that does not exist.
  rows.back().met = nullptr;
  // HTTP over the module's own socket: the same frames and sink, in the same processes.
  rows.push_back({"HTTP socket (mode 1), MSGPROXY_LOG_LEVEL=error: frames/s",
                  [](const Config& c) { return RateRange(c, kHttpError); }, "", nullptr});
  ratio_row("  HTTP socket / push socket, log=error (same process)", kHttpError, kError, 0.9,
            ">= 0.9");
  rows.push_back({"HTTP socket (mode 1), default log: frames/s",
                  [](const Config& c) { return RateRange(c, kHttpDefault); }, "", nullptr});
  ratio_row("  HTTP socket / push socket, default log (same process)", kHttpDefault, kDefault, 0.0,
            "");
  // Removes the filler verdict in the same way as for the module / limit ratio above.
  rows.back().met = nullptr;
  // The runs that pass records through the module over either socket. A new benchmark of that kind
  // has to be added here, or its losses will not count in the row below.
  const std::vector<const char*> live = {kDefault,    kError,       kLat,
                                         kLatReaders, kLatSleepingReaders, kLatBusyReaders,
                                         kHttpError,  kHttpDefault, kHttpLat};
  rows.push_back({"Records lost, duplicated, out of order or not stored (all runs)",
                  [=](const Config& c) { return Fmt("%.0f", Integrity(c, live)); }, "0",
                  [=](const Config& c) {
                    return Verdict(Integrity(c, live), [](double v) { return v == 0; });
                  }});
  // The HTTP pull channel of the same run.
  rows.push_back({"Pull channel (HTTP pull, 1 s polls): record delay, ms: p50 / p99 / max",
                  [](const Config& c) {
                    // p50 and p99 are medians over the runs, while the last figure takes the
                    // largest value of all runs.
                    return Fmt("%.0f", Get(c, kPullDelay, "p50_ms")) + " / " +
                           Fmt("%.0f", Get(c, kPullDelay, "p99_ms")) + " / " +
                           Fmt("%.0f", Get(c, kPullDelay, "max_ms", "max"));
                  },
                  "up to one poll period by design", nullptr});
  rows.push_back({"  p50 / p99 as a share of the poll period",
                  [](const Config& c) {
                    return Fmt("%.2f", Get(c, kPullDelay, "p50_of_period")) + " / " +
                           Fmt("%.2f", Get(c, kPullDelay, "p99_of_period"));
                  },
                  "p99 <= 1",
                  [](const Config& c) {
                    // Only the p99 share is judged, although the row shows both. A value of 1 is
                    // still within the goal, since a record that just misses one poll waits a full
                    // period for the next.
                    return Verdict(Get(c, kPullDelay, "p99_of_period"),
                                   [](double v) { return v <= 1.0; });
                  }});
  rows.push_back({"  one poll of 10,000 records: records/s, median (min – max)",
                  [](const Config& c) {
                    return Rate(Get(c, kPullPoll, "records_per_s")) + " (" +
                           Rate(Get(c, kPullPoll, "records_per_s", "min")) + " – " +
                           Rate(Get(c, kPullPoll, "records_per_s", "max")) + ")";
                  },
                  "", nullptr});
  // Like against like: both runs at the default log level, in the same set.
  rows.push_back({"  one poll's records/s / push socket's frames/s (default log)",
                  [](const Config& c) {
                    // If either run is missing the division gives NaN and the cell shows "n/a".
                    return Fmt("%.2f", Get(c, kPullPoll, "records_per_s") /
                                           Get(c, kDefault, "frames_per_s"));
                  },
                  "", nullptr});
  rows.push_back({"  the same poll: ms from the answer to the last notice / process CPU ms",
                  [](const Config& c) {
                    return Fmt("%.1f", Get(c, kPullPoll, "poll_ms")) + " / " +
                           Fmt("%.1f", Get(c, kPullPoll, "cpu_ms_per_poll"));
                  },
                  "", nullptr});
  // Kept apart from `live`, so that a loss in the pull channel does not appear as one of the push
  // path.
  const std::vector<const char*> pulled = {kPullPoll, kPullDelay};
  rows.push_back({"  records lost, duplicated or out of order through the pull channel",
                  [=](const Config& c) { return Fmt("%.0f", Integrity(c, pulled)); }, "0",
                  [=](const Config& c) {
                    return Verdict(Integrity(c, pulled), [](double v) { return v == 0; });
                  }});
  rows.push_back({"Latency at 10k frames/s, µs: p50 / p99 / p99.9 / max",
                  [](const Config& c) { return Latencies(c, kLat); }, "", nullptr});
  // The two rows of host threads that read each notified record: they look for the next
  // note before they sleep (where they have CPUs of their own), or they sleep at once.
  for (const auto& [bench, what, goal] :
       {std::tuple{kLatReaders,
                   "  same, with 4 host threads that each read every notified record (they look "
                   "for the next before they sleep)",
                   ""},
        std::tuple{kLatSleepingReaders, "  same, the 4 threads sleep at once", "no goal"}}) {
    // `bench` is captured by copy. The tuple it comes from is gone after the loop, but the pointer
    // itself refers to a constant that lives as long as the program.
    rows.push_back({what, [=](const Config& c) { return Latencies(c, bench); }, goal, nullptr});
    // Uses the counters with the prefix "read_" of the same benchmark, so these times and the
    // latencies of the row above come from the same run.
    rows.push_back({"    their reads, notification to record read, µs",
                    [=](const Config& c) { return Latencies(c, bench, "read_"); }, "", nullptr});
    rows.push_back({"    the host's hand-over to them in `OnMsgRecord` (waking those that sleep), "
                    "µs; records sent while the one before was handed over",
                    [=](const Config& c) {
                      // The semicolon separates a count from the four times in µs before it, as
                      // the two have different units.
                      return Latencies(c, bench, "handover_") + "; " +
                             Fmt("%.0f", Get(c, bench, "sent_during_handover"));
                    },
                    "", nullptr});
    rows.push_back({"    threads that looked (of 4); times they slept",
                    [=](const Config& c) {
                      return Fmt("%.0f", Get(c, bench, "readers_looking")) + "; " +
                             Fmt("%.0f", Get(c, bench, "reader_sleeps"));
                    },
                    "", nullptr});
  }
  rows.push_back({"  stress: with 4 threads reading all items without a pause",
                  [](const Config& c) { return Latencies(c, kLatBusyReaders); }, "no goal",
                  nullptr});
  rows.push_back({"Floor: TCP stream at 10k frames/s, receiver spinning, µs",
                  [](const Config& c) { return Latencies(c, kTcpStreamSpin); }, "anchor", nullptr});
  rows.push_back({"Floor: TCP ping-pong one-way, both ends spinning, µs",
                  [](const Config& c) { return Latencies(c, kTcpSpin); }, "anchor", nullptr});
  rows.push_back({"Raw TCP stream at 10k frames/s, receiver blocked in recv, µs",
                  [](const Config& c) { return Latencies(c, kTcpStream); }, "anchor", nullptr});
  rows.push_back({"Raw TCP ping-pong one-way, blocked in recv, µs",
                  [](const Config& c) { return Latencies(c, kTcp); }, "anchor", nullptr});
  rows.push_back({"  same, beside 4 threads that never pause (no module)",
                  [](const Config& c) { return Latencies(c, kTcpBusy); }, "anchor", nullptr});
  rows.push_back({"ZeroMQ REQ/REP one-way, µs: p50 / p99 / p99.9 / max",
                  [](const Config& c) { return Latencies(c, kZmqRr); }, "anchor", nullptr});
  // The same time of a spinning thread on the receivers' and the sender's CPUs: the gaps in its
  // progress are the machine's, and a frame that meets one on any CPU of its path waits.
  rows.push_back({"Machine: stalls of a spinning thread (first and last CPU), per CPU-second: "
                  "over 20 / 50 / 100 µs; share of time in stalls over 10 µs; longest",
                  [](const Config& c) {
                    // The rates and the share are medians of the runs; the longest stall is the
                    // maximum over them, because a single long gap is what matters there.
                    return Fmt("%.0f", Get(c, kStalls, "stalls_20us_per_s")) + " / " +
                           Fmt("%.0f", Get(c, kStalls, "stalls_50us_per_s")) + " / " +
                           Fmt("%.0f", Get(c, kStalls, "stalls_100us_per_s")) + "; " +
                           Fmt("%.2f %%", Get(c, kStalls, "stalled_percent")) + "; " +
                           Fmt("%.0f µs", Get(c, kStalls, "longest_stall_us", "max"));
                  },
                  "", nullptr});
  rows.push_back({"HTTP socket (mode 1) latency at 10k frames/s, µs",
                  [](const Config& c) { return Latencies(c, kHttpLat); }, "", nullptr});
  // For latencies lower is better, so the test is an upper limit: 66 µs over the HTTP socket
  // against 60 µs over the push socket gives 1.10, which meets "<= 1.2".
  rows.push_back(
      {"  HTTP socket p50 / push socket p50 (same run)",
       [](const Config& c) { return Fmt("%.2f", Ratio(c, kHttpLat, kLat, "p50_us")); }, "<= 1.2",
       [](const Config& c) {
         return Verdict(Ratio(c, kHttpLat, kLat, "p50_us"), [](double v) { return v <= 1.2; });
       }});
  // Shown without a goal, next to the judged p50 ratio.
  rows.push_back({"  HTTP socket p99 / push socket p99 (same run)",
                  [](const Config& c) { return Fmt("%.2f", Ratio(c, kHttpLat, kLat, "p99_us")); },
                  "", nullptr});
  // The same four goals are applied to the plain run and to the one with reading threads, each
  // against the same anchors.
  for (const char* bench : {kLat, kLatReaders}) {
    // One operand is made a `std::string` so that the texts are compared and not the addresses.
    // The suffix keeps the two sets of rows apart, both for the reader and as keys in the JSON
    // summary.
    const std::string suffix = bench == std::string(kLat) ? "" : " (4 reading threads)";
    // For example a p50 of 18 µs against 15 µs for the spinning stream gives 1.20, within the
    // limit of 1.5. The anchor spins, so the ratio is taken against a receiver that does not have
    // to be woken.
    rows.push_back(
        {"p50 / spinning stream p50" + suffix,
         [=](const Config& c) { return Fmt("%.2f", Ratio(c, bench, kTcpStreamSpin, "p50_us")); },
         "<= 1.5",
         [=](const Config& c) {
           return Verdict(Ratio(c, bench, kTcpStreamSpin, "p50_us"),
                          [](double v) { return v <= 1.5; });
         }});
    rows.push_back(
        {"p99 / spinning stream p99" + suffix,
         [=](const Config& c) { return Fmt("%.2f", Ratio(c, bench, kTcpStreamSpin, "p99_us")); },
         "<= 2",
         [=](const Config& c) {
           return Verdict(Ratio(c, bench, kTcpStreamSpin, "p99_us"),
                          [](double v) { return v <= 2; });
         }});
    // An absolute limit and not a ratio. The counter is in µs, so 1 ms is written as 1000 in the
    // test.
    rows.push_back({"p99.9 under 1 ms" + suffix,
                    [=](const Config& c) { return Fmt("%.1f µs", Get(c, bench, "p999_us")); },
                    "< 1000 µs",
                    [=](const Config& c) {
                      return Verdict(Get(c, bench, "p999_us"), [](double v) { return v < 1000; });
                    }});
    // The comparison is strict: a ratio of exactly 1, as fast as ZeroMQ, does not meet the goal.
    rows.push_back(
        {"p50 / ZeroMQ REQ/REP p50" + suffix,
         [=](const Config& c) { return Fmt("%.2f", Ratio(c, bench, kZmqRr, "p50_us")); }, "< 1",
         [=](const Config& c) {
           return Verdict(Ratio(c, bench, kZmqRr, "p50_us"), [](double v) { return v < 1; });
         }});
  }
  // Returns a function for a row's `value` that prints the p50 and the p99 ratio side by side.
  // Both names are copied into it, since the parameters are gone by the time `main` calls it.
  auto ratios = [](const char* a, const char* b) {
    return [=](const Config& c) {
      return Fmt("%.2f", Ratio(c, a, b, "p50_us")) + " / " + Fmt("%.2f", Ratio(c, a, b, "p99_us"));
    };
  };
  rows.push_back({"p50 / p99 against the blocking stream", ratios(kLat, kTcpStream), "", nullptr});
  rows.push_back({"p50 / p99 against the blocking ping-pong", ratios(kLat, kTcp), "", nullptr});
  // Both sides run beside four busy threads, so the ratio shows the module's share and not that of
  // the load.
  rows.push_back({"p50 / p99 (stress) against raw beside 4 busy threads",
                  ratios(kLatBusyReaders, kTcpBusy), "", nullptr});

  // A busy neighbour: another process with one busy thread per CPU.
  rows.push_back(
      {"Busy neighbour: threads of the neighbour process",
       [](const Config& c) { return Fmt("%.0f", Get(c, kBusyLat, "neighbour_threads")); },
       "one per CPU", nullptr});
  rows.push_back({"  module latency at 10k frames/s, log=error, pinned, µs",
                  [](const Config& c) { return Latencies(c, kBusyLat); }, "", nullptr});
  rows.push_back({"  module latency, threads left to the scheduler, µs",
                  [](const Config& c) { return Latencies(c, kBusyLatFree); }, "", nullptr});
  rows.push_back({"  raw TCP stream, blocked in recv, sender and receiver pinned, µs",
                  [](const Config& c) { return Latencies(c, kBusyStream); }, "anchor", nullptr});
  rows.push_back({"  raw TCP stream, blocked in recv, nothing pinned, µs",
                  [](const Config& c) { return Latencies(c, kBusyStreamFree); }, "anchor",
                  nullptr});
  rows.push_back({"  raw TCP stream, receiver spinning, pinned, µs",
                  [](const Config& c) { return Latencies(c, kBusyStreamSpin); }, "anchor",
                  nullptr});
  // Each module run is paired with the raw stream under the same placement of threads. Crossing
  // the pairs would mix the effect of pinning into the ratio.
  for (const auto& [bench, anchor, what] :
       {std::tuple{kBusyLat, kBusyStream, "pinned"},
        std::tuple{kBusyLatFree, kBusyStreamFree, "unpinned"}}) {
    // The explicit `std::string` is needed because `what` is a `const char*`, and two C strings
    // cannot be joined with +.
    rows.push_back(
        {std::string("  module p99 / raw stream p99 under the same load (") + what + ")",
         [=](const Config& c) { return Fmt("%.2f", Ratio(c, bench, anchor, "p99_us")); }, "<= 2",
         [=](const Config& c) {
           return Verdict(Ratio(c, bench, anchor, "p99_us"), [](double v) { return v <= 2; });
         }});
  }
  rows.push_back({"  push frames/s, log=error: module pinned / unpinned / limit",
                  [](const Config& c) {
                    return Rate(Get(c, kBusyPush, "frames_per_s")) + " / " +
                           Rate(Get(c, kBusyPushFree, "frames_per_s")) + " / " +
                           Rate(Get(c, kBusyLimit, "frames_per_s"));
                  },
                  "", nullptr});
  // Lists only the module's runs under load; the raw streams and the receive limit are anchors and
  // are not part of this count.
  const std::vector<const char*> busy = {kBusyLat, kBusyLatFree, kBusyPush, kBusyPushFree};
  rows.push_back({"  records lost, duplicated, out of order or not stored under load (all runs)",
                  [=](const Config& c) { return Fmt("%.0f", Integrity(c, busy)); }, "0",
                  [=](const Config& c) {
                    return Verdict(Integrity(c, busy), [](double v) { return v == 0; });
                  }});

  // Many connections.
  rows.push_back({"Workers 1 / 8 / 64, 100 items each: aggregate push frames/s (log=error)",
                  [](const Config& c) {
                    return Rate(Get(c, kConn1, "frames_per_s")) + " / " +
                           Rate(Get(c, kConn8, "frames_per_s")) + " / " +
                           Rate(Get(c, kConn64, "frames_per_s"));
                  },
                  "", nullptr});
  // Perfect scaling would give 8: for example 3.2 M/s with eight workers against 0.5 M/s with one
  // gives 6.40. The lambda captures nothing and is copied into both functions of the row.
  auto scaling = [](const Config& c) {
    return Get(c, kConn8, "frames_per_s") / Get(c, kConn1, "frames_per_s");
  };
  rows.push_back({"  8 workers / 1 worker",
                  [=](const Config& c) { return Fmt("%.2f", scaling(c)); }, ">= 4 (with 15 CPUs)",
                  [=](const Config& c) {
                    // With fewer than 15 CPUs the goal does not apply, which is shown as "-" to
                    // tell it from a missing figure. A missing CPU count is NaN, for which this
                    // test is false, so the verdict is then given as usual.
                    if (Get(c, kConn8, "allowed_cpus") < 15) return std::string("-");
                    return Verdict(scaling(c), [](double v) { return v >= 4; });
                  }});
  rows.push_back({"  threads per worker (1 / 8 / 64)",
                  [](const Config& c) { return PerWorkers(c, "threads_per_worker", "%.1f"); }, "",
                  nullptr});
  // The goal is tested once, on the largest of the three figures, while the row shows all of them.
  // The result is in bytes.
  auto most_memory = [](const Config& c) {
    return std::max({Get(c, kConn1, "rss_per_worker"), Get(c, kConn8, "rss_per_worker"),
                     Get(c, kConn64, "rss_per_worker")});
  };
  rows.push_back(
      {"  memory per worker without its items, KiB (1 / 8 / 64)",
       [](const Config& c) { return PerWorkers(c, "rss_per_worker", "%.0f", 1.0 / 1024); },
       "<= 1024 KiB",
       [=](const Config& c) {
         // The counter is in bytes here, whereas the row divides by 1024 for display. The limit of
         // 1024 * 1024 bytes is therefore the 1024 KiB of the goal text.
         return Verdict(most_memory(c), [](double v) { return v <= 1024 * 1024; });
       }});
  rows.push_back({"  memory per worker with 100 empty items, KiB (1 / 8 / 64)",
                  [](const Config& c) {
                    return PerWorkers(c, "rss_per_worker_with_items", "%.0f", 1.0 / 1024);
                  },
                  "", nullptr});
  rows.push_back({"  idle CPU, every worker connected and quiet for 10 s, % of one core",
                  [](const Config& c) { return PerWorkers(c, "idle_cpu_percent", "%.2f"); },
                  "< 1 % (64 workers)",
                  [](const Config& c) {
                    // All three runs are shown, but only the one with 64 workers is judged, as the
                    // goal text says.
                    return Verdict(Get(c, kConn64, "idle_cpu_percent"),
                                   [](double v) { return v < 1; });
                  }});
  const std::vector<const char*> conns = {kConn1, kConn8, kConn64};
  rows.push_back({"  records lost, duplicated, out of order or not stored (all workers)",
                  [=](const Config& c) { return Fmt("%.0f", Integrity(c, conns)); }, "0",
                  [=](const Config& c) {
                    return Verdict(Integrity(c, conns), [](double v) { return v == 0; });
                  }});
  rows.push_back({"Memory per item, 1,000 records of 60 bytes (bytes)",
                  [](const Config& c) { return Fmt("%.0f", Get(c, kScale, "bytes_per_item")); },
                  "<= 92048 (1.5 x 60000 + 2 KiB)",
                  [](const Config& c) {
                    // 1,000 records of 60 bytes are 60,000 bytes of payload. One and a half times
                    // that is 90,000, and 2,048 more make the 92,048 of the goal text.
                    return Verdict(Get(c, kScale, "bytes_per_item"),
                                   [](double v) { return v <= 1.5 * 60000 + 2048; });
                  }});
  rows.push_back(
      {"Idle CPU, 10,000 items subscribed, 10 s (% of one core)",
       [](const Config& c) { return Fmt("%.2f %%", Get(c, kScale, "idle_cpu_percent")); }, "< 1 %",
       [](const Config& c) {
         return Verdict(Get(c, kScale, "idle_cpu_percent"), [](double v) { return v < 1; });
       }});
  rows.push_back({"  before it: the items' second catch-up pulls, 5 s after subscribing (process CPU, ms)",
                  [](const Config& c) { return Fmt("%.0f", Get(c, kScale, "catch_up_cpu_ms")); },
                  "", nullptr});
  // The text in the goal column is a remark here, as "anchor" is in other rows: with a null `met`
  // the last column stays empty.
  rows.push_back({"ExecQuery of 100,000 records (ms, median)",
                  [](const Config& c) { return Fmt("%.2f", Get(c, kQuery, "ms_per_query")); },
                  "one allocation, one pass", nullptr});
  rows.push_back({"ProcFull from a pull answer of 100,000 records (records/s)",
                  [](const Config& c) { return Rate(Get(c, kProcFull, "records_per_s")); }, "",
                  nullptr});
  return rows;
}

// ---- plots and the report page ----

// A label as a gnuplot string: in double quotes, with quotes and backslashes escaped.
std::string GnuplotString(const std::string& text) {
  // The label say "hi" with its quotes becomes "say \"hi\"" in the file. Other bytes, such as
  // those of UTF-8 characters, pass unchanged.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A missing value is written as NaN and not left out: gnuplot skips such a point, and the columns
// after it keep their positions. With a scale of 1e6, 1,234,567 is written as 1.23457.
std::string PlotNumber(double value, double scale) {
  if (std::isnan(value)) return "NaN";
  return Fmt("%.6g", value / scale);
}

// Pairs a benchmark key with the name shown in the plot. It owns neither string; both point to
// constants.
struct PlotSeries {
  const char* bench;
  const char* label;
};

// throughput.dat: per benchmark, median, min and max in millions of frames (or messages) per
// second for each configuration; latency.dat: per benchmark, p50, p99 and p99.9 in µs for each
// configuration; plot_config.gp: the number of configurations and their labels.
bool WritePlotData(const std::vector<Config>& configs, const std::filesystem::path& dir) {
  std::error_code error;
  // The error code is not looked at here. If the directory cannot be made, the files below fail to
  // open and the check at the end reports it; a directory that already exists is no error.
  std::filesystem::create_directories(dir, error);
  // The order of these lists is the order of the lines in the data files.
  const std::vector<PlotSeries> throughput = {
      {kDefault, "module, default log"},     {kError, "module, log=error"},
      {kLimit, "limit: recv + scan"},        {kZmq, "ZeroMQ PUSH/PULL"},
      {kBusyPush, "module, busy neighbour"}, {kBusyLimit, "limit, busy neighbour"}};
  const std::vector<PlotSeries> latency = {{kLat, "module"},
                                           {kLatReaders, "module + 4 readers"},
                                           {kLatSleepingReaders, "module + 4 sleeping readers"},
                                           {kLatBusyReaders, "module + 4 busy readers"},
                                           {kTcpStreamSpin, "TCP stream, spinning"},
                                           {kTcpStream, "TCP stream, blocking"},
                                           {kTcpSpin, "ping-pong, spinning"},
                                           {kTcp, "ping-pong, blocking"},
                                           {kTcpBusy, "ping-pong + 4 busy"},
                                           {kZmqRr, "ZeroMQ REQ/REP"},
                                           {kBusyLat, "module, busy neighbour"},
                                           {kBusyLatFree, "module unpinned, busy neighbour"},
                                           {kBusyStream, "TCP stream, busy neighbour"}};
  std::ofstream thr(dir / "throughput.dat");
  // gnuplot takes a line that starts with # as a comment, so this heading is for human readers
  // only.
  thr << "# benchmark";
  for (const Config& c : configs) thr << ", " << c.label << ": median min max";
  thr << "\n";
  for (const PlotSeries& s : throughput) {
    thr << GnuplotString(s.label);
    for (const Config& c : configs) {
      for (const char* aggregate : {"median", "min", "max"}) {
        // The label fills column 1 and each configuration takes three more. Counting
        // configurations from 0, number i has its median in column 2 + 3i, its min in 3 + 3i and
        // its max in 4 + 3i, so the second one starts at column 5.
        thr << " " << PlotNumber(Get(c, s.bench, "frames_per_s", aggregate), 1e6);
      }
    }
    thr << "\n";
  }
  std::ofstream lat(dir / "latency.dat");
  lat << "# benchmark";
  for (const Config& c : configs) lat << ", " << c.label << ": p50 p99 p99.9";
  lat << "\n";
  // The same layout as above with p50, p99 and p99.9 in place of median, min and max. Missing
  // benchmarks still get a line, so both files have a fixed number of lines.
  for (const PlotSeries& s : latency) {
    lat << GnuplotString(s.label);
    for (const Config& c : configs) {
      for (const char* counter : {"p50_us", "p99_us", "p999_us"}) {
        // The default aggregate applies, so these are medians over the runs. The scale of 1 leaves
        // them in µs.
        lat << " " << PlotNumber(Get(c, s.bench, counter), 1.0);
      }
    }
    lat << "\n";
  }
  std::ofstream gp(dir / "plot_config.gp");
  gp << "configs = " << configs.size() << "\n";
  for (size_t i = 0; i < configs.size(); ++i) {
    // The lines are gnuplot assignments, numbered from 1 in the order of the command line: two
    // configurations give label1 and label2. That order matches the column groups in the data
    // files.
    gp << "label" << (i + 1) << " = " << GnuplotString(configs[i].label) << "\n";
  }
  // A stream that failed to open keeps its failed state through the later writes, so one check at
  // the end finds it.
  return thr.good() && lat.good() && gp.good();
}

// The template with @TABLE@ and every @NAME@ of `vars` replaced.
std::string FillTemplate(std::string text, const std::string& table,
                         const std::map<std::string, std::string>& vars) {
  auto replace_all = [&text](const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a value that contains its own marker is not
    // replaced again and the loop ends.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // The table goes in before the variables, and those follow in the sorted order of their names. A
  // marker inside the table is therefore filled in too, as is one inside a value whose name sorts
  // earlier: @B@ within the value of A is replaced, but @A@ within the value of B is not.
  replace_all("@TABLE@", table);
  for (const auto& [name, value] : vars) replace_all("@" + name + "@", value);
  return text;
}

}  // namespace

// Loads the configurations while it reads the arguments, builds the table once and then writes the
// outputs asked for. It returns 2 for wrong usage and 1 when the plot data or the page fails.
int main(int argc, char** argv) {
  std::string out_path;
  std::string plot_dir;
  std::string markdown_path;
  std::string template_path;
  std::map<std::string, std::string> vars;
  std::vector<Config> configs;
  const char* usage =
      "usage: msgproxy_bench_report [--out FILE] [--plot-data DIR] [--markdown FILE "
      "--template FILE [--var NAME=VALUE]...] LABEL=DIR...\n";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Points to the string that the next argument should fill, or is null when the argument is not
    // one of the four options with a plain value.
    std::string* option = arg == "--out"         ? &out_path
                          : arg == "--plot-data" ? &plot_dir
                          : arg == "--markdown"  ? &markdown_path
                          : arg == "--template"  ? &template_path
                                                 : nullptr;
    // An option at the very end, without a value, does not enter here. It falls through to the
    // check for LABEL=DIR, where its leading "--" leads to the usage message.
    if (option != nullptr && i + 1 < argc) {
      *option = argv[++i];
      continue;
    }
    if (arg == "--var" && i + 1 < argc) {
      std::string var = argv[++i];
      // The first = separates name and value, so the value may contain more of them: CPU=a=b sets
      // CPU to "a=b".
      const size_t eq = var.find('=');
      if (eq == std::string::npos) {
        std::cerr << usage;
        return 2;
      }
      // A name given twice keeps its last value.
      vars[var.substr(0, eq)] = var.substr(eq + 1);
      continue;
    }
    const size_t eq = arg.find('=');
    // The test for "--" also refuses unknown options that contain an =, such as --foo=bar, which
    // would otherwise be taken as a label and a directory.
    if (eq == std::string::npos || arg.rfind("--", 0) == 0) {
      std::cerr << usage;
      return 2;
    }
    // The order of the arguments becomes the order of the columns, of the verdicts and of the plot
    // data.
    configs.push_back(Load(arg.substr(0, eq), arg.substr(eq + 1)));
  }
  // The comparison of the two tests is true when exactly one of the paths was given: the page and
  // its template are only useful together.
  if (configs.empty() || markdown_path.empty() != template_path.empty()) {
    std::cerr << usage;
    return 2;
  }

  const std::vector<Row> rows = Rows();
  // Header, rule and rows must have the same number of cells: one for the figure, one per
  // configuration, then goal and verdict. Two configurations make five columns.
  std::string header = "| Figure |";
  std::string rule = "|---|";
  for (const Config& c : configs) {
    header += " " + c.label + " |";
    rule += "---|";
  }
  header += " Goal | Met |";
  rule += "---|---|";
  std::string table = header + "\n" + rule + "\n";
  json summary;
  for (const Config& c : configs) {
    // All figures read are written, including those that no row uses. The label is the key, so
    // labels have to differ for each configuration to keep its own entry.
    summary["configs"][c.label]["figures"] = c.figures;
    summary["configs"][c.label]["context"] = c.context;
  }
  for (const Row& row : rows) {
    std::string line = "| ";
    line.append(row.figure).append(" |");
    std::string met;
    for (const Config& c : configs) {
      // Calculated once and used for both the table and the JSON, so the two show the same text.
      const std::string value = row.value(c);
      line.append(" ").append(value).append(" |");
      summary["table"][row.figure][c.label] = value;
      // Verdicts are joined in column order, as in "yes / no" for two configurations. The test of
      // `row.met` is needed because calling an empty `std::function` throws; rows without a goal
      // leave the cell blank.
      if (row.met) met.append(met.empty() ? "" : " / ").append(row.met(c));
    }
    line.append(" ").append(row.goal).append(" | ").append(met).append(" |");
    table += line + "\n";
  }
  // Printed before any file is written, so the table is still there when a later step fails.
  std::cout << table;
  if (!out_path.empty()) {
    std::ofstream out(out_path);
    out << summary.dump(2) << "\n";
  }
  if (!plot_dir.empty() && !WritePlotData(configs, plot_dir)) {
    std::cerr << "msgproxy_bench_report: cannot write the plot data in " << plot_dir << "\n";
    return 1;
  }
  if (!markdown_path.empty()) {
    std::ifstream in(template_path);
    if (!in) {
      std::cerr << "msgproxy_bench_report: cannot read " << template_path << "\n";
      return 1;
    }
    // The whole template is in memory before the output file is opened, and opening that file
    // empties it.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(markdown_path);
    out << FillTemplate(text, table, vars);
    if (!out.good()) {
      std::cerr << "msgproxy_bench_report: cannot write " << markdown_path << "\n";
      return 1;
    }
  }
  return 0;
}
