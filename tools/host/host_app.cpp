#include "host/host_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_events.h"
#include "host/host_options.h"
#include "host/host_state.h"
#include "host/host_view.h"
#include "host/module_library.h"
#include "host/secret_mask.h"
#include "host/snapshot.h"
#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

constexpr const char* kToolVersion = "msgproxy-host 1.0";
constexpr int32_t kLiveRefreshMs = 500;
constexpr int32_t kPlainRefreshMs = 5000;
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHideCursor = "\x1b[?25l";

// ---- signals: the handler only writes one byte to a pipe (and, during shutdown, exits) ----

int g_signal_write_fd = -1;
volatile sig_atomic_t g_shutting_down = 0;
volatile sig_atomic_t g_cursor_hidden = 0;

void OnSignal(int signal_number) {
  int saved_errno = errno;
  if (signal_number != SIGUSR1 && g_shutting_down) {
    // The module is already being shut down and the user insists: leave at once.
    static const char kText[] =
        "\nmsgproxy-host: interrupted again; exiting without waiting for the module\n";
    if (g_cursor_hidden) (void)!write(STDOUT_FILENO, kShowCursor, std::strlen(kShowCursor));
    (void)!write(STDERR_FILENO, kText, sizeof(kText) - 1);
    _exit(kExitInterrupted);
  }
  char byte = signal_number == SIGUSR1 ? 'q' : 's';
  if (g_signal_write_fd >= 0) (void)!write(g_signal_write_fd, &byte, 1);
  errno = saved_errno;
}

// Writes all of `text` to `fd`; false when the descriptor refuses (a closed pipe, ...).
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A non-blocking, close-on-exec pipe.
class CPipe {
 public:
  CPipe() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~CPipe() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  CPipe(const CPipe&) = delete;
  CPipe& operator=(const CPipe&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }

 private:
  int fds_[2];
};

// Blocks the handled signals on this thread (so that every module thread, which inherits the
// mask, leaves them to the main thread) and installs the handler.
class CSignals {
 public:
  explicit CSignals(int write_fd) {
    sigemptyset(&handled_);
    sigaddset(&handled_, SIGINT);
    sigaddset(&handled_, SIGTERM);
    sigaddset(&handled_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &handled_, &original_);
    wait_mask_ = original_;
    sigdelset(&wait_mask_, SIGINT);
    sigdelset(&wait_mask_, SIGTERM);
    sigdelset(&wait_mask_, SIGUSR1);
    g_signal_write_fd = write_fd;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signal_number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }
  ~CSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signal_number, &action, nullptr);
    g_signal_write_fd = -1;
    pthread_sigmask(SIG_SETMASK, &original_, nullptr);
  }
  CSignals(const CSignals&) = delete;
  CSignals& operator=(const CSignals&) = delete;

  // The mask to wait with: the handled signals are delivered only inside the wait.
  const sigset_t* wait_mask() const { return &wait_mask_; }
  // From now on a second Ctrl-C ends the process at once (used while the module shuts down).
  void EnterShutdown() {
    g_shutting_down = 1;
    pthread_sigmask(SIG_UNBLOCK, &handled_, nullptr);
  }

 private:
  sigset_t handled_;
  sigset_t original_;
  sigset_t wait_mask_;
};

// The live view: redraws its lines in place with ANSI cursor movement.
class CLiveView {
 public:
  CLiveView() = default;
  CLiveView(const CLiveView&) = delete;
  CLiveView& operator=(const CLiveView&) = delete;
  ~CLiveView() { ShowCursor(); }

  // Draws `lines` over the previous drawing; false when stdout fails.
  bool Draw(std::vector<std::string> lines) {
    size_t width = 80;
    size_t rows = 24;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      width = size.ws_col;
      rows = size.ws_row > 2 ? size.ws_row : 24;
    }
    // Lines never wrap and the drawing never scrolls, so that moving up finds its top again.
    if (lines.size() > rows - 1) {
      size_t hidden = lines.size() - (rows - 2);
      lines.resize(rows - 2);
      lines.push_back("  ... " + std::to_string(hidden) + " more lines (enlarge the terminal)");
    }
    std::string out;
    if (!g_cursor_hidden) {
      out += kHideCursor;
      g_cursor_hidden = 1;
    }
    if (drawn_ > 0) out += "\r\x1b[" + std::to_string(drawn_) + "A";
    out += "\x1b[J";
    for (const std::string& line : lines) out += FitWidth(line, width - 1) + "\n";
    drawn_ = lines.size();
    return WriteAll(STDOUT_FILENO, out);
  }

  void ShowCursor() {
    if (g_cursor_hidden) {
      WriteAll(STDOUT_FILENO, kShowCursor);
      g_cursor_hidden = 0;
    }
  }

 private:
  size_t drawn_ = 0;
};

