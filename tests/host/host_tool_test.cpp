// msgproxy-host run as a program: against the scripted stand-in module, against the real
// module with a refused loopback port, and with libraries that cannot serve.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/host_build_paths.h"
#include "support/child_process.h"
#include "support/loopback_peer.h"
#include "tools/sim/simulator.h"

// POSIX leaves the declaration of environ to the program. Run copies the test's own environment
// from it.
extern char** environ;

namespace msgproxy::host {
namespace {

namespace fs = std::filesystem;

// Unusual texts, so that finding one in an output means a leak and not a chance match. FakeArgs
// passes the access key and the trade key as options; SecretEnv passes the trade key and the
// second credential through the environment.
constexpr const char* kAccessKey = "AccessKey-7c1d";
constexpr const char* kTradeKey = "TradeKey-93ab";
constexpr const char* kSecond = "SecondCred-51ee";

using test::ReadFile;
using test::SplitLines;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// exit_code is the tool's exit status, 128 plus the signal number if a signal ended it, or -1 if
// the fork failed.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool in a fresh directory with the given arguments and extra environment (proxy
// settings and the tool's own variables removed). `during`, when given, runs while the tool
// runs, with its pid and the path of its stdout. Every run is bounded: after 60 s the tool
// is killed and the test fails.
class HostToolTest : public ::testing::Test {
 protected:
  // The trace lies in the test's fresh directory, so a test reads only its own calls; a second Run
  // in the same test appends to the same trace.
  void SetUp() override { trace_ = dir_ / "trace.txt"; }

  // The argument and environment vectors are built before the fork, so the child has little more
  // than system calls to make until execve. Output and errors go to files, which are read into the
  // result after the child has ended; `during` can look at the growing output file earlier.
  RunResult Run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {},
                const std::function<void(pid_t, const fs::path&)>& during = {}) {
    std::vector<std::string> argv_text = {MSGPROXY_HOST_TOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
      std::string item = *entry;
      std::string name = item.substr(0, item.find('='));
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The proxy names are compared in lower case because both spellings are in use. Left in,
      // settings of the calling shell could change where the module connects or which keys the
      // tool finds. TERM goes too, so a test that needs it passes it in extra_env.
      if (lower == "http_proxy" || lower == "https_proxy" || lower == "no_proxy" ||
          lower == "all_proxy" || name.rfind("MSGPROXY_HOST_", 0) == 0 ||
          name == "MSGPROXY_PASS_PHRASE" || name == "MSGPROXY_SERVER_PREFIX" ||
          name == "MSGPROXY_CLIENT_PREFIX" || name == "MSGPROXY_FAKE_TRACE" || name == "TERM") {
        continue;
      }
      env_text.push_back(item);
    }
    env_text.push_back("MSGPROXY_FAKE_TRACE=" + trace_.string());
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    // The pointers refer to the strings inside the two vectors, so no string may be added from
    // here on: a push_back could move them. Both arrays need the closing null that execve expects.
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    fs::path out_path = dir_ / "stdout.txt";
    fs::path err_path = dir_ / "stderr.txt";
    std::string dir = dir_.string();

    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      // The change of directory puts relative paths, such as --log-dir logs, into the test's
      // directory. 126 here and 127 after a failed execve differ from the statuses the tests
      // expect of the tool, and _exit skips the test program's own exit handlers.
      if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
      dup2(in, 0);
      // A test that set terminal_ gives the tool a terminal as its output, and stdout.txt then
      // stays empty.
      dup2(terminal_ >= 0 ? terminal_ : out, 1);
      dup2(err, 2);
      // Returns only when the program could not be started.
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (terminal_ >= 0) {
      close(terminal_);  // the child's copy is the only one left: closing it ends the reads
      terminal_ = -1;
    }
    RunResult result;
    EXPECT_GT(pid, 0);
    // Going on with -1 would be harmful: waitpid would wait for any child, and kill would signal
    // every process this user may signal.
    if (pid <= 0) return result;
    // Runs in this thread before the waiting starts, so its time does not count towards the 60 s
    // below; ReadTerminal and WaitForOutput have limits of their own.
    if (during) during(pid, out_path);
    int status = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // WNOHANG gives 0 while the tool is running, so the loop can look at the clock between two
    // checks.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        kill(pid, SIGKILL);
        // Collects the killed child, so no zombie stays behind and status holds the signal:
        // SIGKILL gives an exit_code of 128 + 9 = 137.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "msgproxy-host did not end within 60 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    return result;
  }

  // Reads a terminal's master side until the tool closes its side (EIO), at most 60 s; after
  // each read `on_read`, when given, sees everything read so far. Returns all of it.
  static std::string ReadTerminal(int master,
                                  const std::function<void(const std::string&)>& on_read = {}) {
    std::string screen;
    char buffer[4096];
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      struct pollfd fd = {master, POLLIN, 0};
      // The short timeout lets the loop check its limit even when the tool writes nothing.
      if (poll(&fd, 1, 100) <= 0) continue;
      ssize_t n = read(master, buffer, sizeof(buffer));
      if (n <= 0) break;
      screen.append(buffer, static_cast<size_t>(n));
      // Passes the whole text and not the last piece, because a text that is searched for can be
      // split between two reads. A callback therefore sees an early text again on each later call
      // and has to remember what it has already done.
      if (on_read) on_read(screen);
    }
    return screen;
  }

