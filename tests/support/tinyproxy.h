// A real HTTP proxy for tests: Debian's tinyproxy, started on a free loopback port with a
// configuration of its own (listening on 127.0.0.1 only, admitting 127.0.0.1 only, logging every
// request line) in a temporary directory, and stopped by the destructor.
//
// Its life is bounded twice: it runs under timeout(1) for at most `max_life`, and it is ended
// when the test process dies (the parent-death signal of the timeout process, which passes it
// on). Its log is kept for failure messages and for checking that requests went through it.
//
//   TinyproxyProcess proxy;
//   ASSERT_TRUE(proxy.Start()) << proxy.Failure();
//   ... http_proxy=proxy.Url() ...
//   EXPECT_TRUE(proxy.WaitForLogLine("Request (file descriptor")) << proxy.Log();
#ifndef MSGPROXY_TESTS_SUPPORT_TINYPROXY_H_
#define MSGPROXY_TESTS_SUPPORT_TINYPROXY_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace msgproxy::test {

// Where Debian installs the program.
inline constexpr const char* kTinyproxyPath = "/usr/bin/tinyproxy";

class TinyproxyProcess {
 public:
  explicit TinyproxyProcess(std::chrono::seconds max_life = std::chrono::seconds(300));
  // Stops the proxy (SIGTERM, then SIGKILL after 2 s) and removes its directory.
  ~TinyproxyProcess();
  TinyproxyProcess(const TinyproxyProcess&) = delete;
  TinyproxyProcess& operator=(const TinyproxyProcess&) = delete;

  // Whether the program is installed (tests skip with a reason otherwise).
  static bool Installed();

  // Starts the proxy on a free port of 127.0.0.1 and waits (at most 5 s) until it accepts
  // connections. A port taken by someone else between its choice and the proxy's bind is
  // replaced by another (a few tries). False, with Failure() telling why, when it does not run.
  bool Start();
  // Stops it; safe when not started and when called twice.
  void Stop();

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", the value of http_proxy that sends requests through it.
  std::string Url() const;
  // The whole log so far, and why Start failed (with the log's tail).
  std::string Log() const;
  const std::string& Failure() const { return failure_; }
  // The request lines ("GET http://... HTTP/1.1") the proxy has logged so far, in order.
  std::vector<std::string> Requests() const;
  // Waits until a log line contains `text`; false after `limit`.
  bool WaitForLogLine(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  bool StartOnce(uint16_t port);
  bool Exited();
  void Kill();

  std::chrono::seconds max_life_;
  TempDir dir_;
  std::string config_path_;
  std::string log_path_;
  pid_t pid_ = -1;  // the timeout process that runs the proxy
  uint16_t port_ = 0;
  std::string failure_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_TINYPROXY_H_