enum class Output { kLive, kPlain, kJson };

class CHostApp {
 public:
  CHostApp(HostOptions options, std::string program)
      : options_(std::move(options)), program_(std::move(program)) {
    state_.Configure(options_);
    if (options_.json) {
      output_ = Output::kJson;
    } else if (options_.view == ViewMode::kPlain || !isatty(STDOUT_FILENO)) {
      output_ = Output::kPlain;
    } else {
      const char* term = std::getenv("TERM");
      output_ = term && std::strcmp(term, "dumb") == 0 ? Output::kPlain : Output::kLive;
    }
    refresh_ms_ = options_.refresh_ms > 0    ? options_.refresh_ms
                  : output_ == Output::kLive ? kLiveRefreshMs
                                             : kPlainRefreshMs;
  }
  CHostApp(const CHostApp&) = delete;
  CHostApp& operator=(const CHostApp&) = delete;

  int Run() {
    CPipe signal_pipe;
    CPipe wake_pipe;
    if (!signal_pipe.ok() || !wake_pipe.ok()) {
      Diagnostic(std::string("cannot create a pipe: ") + std::strerror(errno));
      return kExitFailure;
    }
    // Before the module is loaded: its threads must inherit the blocked signals.
    CSignals signals(signal_pipe.write_fd());
    signals_ = &signals;
    signal_read_fd_ = signal_pipe.read_fd();
    wake_read_fd_ = wake_pipe.read_fd();

    CModuleLibrary::Failure failure = CModuleLibrary::Failure::kNone;
    std::string error;
    library_ = CModuleLibrary::Open(
        options_.library, DefaultLibraryCandidates(SelfExecutablePath()), &failure, &error);
    if (!library_) {
      Diagnostic(error);
      return failure == CModuleLibrary::Failure::kSymbol ? kExitNoSymbol : kExitLoadFailed;
    }
    sink_ = std::make_unique<CHostSink>(wake_pipe.write_fd());
    proxy_ = library_->factory()();
    if (!proxy_) {
      Diagnostic(std::string(kFactoryName) + " returned no front end");
      return kExitNoFrontEnd;
    }
    started_ = std::chrono::steady_clock::now();
    PrintBanner();
    int status = Start();
    if (status == kExitOk) Loop();
    if (stdout_failed_ && status == kExitOk) status = kExitFailure;
    Finish();
    if (stdout_failed_) Diagnostic("stdout was closed; the run stopped early");
    return status;
  }

 private:
  // ---- output ----

  // A message for the user: in the live view, and on stderr in the other outputs (and
  // before the live view starts).
  void Diagnostic(const std::string& text) {
    state_.AddMessage(text);
    if (output_ != Output::kLive || !view_started_)
      WriteAll(STDERR_FILENO, program_ + ": " + text + "\n");
  }

  // Human-readable text: on stdout, except with --json where stdout carries JSON only.
  void Say(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    int fd = output_ == Output::kJson ? STDERR_FILENO : STDOUT_FILENO;
    if (!WriteAll(fd, text) && fd == STDOUT_FILENO) stdout_failed_ = true;
  }

  void EmitJson(const std::string& line) {
    if (stdout_failed_) return;
    if (!WriteAll(STDOUT_FILENO, line + "\n")) stdout_failed_ = true;
  }