  // Waits (at most 30 s) until the tool's stdout holds `text`.
  static bool WaitForOutput(const fs::path& out_path, const std::string& text) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      // Reads the whole file again at each step, so a text that was written in two parts is still
      // found.
      if (Has(ReadFile(out_path), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A run that meets both outcomes of the script: A connects and has a full item K1, an instance
  // item N and two users, while XB is refused and its subscription with it. The first query knows
  // nothing and gets all records; the second claims 2 records of the current date and version and
  // gets the other two. XB has no pull= and the second user no version=, so the trace also shows
  // the defaults.
  std::vector<std::string> FakeArgs() {
    return {"--library",     MSGPROXY_HOST_FAKE_MODULE_PATH,
            "--connect",     "A=fake:9001,pull=fake:80",
            "--connect",     "XB=fake:9002,mode=3",
            "--user",        "A=alice,version=101",
            "--user",        "A=bob,cred1=" + std::string(kTradeKey) + ",cred2=bob-second",
            "--access-key",  kAccessKey,
            "--client-tag",  "tag-1",
            "--client-tag2", "tag-2",
            "--time-offset", "-8",
            "--sub",         "A:K1",
            "--sub",         "A:N:1",
            "--sub",         "XB:K",
            "--query",       "A:K1",
            "--query",       "A:K1:20250102:3:2",
            "--log-dir",     "logs"};
  }
  // Fills in the credentials that the first user of FakeArgs leaves out; the second user brings
  // both as options.
  std::map<std::string, std::string> SecretEnv() {
    return {{"MSGPROXY_HOST_CREDENTIAL1", kTradeKey}, {"MSGPROXY_HOST_CREDENTIAL2", kSecond}};
  }
  // Searches the tool's two outputs and not the trace file, where the scripted module writes the
  // credentials it receives in full.
  static void ExpectNoSecrets(const RunResult& result) {
    for (const char* secret : {kAccessKey, kTradeKey, kSecond}) {
      EXPECT_FALSE(Has(result.out, secret)) << secret;
      EXPECT_FALSE(Has(result.err, secret)) << secret;
    }
  }

  // Declared before dir_, because members are initialised in this order and dir_ takes its path.
  test::TempDir temp_;
  fs::path dir_{temp_.path()};
  fs::path trace_;
  int terminal_ = -1;  // when set, the child's stdout (a terminal's slave side)
};

// Status 3 is for a library that cannot be loaded. The message has to carry the path, the loader's
// own reason and the option that sets the path, and nothing may go to stdout.
TEST_F(HostToolTest, WrongLibraryPathFailsWithTheLoadersReason) {
  RunResult result = Run({"--library", "/nonexistent/dir/libmsgproxy.so", "--seconds", "1"});
  EXPECT_EQ(3, result.exit_code);
  EXPECT_TRUE(Has(result.err, "cannot load the module library '/nonexistent/dir/libmsgproxy.so'"))
      << result.err;
  EXPECT_TRUE(Has(result.err, "No such file")) << result.err;
  EXPECT_TRUE(Has(result.err, "--library PATH")) << result.err;
  EXPECT_EQ("", result.out);
}

// This library loads but lacks the entry point, a case with its own status 4, apart from the 3 of
// a failed load.
TEST_F(HostToolTest, LibraryWithoutTheFactoryIsNamed) {
  RunResult result = Run({"--library", MSGPROXY_HOST_FAKE_NO_FACTORY_PATH, "--seconds", "1"});
  EXPECT_EQ(4, result.exit_code);
  EXPECT_TRUE(Has(result.err, "has no QelMsgProxyFactory")) << result.err;
  EXPECT_TRUE(Has(result.err, MSGPROXY_HOST_FAKE_NO_FACTORY_PATH)) << result.err;
}

// A wrong command line gives status 2 and a pointer to --help on stderr, while --help itself
// succeeds and writes to stdout.
TEST_F(HostToolTest, WrongCommandLineExitsWithUsage) {
  RunResult result = Run({"--sub", "A:K"});
  EXPECT_EQ(2, result.exit_code);
  EXPECT_TRUE(Has(result.err, "ID 'A' has no --connect")) << result.err;
  EXPECT_TRUE(Has(result.err, "--help")) << result.err;
  RunResult help = Run({"--help"});
  EXPECT_EQ(0, help.exit_code);
  EXPECT_TRUE(Has(help.out, "Usage: msgproxy-host")) << help.out;
}

TEST_F(HostToolTest, FindsTheModuleBesideItsBuildDirectory) {
  RunResult result = Run({"--seconds", "0.1"});
  EXPECT_EQ(0, result.exit_code) << result.err;
  // No --library was given, so the tool has to find the module itself. The two parent_path() calls
  // take off the tool's file name and its directory, and the library is expected in what is left.
  fs::path expected =
      fs::path(MSGPROXY_HOST_TOOL_PATH).parent_path().parent_path() / "libmsgproxy.so";
  EXPECT_TRUE(Has(result.out, "module " + expected.string())) << result.out;
  EXPECT_TRUE(Has(result.out, "Summary after")) << result.out;
}

TEST_F(HostToolTest, JsonGivesOneObjectPerNotificationAndTheSnapshots) {
  std::vector<std::string> args = FakeArgs();
  args.insert(args.end(), {"--json", "--seconds", "0.2"});
  RunResult result = Run(args, SecretEnv());
  EXPECT_EQ(0, result.exit_code) << result.err;
  std::map<std::string, int> kinds;
  std::vector<nlohmann::json> queries;
  nlohmann::json dynamic;
  for (const std::string& line : SplitLines(result.out)) {
    nlohmann::json json;
    // Reports a stray text line with its content instead of letting the parser's exception end the
    // test.
    ASSERT_NO_THROW(json = nlohmann::json::parse(line)) << "not JSON on stdout: " << line;
    std::string kind = json["kind"];
    kinds[kind] += 1;
    EXPECT_TRUE(json.contains("ts")) << line;
    if (kind == "query") queries.push_back(json);
    if (kind == "dynamic") dynamic = json;
  }
  // The numbers follow from the script: the connect of A sends statuses 200 and 100, the clear of
  // K1 is the third, and the refused XB sends nothing. K1 also gives the record, date and version
  // lines, N the two instance lines and the dynamic one, and each --query one line. Comparing
  // whole maps also catches a kind that should not be there.
  std::map<std::string, int> expected = {
      {"status", 3},  {"connect_timeout", 1}, {"records", 1},   {"record", 1},  {"new_date", 1},
      {"version", 1}, {"inst_record", 1},     {"inst_last", 1}, {"dynamic", 1}, {"query", 2}};
  EXPECT_EQ(expected, kinds);
  // The single byte 0xb0 is not valid UTF-8 and arrives as U+00B0, which UTF-8 writes as 0xc2
  // 0xb0.
  EXPECT_EQ(std::string("20250102\x05name\x06value\x07\xc2\xb0"), dynamic["frame"]);
  ASSERT_EQ(2u, queries.size());
  EXPECT_EQ("1", queries[0]["mark"]);
  EXPECT_EQ((std::vector<std::string>{"rec-1", "rec-2", "rec-3", "rec-4"}),
            queries[0]["records"].get<std::vector<std::string>>());
  // This query already knew 2 records, so its block continues the series and starts at record 2 +
  // 1 = 3.
  EXPECT_EQ("0", queries[1]["mark"]);
  EXPECT_EQ(3, queries[1]["first_index"]);
  EXPECT_EQ((std::vector<std::string>{"rec-3", "rec-4"}),
            queries[1]["records"].get<std::vector<std::string>>());
  // The banner, the refused connect and the summary went to stderr.
  EXPECT_TRUE(Has(result.err, "MsgConnect of ID XB failed")) << result.err;
  EXPECT_TRUE(Has(result.err, "Summary after")) << result.err;
  ExpectNoSecrets(result);
}

TEST_F(HostToolTest, DrivesTheModuleAsAHostAndShutsItDown) {
  std::vector<std::string> args = FakeArgs();
  args.insert(args.end(), {"--seconds", "0.2"});
  RunResult result = Run(args, SecretEnv());
  EXPECT_EQ(0, result.exit_code) << result.err;
  std::vector<std::string> trace = SplitLines(ReadFile(trace_));
  // Comparing the whole trace fixes the calls and their order. The sink is added before the first
  // connect, so it gets that connect's notices. XB has no RemoveMsg and no MsgDisconnect because
  // its AddMsg and its connect were refused, yet its connect info was added and has to be removed.
  // The HostRefs lines with 0 show that each reference taken on an item was given back before
  // Fini.
  std::vector<std::string> expected = {
      "Factory",
      "Init logs",
      "AddNotify",
      "SetClientTag tag-1",
      "SetClientTag2 tag-2",
      "SetTimeOffset -8",
      "AddConnectInfo key=" + std::string(kAccessKey) + " id=A push=fake:9001 pull=fake:80",
      "AddConnectInfo key=" + std::string(kAccessKey) + " id=XB push=fake:9002 pull=fake",
      "MsgConnect A mode=0 uid=alice cred1=" + std::string(kTradeKey) + " cred2=" + kSecond +
          " version=101",
      "AddUser A uid=bob cred1=" + std::string(kTradeKey) + " cred2=bob-second version=100",
      "MsgConnect XB mode=3",
      "AddMsg A:K1 mode=0",
      "AddMsg A:N mode=1",
      "AddMsg XB:K mode=0",
      "ExecQuery A:K1 0 0 0",
      "ExecQuery A:K1 20250102 3 2",
      "RemoveMsg A:K1",
      "RemoveMsg A:N",
      "MsgDisconnect A",
      "RemoveConnectInfo A",
      "RemoveConnectInfo XB",
      "HostRefs A_K1 0",
      "HostRefs A_N 0",
      "Fini",
      "RemoveNotify",
      "Delete",
  };
  EXPECT_EQ(expected, trace);
  // The view read the records through GetRecords, and the summary counts them.
  EXPECT_TRUE(Has(result.out, "100 logged in")) << result.out;
  EXPECT_TRUE(Has(result.out, "[4] rec-4")) << result.out;
  EXPECT_TRUE(Has(result.out, "[2] inst-b")) << result.out;
  EXPECT_TRUE(Has(result.out, "mark '0' (continues the host's series)")) << result.out;
  EXPECT_TRUE(Has(result.out, "[     3] rec-3")) << result.out;
  EXPECT_TRUE(Has(result.out, "A:K1 (full): 4 records held")) << result.out;
  EXPECT_TRUE(Has(result.out, "A:N (inst 1): 2 records held, 2 received")) << result.out;
  // A secret appears as a fixed mask with the place it came from, so a user can tell which setting
  // was used.
  EXPECT_TRUE(Has(result.out, "access key      ******** (from the command line)")) << result.out;
  EXPECT_TRUE(Has(result.out, "trade key ******** (from MSGPROXY_HOST_CREDENTIAL1)")) << result.out;
  EXPECT_TRUE(Has(result.err, "AddMsg of XB:K mode 0 refused")) << result.err;
  ExpectNoSecrets(result);
}

// The run would last 30 s, and a normal end gives 0, so status 1 shows that the refused connect
// stopped it.
TEST_F(HostToolTest, StopsOnAFailedConnectWhenAsked) {
  RunResult result = Run({"--library", MSGPROXY_HOST_FAKE_MODULE_PATH, "--connect", "XB=fake:1",
                          "--sub", "XB:K", "--exit-on-connect-failure", "--seconds", "30"});
  EXPECT_EQ(1, result.exit_code);
  EXPECT_TRUE(Has(result.err, "MsgConnect of ID XB failed")) << result.err;
  EXPECT_TRUE(Has(result.err, "stopping")) << result.err;
  std::vector<std::string> trace = SplitLines(ReadFile(trace_));
  // No AddMsg follows the refused connect, but the shutdown still goes through RemoveConnectInfo,
  // Fini, RemoveNotify and the delete.
  EXPECT_EQ((std::vector<std::string>{"Factory", "Init msgproxy-log", "AddNotify",
                                      "AddConnectInfo key= id=XB push=fake:1 pull=fake",
                                      "MsgConnect XB mode=0", "RemoveConnectInfo XB", "Fini",
                                      "RemoveNotify", "Delete"}),
            trace);
}

TEST_F(HostToolTest, SignalsQueryAndStopTheRun) {
  RunResult result = Run({"--library", MSGPROXY_HOST_FAKE_MODULE_PATH, "--connect", "A=fake:1",
                          "--sub", "A:K1", "--query", "A:K1"},
                         {}, [](pid_t pid, const fs::path& out) {
                           // SIGUSR1 ends a process that has no handler for it, so the test waits
                           // for output that shows the tool at work before it sends the signal.
                           // Without --seconds the run goes on until SIGINT. A wait that fails
                           // leaves only the lambda, and Run's 60 s limit then stops the tool.
                           ASSERT_TRUE(WaitForOutput(out, "status 100 logged in"));
                           kill(pid, SIGUSR1);
                           ASSERT_TRUE(WaitForOutput(out, "Query A:K1"));
                           kill(pid, SIGINT);
                         });
  EXPECT_EQ(0, result.exit_code) << result.err;
  EXPECT_TRUE(Has(result.out, "Summary after")) << result.out;
  std::vector<std::string> trace = SplitLines(ReadFile(trace_));
  // One snapshot on SIGUSR1, one at the end; then the orderly shutdown.
  EXPECT_EQ(2, std::count(trace.begin(), trace.end(), "ExecQuery A:K1 0 0 0"));
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ("Delete", trace.back());
}

TEST_F(HostToolTest, LiveViewRedrawsInPlaceOnATerminal) {
  int master = -1;
  struct winsize size {};
  size.ws_col = 160;
  size.ws_row = 40;
  // The tool gets the slave side as its stdout through terminal_, and the test reads from the
  // master what a terminal would receive. The size is given here, since a new pseudo-terminal has
  // none.
  ASSERT_EQ(0, openpty(&master, &terminal_, nullptr, nullptr, &size));
  std::string screen;
  // Half a second at a refresh of 100 ms leaves room for several drawings, of which the test needs
  // two. The output has to be read while the tool runs, since a full terminal buffer would block
  // its writes.
  RunResult result =
      Run({"--library", MSGPROXY_HOST_FAKE_MODULE_PATH, "--connect", "A=fake:1", "--sub", "A:K1",
           "--seconds", "0.5", "--refresh", "100"},
          {{"TERM", "xterm"}}, [&](pid_t, const fs::path&) { screen = ReadTerminal(master); });
  close(master);
  EXPECT_EQ(0, result.exit_code) << result.err;
  size_t enter = screen.find("\x1b[?1049h");  // the alternate screen
  size_t hide = screen.find("\x1b[?25l");
  size_t first = screen.find("\x1b[H");  // each drawing starts at the top left corner
  // A second jump to the top left corner shows that the view was drawn again in place. Starting at
  // first + 1 keeps the search from finding the same one.
  size_t second = screen.find("\x1b[H", first + 1);
  size_t show = screen.rfind("\x1b[?25h");
  // Searched from the end, so that the part before it holds all drawings of the live view.
  size_t leave = screen.rfind("\x1b[?1049l");
  ASSERT_NE(std::string::npos, enter) << screen;
  ASSERT_NE(std::string::npos, hide) << screen;
  ASSERT_NE(std::string::npos, second) << "drawn once only: " << screen;
  ASSERT_NE(std::string::npos, show) << screen;
  ASSERT_NE(std::string::npos, leave) << screen;
  // The alternate screen and the hidden cursor have to come before the first drawing, or it would
  // overwrite the user's own screen.
  EXPECT_LT(enter, first);
  EXPECT_LT(hide, first);
  EXPECT_LT(second, leave);
  EXPECT_TRUE(Has(screen.substr(0, leave), "Ctrl-C stops")) << screen;
  // On the terminal's own screen afterwards: the last view, then the summary.
  const std::string after = screen.substr(leave);
  EXPECT_TRUE(Has(after, "Connections")) << screen;
  EXPECT_TRUE(Has(after, "Summary after")) << screen;
  EXPECT_FALSE(Has(after, "Ctrl-C stops")) << screen;
}

// Every line the live view draws fits in 80 columns, whatever the terminal's width.
TEST_F(HostToolTest, LiveViewFitsIn80ColumnsAndFollowsAResize) {
  int master = -1;
  struct winsize size {};
  size.ws_col = 200;
  size.ws_row = 50;
  ASSERT_EQ(0, openpty(&master, &terminal_, nullptr, nullptr, &size));
  int slave_copy = dup(terminal_);  // for the resize, after the child has its own
  std::string screen;
  std::vector<std::string> args = FakeArgs();
  args.insert(args.end(), {"--seconds", "1.5", "--refresh", "3000"});
  RunResult result = Run(args, SecretEnv(), [&](pid_t pid, const fs::path&) {
    bool resized = false;
    screen = ReadTerminal(master, [&](const std::string& so_far) {
      // The word "Items" shows that a drawing for 200 columns has begun, and `resized` makes the
      // change happen only once.
      if (!resized && Has(so_far, "Items")) {
        // The next drawing is 3 s away: only the resize can bring one sooner.
        struct winsize narrow {};
        narrow.ws_col = 60;
        narrow.ws_row = 50;
        ioctl(slave_copy, TIOCSWINSZ, &narrow);
        close(slave_copy);  // the child's copy is the only one left again
        slave_copy = -1;
        // Sent after the size has changed, so the tool finds the new one when it asks. The test
        // sends it by hand because this is not the tool's controlling terminal, and the kernel
        // signals a resize only to a terminal's foreground process group.
        kill(pid, SIGWINCH);
        resized = true;
      }
    });
  });
  // Still open here only if "Items" never appeared.
  if (slave_copy >= 0) close(slave_copy);
  close(master);
  EXPECT_EQ(0, result.exit_code) << result.err;
  const size_t leave = screen.rfind("\x1b[?1049l");
  ASSERT_NE(std::string::npos, leave) << screen;
  std::vector<std::string> drawings;
  // Cuts the output into one text per drawing, each from its jump to the top left corner up to the
  // next one. After the last jump find gives npos, the largest size_t, so min picks `leave` as the
  // end and the loop stops.
  for (size_t at = screen.find("\x1b[H"); at != std::string::npos && at < leave;) {
    size_t next = screen.find("\x1b[H", at + 1);
    drawings.push_back(screen.substr(at, std::min(next, leave) - at));
    at = next;
  }
  ASSERT_GE(drawings.size(), 2u) << "no drawing after the resize: " << screen;
  auto rows = [](const std::string& drawing) {
    std::vector<std::string> lines;
    for (std::string line : SplitLines(drawing)) {
      // Control sequences take no columns on the screen, so they are erased before the lengths are
      // compared.
      for (const char* code : {"\x1b[H", "\x1b[K", "\x1b[J", "\x1b[?25l", "\x1b[?1049h", "\r"}) {
        for (size_t at = line.find(code); at != std::string::npos; at = line.find(code)) {
          line.erase(at, std::strlen(code));
        }
      }
      lines.push_back(line);
    }
    return lines;
  };
  // The first drawing was made for 200 columns, so here the fixed limit of 80 applies.
  for (const std::string& line : rows(drawings.front())) {
    EXPECT_LE(line.size(), 80u) << line;
  }
  // At 60 columns a line may have 59 characters, which leaves the last column free.
  for (const std::string& line : rows(drawings.back())) {
    EXPECT_LE(line.size(), 59u) << "after the resize to 60 columns: " << line;
  }
}

TEST_F(HostToolTest, SnapshotOnUsr1GoesToAFileWhileTheLiveViewRuns) {
  int master = -1;
  struct winsize size {};
  size.ws_col = 100;
  size.ws_row = 40;
  ASSERT_EQ(0, openpty(&master, &terminal_, nullptr, nullptr, &size));
  std::string screen;
  RunResult result = Run({"--library", MSGPROXY_HOST_FAKE_MODULE_PATH, "--connect", "A=fake:1",
                          "--sub", "A:K1", "--query", "A:K1", "--refresh", "100"},
                         {{"TERM", "xterm"}}, [&](pid_t pid, const fs::path&) {
                           // The callback sees the whole output each time, so without these flags
                           // each further read would send another signal. SIGINT waits for the
                           // message that names the file, so the run does not end before the
                           // snapshot is written.
                           bool asked = false;
                           bool stopped = false;
                           screen = ReadTerminal(master, [&](const std::string& so_far) {
                             if (!asked && Has(so_far, "logged in")) {
                               kill(pid, SIGUSR1);
                               asked = true;
                             }
                             if (asked && !stopped && Has(so_far, "snapshot written to ")) {
                               kill(pid, SIGINT);
                               stopped = true;
                             }
                           });
                         });
  close(master);
  EXPECT_EQ(0, result.exit_code) << result.err;
  std::vector<fs::path> files;
  // The tool runs in dir_, so a file it creates under a relative name ends up there. One SIGUSR1
  // has to give exactly one file.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().filename().string().rfind("msgproxy-snapshot-", 0) == 0) {
      files.push_back(entry.path());
    }
  }
  ASSERT_EQ(1u, files.size()) << screen;
  const std::string snapshot = ReadFile(files.front());
  EXPECT_TRUE(Has(snapshot, "Query A:K1")) << snapshot;
  EXPECT_TRUE(Has(snapshot, "rec-4")) << snapshot;
  EXPECT_TRUE(Has(screen, "snapshot written to " + files.front().filename().string())) << screen;
}

