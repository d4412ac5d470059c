// A small push-protocol client for tests: a blocking loopback TCP connection that sends frames
// made with the module's encoders and cuts what it receives with the module's scanner.
// Every wait is bounded. Not thread-safe: one test thread drives it.
#ifndef MSGPROXY_TESTS_SUPPORT_SIM_CLIENT_H_
#define MSGPROXY_TESTS_SUPPORT_SIM_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire_frame.h"

namespace msgproxy::test {

class SimClient {
 public:
  static constexpr std::chrono::milliseconds kWait{3000};

  SimClient() = default;
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // Connects to 127.0.0.1:`port`; false when refused.
  bool Connect(uint16_t port);
  void Close();

  bool SendBytes(const std::vector<uint8_t>& bytes);
  // One text frame ("C1{KEY}").
  bool SendText(std::string_view text);
  // One binary frame with the header line (CR LF added) and raw bytes.
  bool SendOrder(std::string_view header_line, std::string_view raw);

  // The next frame, waiting at most `limit`; nullopt when none came or the server closed.
  std::optional<WireFrame> Next(std::chrono::milliseconds limit = kWait);
  // Skips frames until a text frame starting with `prefix`; nullopt when none came in time.
  std::optional<WireFrame> WaitText(std::string_view prefix,
                                    std::chrono::milliseconds limit = kWait);
  // Waits until the server closes the connection (reading and keeping frames meanwhile).
  bool WaitClosed(std::chrono::milliseconds limit = kWait);
  bool closed() const { return closed_; }
  // Every byte received so far, as it arrived.
  const std::vector<uint8_t>& raw() const { return raw_; }
  // Bytes received that make no whole frame yet (the start of a frame still to come).
  size_t unscanned() const { return fill_; }

 private:
  // Receives once (waiting at most `limit`) and scans; false on timeout or close.
  bool Receive(std::chrono::milliseconds limit);

  int fd_ = -1;
  bool closed_ = false;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 20);
  size_t fill_ = 0;
  std::deque<WireFrame> frames_;
  std::vector<uint8_t> raw_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_SIM_CLIENT_H_