  void PrintBanner() {
    std::vector<std::string> lines;
    auto row = [&lines](const char* label, const std::string& value) {
      std::string line = "  ";
      line += label;
      line.resize(18, ' ');
      lines.push_back(line + value);
    };
    lines.push_back(std::string(kToolVersion) + ": module " + library_->path());
    row("log directory", options_.log_dir);
    row("access key", DescribeSecret(options_.access_key, options_.access_key_source));
    if (options_.client_tag) row("client tag", Printable(*options_.client_tag));
    if (options_.client_tag2) row("client tag 2", Printable(*options_.client_tag2));
    if (options_.time_offset) row("time offset", std::to_string(*options_.time_offset) + " s");
    for (const ConnectionOption& c : options_.connections) {
      row("connection", c.id + ": push " + c.push_host + ":" + std::to_string(c.push_port) +
                            ", pull " + c.pull_address + ", mode " + std::to_string(c.mode) + " (" +
                            ConnectModeWords(c.mode) + ")");
    }
    for (const UserOption& u : options_.users) {
      row("user", u.id + ": " + Printable(u.uid) + ", login version " + Printable(u.login_version) +
                      ", trade key " + DescribeSecret(u.credential1, u.credential1_source) +
                      ", second credential " + DescribeSecret(u.credential2, u.credential2_source));
    }
    for (const SubscriptionOption& s : options_.subscriptions) {
      row("subscription", s.id + ":" + Printable(s.key) + " mode " + std::to_string(s.mode) +
                              (s.mode == 0 ? " (full)" : " (instance)"));
    }
    for (const QueryOption& q : options_.queries) {
      row("snapshot", q.id + ":" + Printable(q.key) + " at the end, and at once on kill -USR1 " +
                          std::to_string(getpid()));
    }
    if (options_.connections.empty()) {
      lines.push_back("  no --connect given: the module is only loaded, initialised and shut down");
    }
    Say(lines);
  }

  // ---- driving the module ----

  // Init, sinks, settings, connection records, connects and subscriptions.
  int Start() {
    if (!proxy_->Init(options_.log_dir)) {
      Diagnostic("Init(\"" + options_.log_dir + "\") failed");
      return kExitFailure;
    }
    initialised_ = true;
    proxy_->AddNotify(sink_.get());
    notify_added_ = true;
    if (options_.client_tag) proxy_->SetClientTag(*options_.client_tag);
    if (options_.client_tag2) proxy_->SetClientTag2(*options_.client_tag2);
    if (options_.time_offset) proxy_->SetTimeOffset(*options_.time_offset);
    for (const ConnectionOption& c : options_.connections) {
      if (!proxy_->AddConnectInfo(options_.access_key, c.id, c.push_host, c.pull_address,
                                  c.push_port)) {
        Diagnostic("AddConnectInfo of ID " + c.id + " failed");
        return kExitFailure;
      }
      records_added_.push_back(c.id);
    }
    for (const ConnectionOption& c : options_.connections) {
      if (!Connect(c) && options_.exit_on_connect_failure) return kExitFailure;
    }
    for (const SubscriptionOption& s : options_.subscriptions) Subscribe(s);
    DrainEvents();
    return kExitOk;
  }

  // MsgConnect of one ID (with its first user), then AddUser for the others. False on failure.
  bool Connect(const ConnectionOption& c) {
    std::vector<const UserOption*> users;
    for (const UserOption& u : options_.users) {
      if (u.id == c.id) users.push_back(&u);
    }
    int32_t result;
    if (users.empty()) {
      result = proxy_->MsgConnect(c.id, c.mode);
    } else {
      const UserOption& u = *users.front();
      result =
          proxy_->MsgConnect(c.id, c.mode, u.uid, u.credential1, u.credential2, u.login_version);
    }
    state_.Connection(c.id).connect_result = result ? 1 : 0;
    if (!result) {
      Diagnostic("MsgConnect of ID " + c.id + " failed: the module put it on no connection " +
                 "worker (no record for the ID, or the worker could not start)" +
                 (options_.exit_on_connect_failure ? "; stopping" : "; going on without it"));
      return false;
    }
    for (size_t i = 1; i < users.size(); ++i) {
      const UserOption& u = *users[i];
      proxy_->AddUser(c.id, u.uid, u.credential1, u.credential2, u.login_version);
    }
    return true;
  }

  void Subscribe(const SubscriptionOption& s) {
    int32_t result = proxy_->AddMsg(s.id, s.key, s.mode);
    ItemState& item = state_.Item(s.id, s.key);
    item.add_result = result ? 1 : 0;
    if (!result) {
      Diagnostic("AddMsg of " + s.id + ":" + Printable(s.key) + " mode " + std::to_string(s.mode) +
                 " refused (the ID is not on a connection worker)");
      return;
    }
    subscribed_.emplace_back(s.id, s.key);
    IMsgItem* handle = proxy_->GetMsg(s.id, s.key);
    if (!handle) {
      Diagnostic("GetMsg of " + s.id + ":" + Printable(s.key) + " found no item after AddMsg");
      return;
    }
    if (!handles_.count({s.id, s.key})) {
      handle->AddHostRef();
      handles_[{s.id, s.key}] = handle;
    }
  }