// The real module against a loopback port that refuses connections (bound, not listening).
TEST_F(HostToolTest, RealModuleReportsTheRetryForARefusedPort) {
  // Kept for the whole test: while it holds the port, no other program can listen there and accept
  // the connection.
  test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  std::string endpoint = "127.0.0.1:" + std::to_string(refusing.port());
  // Mode 1 is HTTP over the module's socket: its address is the push host text, here with the
  // refusing port, and its connect CID comes from an access key of four fields.
  const std::string key = std::string("Qel:Client-7c1d:") + kAccessKey + ":Desk";

  RunResult result = Run(
      {"--library", MSGPROXY_MODULE_PATH, "--connect",
       "A=" + endpoint + ":" + std::to_string(refusing.port()) + ",pull=" + endpoint + ",mode=1",
       "--sub", "A:600000", "--access-key", key, "--json", "--seconds", "2"});
  // A server that cannot be reached does not fail the run, since no --expect-login is given.
  EXPECT_EQ(0, result.exit_code) << result.err;
  for (const std::string& line : SplitLines(result.out)) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  // The access key reaches neither the output nor the module's log.
  ExpectNoSecrets(result);
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "msgproxy-log")) {
    EXPECT_FALSE(Has(ReadFile(entry.path()), kAccessKey)) << entry.path();
  }
  // Without an accepted connect nothing can report a retry, so the rest is skipped; the checks for
  // secrets and for JSON have already run by then.
  if (Has(result.err, "MsgConnect of ID A failed")) {
    GTEST_SKIP() << "this module puts no ID on a connection worker yet; the tool reported it";
  }
  bool retrying = false;
  for (const std::string& line : SplitLines(result.out)) {
    nlohmann::json json = nlohmann::json::parse(line);
    if (json["kind"] == "status" && json["code"] == 200 && json["id"] == "A") {
      EXPECT_EQ("connect failed, retrying", json["words"]);
      retrying = true;
    }
  }
  EXPECT_TRUE(retrying) << result.out;
}

