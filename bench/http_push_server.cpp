// The HTTP pages of the benchmark's push server: the module's HTTP socket sends its connect
// request on the connection the server accepts, and the frames of the run follow on it as the
// response body; its commands (the client tag, the subscriptions) come as posts on connections
// of their own, which a thread answers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace msgproxy::bench {

namespace {

constexpr const char* kStreamHead =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n<Result>BENCH-1</Result>\r\n";
constexpr const char* kCommandAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Takes one whole request (head and Content-Length body) off the front of `buffer`; false
// while it is incomplete.
bool TakeRequest(std::string* buffer, std::string* body) {
  const size_t head_end = buffer->find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  size_t length = 0;
  const std::string head = buffer->substr(0, head_end);
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    const size_t at = head.find(name);
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
  }
  if (buffer->size() < head_end + 4 + length) return false;
  *body = buffer->substr(head_end + 4, length);
  buffer->erase(0, head_end + 4 + length);
  return true;
}

std::vector<std::string> FrameTexts(const std::string& body) {
  std::vector<uint8_t> bytes(body.begin(), body.end());
  TextCollector texts;
  ScanFrames(bytes.data(), bytes.size(), ScanPolicy::kPushSocket, texts);
  return texts.texts;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

bool PushServer::AcceptConnectRequest(std::chrono::milliseconds limit) {
  pollfd entry{listen_fd_, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
  fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  std::string received;
  std::string body;
  char chunk[4096];
  while (!TakeRequest(&received, &body)) {
    pollfd readable{fd_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(limit.count())) != 1) return false;
    const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    received.append(chunk, static_cast<size_t>(got));
  }
  if (!SendAll(fd_, kStreamHead)) return false;
  Count(FrameTexts(body));  // the login, answered on the stream
  commands_ = std::thread([this] { ServeCommands(); });
  return true;
}

void PushServer::ServeCommands() {
  struct Connection {
    int fd;
    std::string received;
  };
  std::vector<Connection> connections;
  char chunk[4096];
  while (!stop_.load()) {
    std::vector<pollfd> entries{{listen_fd_, POLLIN, 0}};
    for (const Connection& connection : connections) entries.push_back({connection.fd, POLLIN, 0});
    if (poll(entries.data(), entries.size(), 100) <= 0) continue;
    if ((entries[0].revents & POLLIN) != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.push_back({fd, {}});
    }
    for (size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].revents == 0) continue;
      Connection& connection = connections[i - 1];
      const ssize_t got = recv(connection.fd, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        close(connection.fd);
        connection.fd = -1;
        continue;
      }
      connection.received.append(chunk, static_cast<size_t>(got));
      std::string body;
      while (TakeRequest(&connection.received, &body)) {
        Count(FrameTexts(body));
        SendAll(connection.fd, kCommandAnswer);
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (const Connection& connection : connections) close(connection.fd);
}

}  // namespace msgproxy::bench