  // Takes the queued notifications into the state and writes them out as the output wants.
  void DrainEvents() {
    for (const HostEvent& event : sink_->Drain()) {
      state_.Apply(event);
      if (output_ == Output::kJson) {
        EmitJson(EventToJson(event));
      } else if (output_ == Output::kPlain) {
        std::string line = EventLine(event);
        if (!line.empty()) Say({line});
      }
    }
  }

  // Reads what the view shows from the module: login state per ID, and per item its records.
  void ReadModule() {
    for (ConnectionState& c : state_.connections()) {
      if (c.connect_result == 1) c.logged_in = proxy_->IsMsgConnected(c.option.id) ? 1 : 0;
    }
    for (ItemState& item : state_.items()) {
      auto it = handles_.find({item.id, item.key});
      item.readable = it != handles_.end();
      if (!item.readable) continue;
      IMsgItem* handle = it->second;
      MsgItemHeader header;
      std::memset(&header, 0, sizeof(header));
      handle->GetHeader(&header);
      item.date = header.date;
      item.version = header.version;
      item.window_start = header.window_start;
      item.window_end = header.window_end;
      item.record_count = handle->GetRecordCount();
      int32_t index = item.record_count;
      if (item.mode == 0 && item.last_index > 0 && item.last_index < index) index = item.last_index;
      item.last_record_index = 0;
      item.last_record.clear();
      if (index < 1) continue;
      uint8_t* buffer = nullptr;
      int32_t width = 0;
      int32_t count = 1;
      int32_t ok = handle->GetRecords(&buffer, &width, index, &count);
      std::unique_ptr<uint8_t[]> owned(buffer);  // the module's new[] block is ours
      if (ok && count > 0 && width > 0 && owned) {
        size_t end = static_cast<size_t>(width);
        while (end > 0 && owned[end - 1] == 0) --end;
        item.last_record.assign(reinterpret_cast<const char*>(owned.get()), end);
        item.last_record_index = index;
      }
    }
  }

  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_)
        .count();
  }

  void Render() {
    if (output_ == Output::kJson) return;
    ReadModule();
    ViewInfo info;
    info.elapsed_ms = ElapsedMs();
    info.run_ms = options_.run_ms;
    info.counts = sink_->Counts();
    info.now = std::chrono::system_clock::now();
    info.live = output_ == Output::kLive;
    // Plain output printed the messages on stderr already.
    info.show_messages = output_ == Output::kLive;
    std::vector<std::string> lines = RenderView(state_, info);
    if (output_ == Output::kLive) {
      view_started_ = true;
      if (!live_.Draw(lines)) stdout_failed_ = true;
    } else {
      lines.insert(lines.begin(), std::string());
      Say(lines);
    }
  }

  void RunQueries() {
    for (const QueryOption& q : options_.queries) {
      QueryOutcome outcome;
      outcome.query = q;
      uint8_t* buffer = nullptr;
      int32_t length = 0;
      outcome.result =
          proxy_->ExecQuery(q.id, q.key, q.date, q.version, q.known_count, &buffer, &length);
      std::unique_ptr<uint8_t[]> owned(buffer);  // the module's new[] block is ours
      if (outcome.result == 0) {
        outcome.length = length;
        outcome.decoded = DecodeSnapshot(owned.get(), length > 0 ? static_cast<size_t>(length) : 0,
                                         &outcome.snapshot, &outcome.error);
      }
      if (output_ == Output::kJson) {
        EmitJson(QueryToJson(outcome, std::chrono::system_clock::now()));
      } else {
        Say(RenderQuery(outcome, options_.query_records));
      }
    }
  }

  // Waits for notifications, signals, the next refresh and the end of the run.
  void Loop() {
    using Clock = std::chrono::steady_clock;
    const bool timed = options_.run_ms > 0;
    const Clock::time_point deadline = started_ + std::chrono::milliseconds(options_.run_ms);
    Clock::time_point next_render = Clock::now();
    bool stop = false;
    while (!stop && !stdout_failed_) {
      Clock::time_point now = Clock::now();
      if (timed && now >= deadline) break;
      if (output_ != Output::kJson && now >= next_render) {
        Render();
        next_render = now + std::chrono::milliseconds(refresh_ms_);
      }
      Clock::time_point wake = output_ == Output::kJson ? now + std::chrono::hours(1) : next_render;
      if (timed) wake = std::min(wake, deadline);
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
      if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
      struct timespec timeout;
      timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
      timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
      struct pollfd fds[2] = {{signal_read_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}};
      int ready = ppoll(fds, 2, &timeout, signals_->wait_mask());
      if (ready < 0 && errno != EINTR) {
        Diagnostic(std::string("poll failed: ") + std::strerror(errno));
        break;
      }
      bool query = false;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        for (char byte : ReadPipe(signal_read_fd_)) {
          if (byte == 's') stop = true;
          if (byte == 'q') query = true;
        }
      }
      if (ready > 0 && (fds[1].revents & POLLIN)) ReadPipe(wake_read_fd_);
      DrainEvents();
      if (query && !stop) RunQueries();
    }
  }

  static std::string ReadPipe(int fd) {
    std::string bytes;
    char buffer[256];
    while (true) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
      } else if (!(n < 0 && errno == EINTR)) {
        return bytes;
      }
    }
  }

  // The end of a run: the last view, the snapshots, an orderly shutdown of the module, the
  // notifications that shutdown caused, and the summary.
  void Finish() {
    if (initialised_) {
      DrainEvents();
      if (output_ != Output::kJson && !stdout_failed_) Render();
      live_.ShowCursor();
      view_started_ = false;  // the view is finished: later messages go to stderr
      if (!options_.queries.empty() && !stdout_failed_) RunQueries();
      ReadModule();
    }
    live_.ShowCursor();
    signals_->EnterShutdown();
    int64_t elapsed = ElapsedMs();
    if (proxy_) {
      if (initialised_) {
        // As a host leaves: its item uses, its subscriptions, its connections, its records.
        for (auto& [name, handle] : handles_) handle->ReleaseHostRef();
        handles_.clear();
        for (const auto& [id, key] : subscribed_) proxy_->RemoveMsg(id, key);
        for (const ConnectionState& c : state_.connections()) {
          if (c.connect_result == 1) proxy_->MsgDisconnect(c.option.id);
        }
        for (const std::string& id : records_added_) proxy_->RemoveConnectInfo(id);
      }
      proxy_->Fini();
      if (notify_added_) proxy_->RemoveNotify(sink_.get());
      delete proxy_;
      proxy_ = nullptr;
    }
    if (initialised_) {
      DrainEvents();
      Say(RenderSummary(state_, sink_->Counts(), elapsed));
    }
    // Every front end is gone: the module may be unloaded.
    library_.reset();
  }

  HostOptions options_;
  std::string program_;
  CHostState state_;
  Output output_ = Output::kPlain;
  int32_t refresh_ms_ = kPlainRefreshMs;
  CSignals* signals_ = nullptr;  // not owned; lives in Run
  int signal_read_fd_ = -1;
  int wake_read_fd_ = -1;
  std::unique_ptr<CModuleLibrary> library_;
  // The sink outlives the front end, which may notify it until Fini returns.
  std::unique_ptr<CHostSink> sink_;
  IMsgProxy* proxy_ = nullptr;  // owned; deleted in Finish after Fini
  // The items read by the view (owned by the front end; valid until Fini), with one host use
  // counted on each.
  std::map<std::pair<std::string, std::string>, IMsgItem*> handles_;
  std::vector<std::pair<std::string, std::string>> subscribed_;  // one per accepted AddMsg
  std::vector<std::string> records_added_;                       // one per AddConnectInfo
  CLiveView live_;
  std::chrono::steady_clock::time_point started_;
  bool initialised_ = false;
  bool notify_added_ = false;
  bool view_started_ = false;
  bool stdout_failed_ = false;
};

}  // namespace

int RunHost(int argc, char** argv) {
  std::string program = "msgproxy-host";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult parsed = ParseHostOptions(args, [](const char* name) { return std::getenv(name); });
  if (!parsed.ok) {
    std::string text = program + ": " + parsed.error + "\nTry '" + program + " --help'.\n";
    WriteAll(STDERR_FILENO, text);
    return kExitUsage;
  }
  if (parsed.options.help) {
    return WriteAll(STDOUT_FILENO, HelpText(program)) ? kExitOk : kExitFailure;
  }
  if (parsed.options.version) {
    return WriteAll(STDOUT_FILENO, std::string(kToolVersion) + "\n") ? kExitOk : kExitFailure;
  }
  CHostApp app(std::move(parsed.options), program);
  return app.Run();
}

}  // namespace msgproxy::host