// --mode 2 against the simulator's pull pages: the plain login on the HTTP pull and a
// version-101 login (its challenge answered) on the message pull, with records poll by poll.
TEST_F(HostToolTest, Mode2LogsInAndGetsRecordsThroughThePullPages) {
  struct Case {
    const char* name;
    std::vector<std::string> user;  // --user arguments, none for the plain login
    const char* pages;
    const char* session;  // how the simulator names the channel's session
  };
  const Case kCases[] = {
      {"HTTP pull", {}, "/HttpPull/", "httppull#"},
      {"message pull", {"--user", "SIM1=trader1,version=101,cred1=TK-trader1,cred2=CR-trader1"},
       "/MsgPull/", "msgpull#"},
  };
  // Used three times: as the tool's environment, in the simulator's scenario, so that both sides
  // share the pass phrase and prefixes, and at the end as the texts that must not appear in the
  // output.
  const std::map<std::string, std::string> settings = {
      {"MSGPROXY_HOST_ACCESS_KEY", "SIM:DEMO-0001:ACCESS-KEY:1"},
      {"MSGPROXY_PASS_PHRASE", "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b"},
      {"MSGPROXY_SERVER_PREFIX", "SrvPfx7"},
      {"MSGPROXY_CLIENT_PREFIX", "CliPfx7"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nlohmann::json scenario = nlohmann::json::parse(sim::DefaultScenarioText());
    scenario["settings"] = {{"pass_phrase", settings.at("MSGPROXY_PASS_PHRASE")},
                            {"server_prefix", settings.at("MSGPROXY_SERVER_PREFIX")},
                            {"client_prefix", settings.at("MSGPROXY_CLIENT_PREFIX")}};
    // Each case has a simulator of its own, so the recorder holds the events of one login only.
    sim::CSimulator simulator(sim::ParseScenario(scenario, 20251222));
    std::string error;
    ASSERT_TRUE(simulator.Start(sim::SimOptions{}, &error)) << error;
    // The push host is the pull pages' host and port; the push port is never used in mode 2.
    const std::string pages = "127.0.0.1:" + std::to_string(simulator.http_port());
    // The tool itself checks for a login within 5 s and for 3 records, and ends with 6 or 7 if one
    // of them is not met, so status 0 covers both.
    std::vector<std::string> args = {"--library", MSGPROXY_MODULE_PATH, "--json", "--connect",
                                     "SIM1=" + pages + ":" + std::to_string(simulator.push_port()) +
                                         ",pull=" + pages,
                                     "--mode", "2", "--sub", "SIM1:600001", "--expect-login", "5",
                                     "--expect-records", "3", "--seconds", "4"};
    args.insert(args.end(), c.user.begin(), c.user.end());
    RunResult result = Run(args, settings);
    // Stopped before its events are read, so the list is complete.
    simulator.Stop();
    EXPECT_EQ(0, result.exit_code) << result.err << result.out;
    size_t polls = 0;
    size_t other_pages = 0;
    std::vector<std::string> sessions;
    for (const nlohmann::json& event : simulator.recorder().Events()) {
      if (event["type"] == "accept") sessions.push_back(event["peer"]);
      if (event["type"] != "http") continue;
      const std::string target = event["target"];
      if (target.rfind(std::string(c.pages) + "getdata.aspx", 0) == 0) ++polls;
      if (target.rfind("/HttpPull/", 0) == 0 || target.rfind("/MsgPull/", 0) == 0) {
        // Adds 1 for a page of the other pull channel: in the "HTTP pull" case a target under
        // /MsgPull/ counts and one under /HttpPull/ does not.
        other_pages += target.rfind(c.pages, 0) == 0 ? 0 : 1;
      }
    }
    // Two polls or more show that the client kept asking after the first answer.
    EXPECT_GE(polls, 2u);
    EXPECT_EQ(0u, other_pages);
    // One session, the channel's: nothing came to the push port.
    ASSERT_EQ(1u, sessions.size());
    EXPECT_EQ(0u, sessions[0].rfind(c.session, 0)) << sessions[0];
    for (const std::string& line : SplitLines(result.out)) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON on stdout: " << line;
    }
    for (const auto& [name, value] : settings) {
      // A failure names the setting and not its value.
      EXPECT_FALSE(Has(result.out + result.err, value)) << name;
    }
  }
}

