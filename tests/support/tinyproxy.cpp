/*
 * Runs a real tinyproxy under timeout(1) as a child of the test process and reads back what it
 * logged. Start picks a free loopback port, and StartOnce writes a configuration for it, forks,
 * and polls until the port accepts a connection or the child ends. The state hangs on pid_, which
 * names the timeout process: Exited and Kill set it back to -1 once the child has been reaped. The
 * log functions read the file afresh on each call and need no running proxy.
 */
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace msgproxy::test {

namespace {

constexpr int kStartTries = 4;
constexpr std::chrono::milliseconds kReadyLimit{5000};
constexpr std::chrono::milliseconds kStopLimit{2000};
constexpr const char* kTimeoutPath = "/usr/bin/timeout";

// A port of 127.0.0.1 that nobody listens on right now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0 here, which lets the kernel choose one; getsockname then reads it back. The
  // result is 0 when one of the calls fails, and Start counts that as a used-up try.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  // Steps back over one newline more than `lines`, because a log ends with a newline of its own.
  // For "a\nb\nc\n" and 2 lines it stops at positions 5, 3 and 1, and the result is "b\nc\n". A
  // text with fewer newlines is returned whole.
  for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace

TinyproxyProcess::TinyproxyProcess(std::chrono::seconds max_life) : max_life_(max_life) {
  config_path_ = dir_.path() + "/tinyproxy.conf";
  log_path_ = dir_.path() + "/tinyproxy.log";
}

TinyproxyProcess::~TinyproxyProcess() { Stop(); }

bool TinyproxyProcess::Installed() {
  return access(kTinyproxyPath, X_OK) == 0 && access(kTimeoutPath, X_OK) == 0;
}

std::string TinyproxyProcess::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool TinyproxyProcess::Start() {
  if (running()) return true;
  if (!Installed()) {
    failure_ = std::string(kTinyproxyPath) + " is not installed (scripts/deps.sh installs it)";
    return false;
  }
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    const uint16_t port = FreePort();
    if (port != 0 && StartOnce(port)) return true;
  }
  failure_ = "tinyproxy did not start after " + std::to_string(kStartTries) +
             " tries; its log ends:\n" + Tail(Log(), 20);
  return false;
}

bool TinyproxyProcess::StartOnce(uint16_t port) {
  {
    // The inner block closes the file, and so flushes it, before the child that reads it is
    // forked.
    std::ofstream config(config_path_, std::ios::trunc);
    // Loopback only, both ways; every request line in the log (level Connect and above).
    config << "Port " << port << "\n"
           << "Listen 127.0.0.1\n"
           << "Allow 127.0.0.1\n"
           << "Timeout 120\n"
           << "MaxClients 64\n"
           << "LogLevel Info\n"
           << "LogFile \"" << log_path_ << "\"\n";
    if (!config) return false;
  }
  // Emptied for each try, so that the log, and the tail quoted in a failure, belong to the last
  // try alone.
  std::ofstream(log_path_, std::ios::trunc).close();
  const std::string seconds = std::to_string(max_life_.count());
  // The option -d keeps tinyproxy in the foreground, so that timeout remains its parent and ends
  // when it does.
  std::vector<std::string> args = {kTimeoutPath, "--signal=TERM", "--kill-after=2",
                                   seconds,      kTinyproxyPath,  "-d",
                                   "-c",         config_path_};
  // Built before the fork, since allocating memory is not allowed in the child. The pointers lead
  // into the strings of args, which must not change or move until exec.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Taken before the fork so that the child can compare it. The death signal covers only a parent
  // that dies after prctl; one lost earlier shows as a changed parent id.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls until exec. timeout(1) passes a SIGTERM on to the proxy.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the test process is already gone
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Set before the wait because Exited and Kill work on pid_. After a failed try pid_ is -1 again,
  // while port_ keeps the port that was tried.
  pid_ = pid;
  port_ = port;
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asked before Accepts: if another process holds the port, a connect would succeed even though
    // this child has ended.
    if (Exited()) return false;  // most likely the port was taken meanwhile
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return false;
}

bool TinyproxyProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs. A match also reaps it, and from then on
  // its id may be reused, so pid_ is dropped at once and no later signal can hit a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void TinyproxyProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);  // timeout(1) passes it on and ends when the proxy has
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void TinyproxyProcess::Stop() { Kill(); }

std::string TinyproxyProcess::Log() const { return ReadFile(log_path_); }

std::vector<std::string> TinyproxyProcess::Requests() const {
  std::vector<std::string> requests;
  for (const std::string& line : SplitLines(Log())) {
    // CONNECT   Dec 25 02:04:49.229 [9298]: Request (file descriptor 5): GET http://... HTTP/1.1
    const std::string marker = "): ";
    const size_t request = line.find("Request (file descriptor ");
    if (request == std::string::npos) continue;
    // The search begins at the request text, so an earlier "): " in the line cannot match. The
    // length of the descriptor number does not matter: the result starts right after the marker,
    // at the method.
    const size_t at = line.find(marker, request);
    if (at != std::string::npos) requests.push_back(line.substr(at + marker.size()));
  }
  return requests;
}

bool TinyproxyProcess::WaitForLogLine(const std::string& text,
                                      std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reads the log before looking at the clock, so text that is already there is found even with
    // a limit of zero.
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace msgproxy::test
