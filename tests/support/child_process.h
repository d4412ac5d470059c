// Running a test of this binary again in a fresh child process, for behaviour that only a new
// process shows (the log before its first storage(), settings read once at load).
#ifndef MSGPROXY_TESTS_SUPPORT_CHILD_PROCESS_H_
#define MSGPROXY_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

namespace msgproxy::test {

// Runs this test binary with --gtest_filter=`filter`, the current environment plus `env`
// ("NAME=value" entries) and MSGPROXY_TEST_CHILD=1. Returns the child's exit status (0 when its
// tests passed), or -1 when it could not be started, was killed by a signal, or outlived
// `limit` (it is then killed). The child writes to this process's standard output and error.
int RunSelfInChild(const std::string& filter, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(120000));

// Whether this process was started by RunSelfInChild.
bool IsTestChild();

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// The lines of `text` without their line ends; a last line without an end counts too.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_CHILD_PROCESS_H_
