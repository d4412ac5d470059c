/*
 * Runs the current test binary again as a child process with a time limit, and offers temporary
 * directories and simple file reading. RunSelfInChild passes the gtest filter as an argument and a
 * marker variable in the environment. IsTestChild looks for that marker, so one test body can play
 * both the parent's and the child's part.
 */
#include "support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace msgproxy::test {

namespace {
constexpr const char* kChildVariable = "MSGPROXY_TEST_CHILD";
}  // namespace

int RunSelfInChild(const std::string& filter, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv = {exe.data(), filter_arg.data(), nullptr};

  std::vector<std::string> entries(env);
  entries.push_back(std::string(kChildVariable) + "=1");
  // The given entries replace variables of the same name.
  auto overridden = [&](const char* variable) {
    for (const auto& entry : entries) {
      // The compared length includes the '=', so an entry "A=1" replaces "A=2" but leaves "AB=2"
      // in place.
      size_t name = entry.find('=') + 1;
      if (std::strncmp(variable, entry.c_str(), name) == 0) return true;
    }
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  // envp points into the strings of entries, so entries must stay unchanged until posix_spawn has
  // returned.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG makes this return 0 while the child still runs, which lets the loop check the
    // deadline between naps.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool IsTestChild() { return std::getenv(kChildVariable) != nullptr; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "msgproxy-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failure here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace msgproxy::test
