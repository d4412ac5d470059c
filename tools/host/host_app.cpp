#include "host/host_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_events.h"
#include "host/host_options.h"
#include "host/host_state.h"
#include "host/host_view.h"
#include "host/json_line.h"
#include "host/log_tail.h"
#include "host/module_library.h"
#include "host/secret_mask.h"
#include "host/snapshot.h"
#include "host/status_words.h"
#include "msgproxy/msgproxy.h"

namespace msgproxy::host {
namespace {

constexpr const char* kToolVersion = "msgproxy-host 1.0";
constexpr int32_t kLiveRefreshMs = 500;
constexpr int32_t kPlainRefreshMs = 5000;
constexpr const char* kShowCursor = "\x1b[?25h";
constexpr const char* kHideCursor = "\x1b[?25l";
// The terminal's alternate screen: the live view draws there, and the terminal's own lines
// come back unchanged when it leaves.
constexpr const char* kEnterAlternate = "\x1b[?1049h";
constexpr const char* kLeaveAlternate = "\x1b[?1049l";
// How often the module's log is read for error lines.
constexpr int32_t kLogPollMs = 250;

// ---- signals: the handler only writes one byte to a pipe (and, during shutdown, exits) ----

int g_signal_write_fd = -1;
volatile sig_atomic_t g_shutting_down = 0;
volatile sig_atomic_t g_cursor_hidden = 0;
volatile sig_atomic_t g_alternate_screen = 0;

void OnSignal(int signal_number) {
  int saved_errno = errno;
  const bool stop = signal_number == SIGINT || signal_number == SIGTERM;
  if (stop && g_shutting_down) {
    // The module is already being shut down and the user insists: leave at once.
    static const char kText[] =
        "\nmsgproxy-host: interrupted again; exiting without waiting for the module\n";
    if (g_cursor_hidden) (void)!write(STDOUT_FILENO, kShowCursor, std::strlen(kShowCursor));
    if (g_alternate_screen) {
      (void)!write(STDOUT_FILENO, kLeaveAlternate, std::strlen(kLeaveAlternate));
    }
    (void)!write(STDERR_FILENO, kText, sizeof(kText) - 1);
    _exit(kExitInterrupted);
  }
  // s: stop, q: the snapshots, w: the terminal's size changed.
  char byte = signal_number == SIGUSR1 ? 'q' : signal_number == SIGWINCH ? 'w' : 's';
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
    sigaddset(&handled_, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &handled_, &original_);
    wait_mask_ = original_;
    for (int signal_number : kHandled) sigdelset(&wait_mask_, signal_number);
    g_signal_write_fd = write_fd;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kHandled) sigaction(signal_number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }
  ~CSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kHandled) sigaction(signal_number, &action, nullptr);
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
  static constexpr int kHandled[] = {SIGINT, SIGTERM, SIGUSR1, SIGWINCH};
  sigset_t handled_;
  sigset_t original_;
  sigset_t wait_mask_;
};

// The live view: draws on the terminal's alternate screen from its top corner, each time in
// full, so that a resize or a stray line never shifts it.
class CLiveView {
 public:
  CLiveView() = default;
  CLiveView(const CLiveView&) = delete;
  CLiveView& operator=(const CLiveView&) = delete;
  ~CLiveView() { Leave(); }

  // The terminal's size as the next drawing will use it: the view's width (at most
  // kViewWidth, one column less than the terminal so that no row wraps) and its rows.
  void Measure() {
    width_ = kViewWidth;
    rows_ = 24;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
      width_ = std::min<size_t>(kViewWidth, size.ws_col - 1);
      rows_ = size.ws_row > 2 ? size.ws_row : 24;
    }
  }
  size_t width() const { return width_; }

  // Draws `lines`, laid out for width(), over the previous drawing; false when stdout fails.
  bool Draw(std::vector<std::string> lines) {
    // Lines never wrap and the drawing never scrolls.
    if (lines.size() > rows_ - 1) {
      size_t hidden = lines.size() - (rows_ - 2);
      lines.resize(rows_ - 2);
      lines.push_back("  ... " + std::to_string(hidden) + " more lines (enlarge the terminal)");
    }
    std::string out;
    if (!g_alternate_screen) {
      out += kEnterAlternate;
      g_alternate_screen = 1;
    }
    if (!g_cursor_hidden) {
      out += kHideCursor;
      g_cursor_hidden = 1;
    }
    out += "\x1b[H";  // the top left corner
    for (const std::string& line : lines) out += FitWidth(line, width_) + "\x1b[K\n";
    out += "\x1b[J";  // clears what an earlier, longer drawing left below
    return WriteAll(STDOUT_FILENO, out);
  }

  // Back to the terminal's own screen, with the cursor shown.
  void Leave() {
    std::string out;
    if (g_cursor_hidden) out += kShowCursor;
    if (g_alternate_screen) out += kLeaveAlternate;
    g_cursor_hidden = 0;
    g_alternate_screen = 0;
    if (!out.empty()) WriteAll(STDOUT_FILENO, out);
  }

 private:
  size_t width_ = kViewWidth;
  size_t rows_ = 24;
};

