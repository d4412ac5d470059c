/*
 * Passes a table of records to LogStoredRecord and compares the one line each produces with the
 * full expected text. Each case gets its own log capture, so an extra or missing line shows up
 * against the case that caused it.
 */
#include "log/record_log_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace msgproxy {
namespace {

struct RecordLineCase {
  const char* name;
  std::string id;
  std::string key;
  int32_t index;
  std::string record;
  std::string expected;
};

// The short form is put together by hand, the long one (past the line buffer) with printf:
// both give the same line.
TEST(RecordLogLineTest, WritesOneLineOfTheStoredRecord) {
  // The expected line repeats all 2000 bytes, so a line cut at the buffer size would not match.
  const std::string long_record(2000, 'r');
  const std::vector<RecordLineCase> cases = {
      {"plain", "ID1", "K1", 4, "r4", "CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=4 sData=r4"},
      {"empty record", "ID1", "K1", 1, "", "CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=1 sData="},
      {"cut at its NUL", "ID2", "K9", 12, std::string("ab\0cd", 5),
       "CMsgFull::ProcTick ID=ID2 Key=K9 CurIdx=12 sData=ab"},
      {"largest index", "ID1", "K1", 2147483647, "x",
       "CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=2147483647 sData=x"},
      {"past the line buffer", "ID1", "K1", 7, long_record,
       "CMsgFull::ProcTick ID=ID1 Key=K1 CurIdx=7 sData=" + long_record},
  };
  for (const RecordLineCase& c : cases) {
    test::LogCapture capture;
    LogStoredRecord(c.id, c.key, c.index, c.record);
    const std::vector<std::string> lines = capture.Lines();
    // This has to be fatal: with no line captured, lines[0] would read outside the vector.
    ASSERT_EQ(1u, lines.size()) << c.name;
    EXPECT_EQ(c.expected, lines[0]) << c.name;
  }
}

}  // namespace
}  // namespace msgproxy