// --mode 1 against the simulator's HTTP socket pages: the plain login and a version-101 login
// (its challenge reply posted as a command) on the connect page's stream, the subscriptions
// posted to the command page, records on the stream; nothing reaches the push port.
TEST_F(HostToolTest, Mode1LogsInAndGetsRecordsOverTheHttpSocket) {
  struct Case {
    const char* name;
    std::vector<std::string> user;  // --user arguments, none for the plain login
    const char* login;              // the command the connect request carries
  };
  const Case kCases[] = {
      {"plain login", {}, "C1{"},
      {"version 101", {"--user", "SIM1=trader1,version=101,cred1=TK-trader1,cred2=CR-trader1"},
       "CL{"},
  };
  const std::map<std::string, std::string> settings = {
      {"MSGPROXY_HOST_ACCESS_KEY", "SIM:DEMO-0001:ACCESS-KEY:1"},
      {"MSGPROXY_PASS_PHRASE", "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b"},
      {"MSGPROXY_SERVER_PREFIX", "SrvPfx7"},
      {"MSGPROXY_CLIENT_PREFIX", "CliPfx7"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nlohmann::json scenario = nlohmann::json::parse(sim::DefaultScenarioText());
    scenario["settings"] = {{"pass_phrase", settings.at("MSGPROXY_PASS_PHRASE")},
                            {"server_prefix", settings.at("MSGPROXY_SERVER_PREFIX")},
                            {"client_prefix", settings.at("MSGPROXY_CLIENT_PREFIX")}};
    sim::CSimulator simulator(sim::ParseScenario(scenario, 20251222));
    std::string error;
    ASSERT_TRUE(simulator.Start(sim::SimOptions{}, &error)) << error;
    // The push host text names the HTTP pages' host and port; the push port is never used.
    const std::string pages = "127.0.0.1:" + std::to_string(simulator.http_port());
    std::vector<std::string> args = {"--library", MSGPROXY_MODULE_PATH, "--json", "--connect",
                                     "SIM1=" + pages + ":" + std::to_string(simulator.push_port()) +
                                         ",pull=" + pages,
                                     "--mode", "1", "--sub", "SIM1:600001", "--expect-login", "5",
                                     "--expect-records", "3", "--seconds", "3"};
    args.insert(args.end(), c.user.begin(), c.user.end());
    RunResult result = Run(args, settings);
    simulator.Stop();
    EXPECT_EQ(0, result.exit_code) << result.err << result.out;
    size_t connects = 0;
    size_t commands = 0;
    std::vector<std::string> sessions;
    std::vector<std::string> texts;
    // Sorts what the simulator recorded: "accept" events give the sessions, "text" events the
    // commands and "http" events the page requests.
    for (const nlohmann::json& event : simulator.recorder().Events()) {
      if (event["type"] == "accept") sessions.push_back(event["peer"]);
      if (event["type"] == "text") texts.push_back(event["text"]);
      if (event["type"] != "http") continue;
      const std::string target = event["target"];
      // The connect CID comes from the access key: its second field, DEMO-0001, stands in the
      // request as DEMO;0001.
      if (target.rfind("/hpsvrmsg/conn.aspx?CID=DEMO;0001", 0) == 0) ++connects;
      if (target.rfind("/hpsvrmsg/cmd.aspx?CID=", 0) == 0) ++commands;
    }
    // One connect request for the whole run: the stream stayed open and was not started again.
    EXPECT_EQ(1u, connects);
    EXPECT_GE(commands, 2u) << "the client tag and the subscription";
    ASSERT_EQ(1u, sessions.size());
    ASSERT_FALSE(texts.empty());
    // The login has to be the first command. Its opening characters tell the two ways apart, C1{
    // for the plain login and CL{ for version 101.
    EXPECT_EQ(0u, texts[0].rfind(c.login, 0)) << texts[0];
    // Looks for the C4 command that carries the Key; its position is left open, since other
    // commands may come before it.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
      return text.rfind("C4{", 0) == 0 && text.find("600001") != std::string::npos;
    })) << "the subscription came over the command page";
    for (const std::string& line : SplitLines(result.out)) {
      EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON on stdout: " << line;
    }
    for (const auto& [name, value] : settings) {
      EXPECT_FALSE(Has(result.out + result.err, value)) << name;
    }
  }
}