enum class Output { kLive, kPlain, kJson };

class CHostApp {
 public:
  CHostApp(HostOptions options, std::string program)
      : options_(std::move(options)), program_(std::move(program)), log_tail_(options_.log_dir) {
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
    for (const std::string& warning :
         OptionWarnings(options_, [](const char* name) { return std::getenv(name); })) {
      Diagnostic("warning: " + warning);
    }
    int status = Start();
    if (status == kExitOk) status = Loop();
    if (stdout_failed_ && status == kExitOk) status = kExitFailure;
    Finish();
    if (stdout_failed_) Diagnostic("stdout was closed; the run stopped early");
    if (status == kExitOk && initialised_ && !RecordsExpectationMet()) status = kExitTooFewRecords;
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
    log_tail_.Start();  // only what this run adds to the module's log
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

  ViewInfo MakeViewInfo() {
    ViewInfo info;
    info.elapsed_ms = ElapsedMs();
    info.run_ms = options_.run_ms;
    info.counts = sink_->Counts();
    info.now = std::chrono::system_clock::now();
    info.live = output_ == Output::kLive;
    // Plain output printed the messages on stderr already.
    info.show_messages = output_ == Output::kLive;
    return info;
  }

  void Render() {
    if (output_ == Output::kJson) return;
    ReadModule();
    ViewInfo info = MakeViewInfo();
    if (output_ == Output::kLive) {
      live_.Measure();
      info.width = live_.width();
    }
    std::vector<std::string> lines = RenderView(state_, info);
    if (output_ == Output::kLive) {
      view_started_ = true;
      if (!live_.Draw(lines)) stdout_failed_ = true;
    } else {
      lines.insert(lines.begin(), std::string());
      Say(lines);
    }
  }

  // The snapshots: as JSON lines, printed, or (while the live view runs, which would draw
  // over them) into a file named in the messages.
  void RunQueries() {
    std::vector<std::string> text;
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
        std::vector<std::string> lines = RenderQuery(outcome, options_.query_records);
        text.insert(text.end(), lines.begin(), lines.end());
      }
    }
    if (text.empty()) return;
    if (output_ != Output::kLive || !view_started_) {
      Say(text);
      return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[64];
    std::strftime(name, sizeof(name), "msgproxy-snapshot-%Y%m%d-%H%M%S.txt", &tm);
    std::string body;
    for (const std::string& line : text) body += line + "\n";
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 && WriteAll(fd, body)) {
      Diagnostic(std::string("snapshot written to ") + name);
    } else {
      Diagnostic(std::string("cannot write the snapshot to ") + name + ": " + std::strerror(errno));
    }
    if (fd >= 0) close(fd);
  }

  // Waits for notifications, signals, the next refresh and the end of the run; returns the
  // exit status so far (kExitNotLoggedIn when --expect-login was not met in time).
  int Loop() {
    using Clock = std::chrono::steady_clock;
    const bool timed = options_.run_ms > 0;
    const Clock::time_point deadline = started_ + std::chrono::milliseconds(options_.run_ms);
    const bool expect_login = options_.expect_login_ms.has_value();
    const Clock::time_point login_deadline =
        started_ + std::chrono::milliseconds(options_.expect_login_ms.value_or(0));
    bool login_pending = expect_login;
    Clock::time_point next_render = Clock::now();
    bool stop = false;
    while (!stop && !stdout_failed_) {
      Clock::time_point now = Clock::now();
      if (timed && now >= deadline) break;
      if (login_pending && AllLoggedIn()) login_pending = false;
      if (login_pending && now >= login_deadline) {
        ReportNotLoggedIn(false);
        return kExitNotLoggedIn;
      }
      if (output_ != Output::kJson && now >= next_render) {
        Render();
        next_render = now + std::chrono::milliseconds(refresh_ms_);
      }
      Clock::time_point wake = output_ == Output::kJson ? now + std::chrono::hours(1) : next_render;
      wake = std::min(wake, now + std::chrono::milliseconds(kLogPollMs));
      if (timed) wake = std::min(wake, deadline);
      if (login_pending) wake = std::min(wake, login_deadline);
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
      bool resized = false;
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        for (char byte : ReadPipe(signal_read_fd_)) {
          if (byte == 's') stop = true;
          if (byte == 'q') query = true;
          if (byte == 'w') resized = true;
        }
      }
      if (ready > 0 && (fds[1].revents & POLLIN)) ReadPipe(wake_read_fd_);
      DrainEvents();
      PollModuleLog();
      if (query && !stop) RunQueries();
      if (resized && output_ == Output::kLive) next_render = Clock::now();  // redraw at once
    }
    if (login_pending && !AllLoggedIn()) {  // the run ended before the time given
      ReportNotLoggedIn(true);
      return kExitNotLoggedIn;
    }
    return kExitOk;
  }

  // ---- expectations ----

  bool AllLoggedIn() {
    for (const ConnectionState& c : state_.connections()) {
      if (c.configured && c.logins == 0) return false;
    }
    return true;
  }

  // `early`: the run ended before the time --expect-login gave.
  void ReportNotLoggedIn(bool early) {
    std::string late;
    for (const ConnectionState& c : state_.connections()) {
      if (!c.configured || c.logins > 0) continue;
      std::string status = c.connect_result == 0 ? "MsgConnect failed"
                           : c.has_status
                               ? std::to_string(c.code) + " " + DescribeStatus(c.code, c.detail)
                               : "no status";
      late += (late.empty() ? "" : ", ") + c.option.id + " (" + status + ")";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%g", *options_.expect_login_ms / 1000.0);
    Diagnostic(
        std::string("--expect-login ") + seconds + ": not logged in " +
        (early ? std::string("when the run ended: ") : "within " + std::string(seconds) + " s: ") +
        late);
  }

  // --expect-records: every --sub Key has received at least that many records.
  bool RecordsExpectationMet() {
    if (!options_.expect_records) return true;
    std::string short_of;
    for (const ItemState& item : state_.items()) {
      if (item.mode < 0) continue;  // known from a notification only, not subscribed
      const uint64_t received = item.mode == 0 ? item.records_announced : item.inst_records;
      if (received >= static_cast<uint64_t>(*options_.expect_records)) continue;
      short_of += (short_of.empty() ? "" : ", ") + item.id + ":" + Printable(item.key) + " " +
                  std::to_string(received);
    }
    if (short_of.empty()) return true;
    Diagnostic("--expect-records " + std::to_string(*options_.expect_records) +
               ": too few records received: " + short_of);
    return false;
  }

  // ---- the module's log ----

  // Shows the module's new error lines: in the messages, on stderr, or as JSON lines.
  void PollModuleLog() {
    for (const ModuleLogLine& line : log_tail_.ReadErrors()) {
      if (output_ == Output::kJson) {
        CJsonLine json;
        json.Str("ts", UtcTimeText(std::chrono::system_clock::now()))
            .Str("kind", "module_error")
            .Str("log_time", line.time)
            .Str("text", line.text);
        EmitJson(json.Finish());
      } else {
        Diagnostic("module: " + line.text);
      }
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
      PollModuleLog();
      const bool was_live = output_ == Output::kLive && view_started_;
      live_.Leave();
      view_started_ = false;  // the view is finished: later messages go to stderr
      if (was_live && !stdout_failed_) {
        // The last view stays on the terminal's own screen.
        output_ = Output::kPlain;
        ReadModule();
        ViewInfo info = MakeViewInfo();
        info.live = false;
        info.show_messages = true;  // they were shown on the alternate screen only
        Say(RenderView(state_, info));
      } else if (output_ != Output::kJson && !stdout_failed_) {
        Render();
      }
      if (!options_.queries.empty() && !stdout_failed_) RunQueries();
      ReadModule();
      CountMissing();
    }
    live_.Leave();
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
    // Every front end is gone: the module may be unloaded (which writes out its log).
    library_.reset();
    if (initialised_) {
      DrainEvents();
      PollModuleLog();
      Say(RenderSummary(state_, sink_->Counts(), elapsed));
    }
  }

  // Full items: the slots that hold no record, read once at the end.
  void CountMissing() {
    for (ItemState& item : state_.items()) {
      auto it = handles_.find({item.id, item.key});
      if (item.mode != 0 || it == handles_.end()) continue;
      int32_t count = it->second->GetRecordCount();
      item.missing = 0;
      if (count < 1) continue;
      uint8_t* buffer = nullptr;
      int32_t width = 0;
      if (!it->second->GetRecords(&buffer, &width, 1, &count)) continue;
      std::unique_ptr<uint8_t[]> owned(buffer);  // the module's new[] block is ours
      for (int32_t i = 0; owned && width > 0 && i < count; ++i) {
        const uint8_t* record = owned.get() + static_cast<size_t>(i) * width;
        if (std::all_of(record, record + width, [](uint8_t b) { return b == 0; })) {
          item.missing += 1;
        }
      }
    }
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
  CLogTail log_tail_;  // the module's log in --log-dir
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
  if (args.empty()) {
    WriteAll(STDERR_FILENO, UsageText(program));
    return kExitUsage;
  }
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
