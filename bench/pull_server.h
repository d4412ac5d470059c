// The pull-data server of the benchmarks, in a helper process of its own (this binary with
// --pull-server), so that its memory and CPU stay out of the module's figures. It answers a
// time window of 00:01 - 23:59 for any ID, a block of records for any Key (the big Key of the
// ExecQuery and ProcFull figures gets kBigRecords), and "RC01" for anything else; every block
// says to pull again only after kNextPullSeconds, so that loaded items stay quiet.
#ifndef MSGPROXY_BENCH_PULL_SERVER_H_
#define MSGPROXY_BENCH_PULL_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_child.h"

namespace msgproxy::bench {

inline constexpr const char* kBigKey = "BIG";
inline constexpr size_t kBigRecords = 100000;
inline constexpr int32_t kNextPullSeconds = 9999;  // no periodic pull during the runs

// The body of a kind 1 pull answer of connection ID `id` with `count` records of `length`
// bytes from index 1; each record starts with its index in 8 digits.
std::string RecordsBody(const std::string& id, const std::string& key, int32_t date, size_t count,
                        size_t length);

// The running server; stopped when the object goes.
class PullServerProcess {
 public:
  // Every Key but the big one gets `records` records of `length` bytes.
  PullServerProcess(size_t records, size_t length);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<BenchChild> child_;
  int port_ = 0;  // 0 when it did not start
};

// The server's process: msgproxy_bench --pull-server RECORDS LENGTH. Prints its port, serves
// until its input ends. Returns the exit status.
int RunPullServer(int argc, char** argv);

}  // namespace msgproxy::bench

#endif  // MSGPROXY_BENCH_PULL_SERVER_H_