// ParseHostOptions accepts an empty list, as the Defaults test shows, so the status 2 for an empty
// command line comes from the tool itself.
TEST_F(HostToolTest, NoArgumentsPrintTheUsageAndExit2) {
  RunResult result = Run({});
  EXPECT_EQ(2, result.exit_code);
  EXPECT_TRUE(Has(result.err, "Usage: msgproxy-host --connect ID=HOST:PORT")) << result.err;
  EXPECT_TRUE(Has(result.err, "--help")) << result.err;
  EXPECT_EQ("", result.out);
  RunResult help = Run({"--help"});
  for (const char* line :
       {"6    --expect-login", "7    --expect-records", "2    a wrong command"}) {
    EXPECT_TRUE(Has(help.out, line)) << help.out;
  }
}

// ---- the exit statuses of real runs: the module against the bundled simulator ----

struct ExitCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  // "@DOWN" stands for a loopback port that refuses connections.
  std::vector<std::string> args;  // "@PUSH" and "@PULL" stand for the simulator's ports
  bool with_key;                  // the simulator's access key in MSGPROXY_HOST_ACCESS_KEY
  int exit_code;
  const char* on_stderr;     // a text of the tool's own messages ("" for none)
  const char* module_error;  // a text of a "module_error" JSON line ("" for none)
};

