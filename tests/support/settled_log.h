// Reading a LogCapture once every line written before the call has reached it.
//
// A flush can come back early when the writer flushes on its own (it does after every error
// line), so these helpers write a marker line and wait until it arrives: lines are delivered
// in order, so everything written before the marker is in by then.
#ifndef MSGPROXY_TESTS_SUPPORT_SETTLED_LOG_H_
#define MSGPROXY_TESTS_SUPPORT_SETTLED_LOG_H_

#include <cstddef>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace msgproxy::test {

// Every line captured so far, including all lines written before the call (the marker left
// out). Waits at most 5 s for the marker.
std::vector<std::string> SettledLines(LogCapture& log);
// How many of those lines contain `text`.
size_t SettledCount(LogCapture& log, const std::string& text);

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_SETTLED_LOG_H_