// Takes Run and the fresh directory from HostToolTest and one ExitCase for each test instance.
class HostExitTest : public HostToolTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(HostExitTest, ExitsWithItsStatusAndSaysWhy) {
  const ExitCase& c = GetParam();
  sim::CSimulator simulator(
      sim::ParseScenario(nlohmann::json::parse(sim::DefaultScenarioText()), 20251222));
  std::string error;
  ASSERT_TRUE(simulator.Start(sim::SimOptions{}, &error)) << error;
  // Has to live until Run returns, as it keeps the refusing port reserved.
  test::RefusingPort down;
  std::vector<std::string> args = {"--library", MSGPROXY_MODULE_PATH, "--json"};
  // A copy, since the placeholders are replaced in it and the parameter is const.
  for (std::string arg : c.args) {
    for (const auto& [name, port] : {std::pair<std::string, int>{"@PUSH", simulator.push_port()},
                                     std::pair<std::string, int>{"@PULL", simulator.http_port()},
                                     std::pair<std::string, int>{"@DOWN", down.port()}}) {
      // Ends because a port number holds no '@', so each pass leaves one placeholder less.
      for (size_t at = arg.find(name); at != std::string::npos; at = arg.find(name)) {
        arg.replace(at, name.size(), std::to_string(port));
      }
    }
    args.push_back(arg);
  }
  std::map<std::string, std::string> env;
  // Without with_key the variable is not set at all, because Run drops inherited names that start
  // with MSGPROXY_HOST_.
  if (c.with_key) env["MSGPROXY_HOST_ACCESS_KEY"] = "SIM:DEMO-0001:ACCESS-KEY:1";
  RunResult result = Run(args, env);
  simulator.Stop();
  EXPECT_EQ(c.exit_code, result.exit_code) << result.err;
  // An empty text means that the case expects no particular message; stderr need not be empty.
  if (*c.on_stderr) {
    EXPECT_TRUE(Has(result.err, c.on_stderr)) << result.err;
  }
  std::vector<std::string> module_errors;
  for (const std::string& line : SplitLines(result.out)) {
    // With false as the third argument a line that is not JSON gives a discarded value and no
    // exception, and the next check reports the line.
    nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "not JSON on stdout: " << line;
    if (json["kind"] == "module_error") module_errors.push_back(json["text"]);
  }
  if (*c.module_error) {
    EXPECT_TRUE(std::any_of(module_errors.begin(), module_errors.end(),
                            [&](const std::string& text) { return Has(text, c.module_error); }))
        << result.out;
  }
  EXPECT_FALSE(Has(result.out + result.err, "SIM:DEMO-0001:ACCESS-KEY:1"));
}

// The times decide which end a case reaches. ServerDown has a login deadline of 2.5 s in a run of
// 10 s, so the deadline passes first; RunEndsBeforeTheLoginDeadline has 30 s in a run of 1 s, so
// the run ends first. Both give 6, and only the message tells them apart. RecordsUnmet asks for
// 1000 records in 2 s and gives 7. PullRefusedIsShownAndTheRunGoesOn gives 0, since it sets no
// --expect-records.
INSTANTIATE_TEST_SUITE_P(
    Runs, HostExitTest,
    ::testing::Values(
        ExitCase{"ExpectationsMet",
                 {"--connect", "SIM1=127.0.0.1:@PUSH,pull=127.0.0.1:@PULL", "--sub", "SIM1:600001",
                  "--expect-login", "5", "--expect-records", "3", "--seconds", "2.5"},
                 true,
                 0,
                 "",
                 ""},
        ExitCase{"RecordsUnmet",
                 {"--connect", "SIM1=127.0.0.1:@PUSH,pull=127.0.0.1:@PULL", "--sub", "SIM1:600001",
                  "--sub", "SIM1:NEWS:1", "--expect-records", "1000", "--seconds", "2"},
                 true,
                 7,
                 "--expect-records 1000: too few records received: SIM1:600001 ",
                 ""},
        ExitCase{"ServerDown",
                 {"--connect", "SIM1=127.0.0.1:@DOWN,mode=3", "--sub", "SIM1:600001",
                  "--expect-login", "2.5", "--seconds", "10"},
                 true,
                 6,
                 "not logged in within 2.5 s: SIM1 (203 push connection failed)",
                 ""},
        ExitCase{
            "RunEndsBeforeTheLoginDeadline",
            {"--connect", "SIM1=127.0.0.1:@DOWN,mode=3", "--expect-login", "30", "--seconds", "1"},
            true,
            6,
            "not logged in when the run ended: SIM1 (",
            ""},
        ExitCase{"WrongKey",
                 {"--connect", "SIM1=127.0.0.1:@PUSH,pull=127.0.0.1:@PULL", "--access-key",
                  "NOT:THE-KEY:AT:ALL", "--expect-login", "2.5"},
                 false,
                 6,
                 "SIM1 (202 login failed)",
                 "Login refused by the server: D1 result 01"},
        ExitCase{
            "NoAccessKey",
            {"--connect", "SIM1=127.0.0.1:@PUSH,pull=127.0.0.1:@PULL", "--expect-login", "2.5"},
            false,
            6,
            "warning: no access key (--access-key or $MSGPROXY_HOST_ACCESS_KEY)",
            // The automatic mode's HTTP socket needs the connect CID of a key of four fields.
            "Http Socket Init Fail: the access key does not have four fields"},
        ExitCase{
            "NoSharedSettings",
            {"--connect", "SIM1=127.0.0.1:@PUSH,pull=127.0.0.1:@PULL", "--user",
             "SIM1=trader1,version=101,cred1=TK-trader1,cred2=CR-trader1", "--expect-login", "2.5"},
            true,
            6,
            "warning: MSGPROXY_PASS_PHRASE is not set: the version-101 login of trader1 "
            "cannot be built",
            "Key login of UID=trader1 cannot be built: shared settings unusable: "
            "MSGPROXY_PASS_PHRASE is not set"},
        ExitCase{"PullRefusedIsShownAndTheRunGoesOn",
                 {"--connect", "SIM1=127.0.0.1:@PUSH,pull=127.0.0.1:@PULL", "--sub", "SIM1:NOKEY",
                  "--expect-login", "5", "--seconds", "2.5"},
                 true,
                 0,
                 "",
                 "Pull Data Refused: RC02 unknown Key, kind 1 ID=SIM1 Key=NOKEY"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace msgproxy::host
