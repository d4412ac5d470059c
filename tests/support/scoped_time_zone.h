// The process's time zone set for the length of a test, so that local dates and times are fixed.
#ifndef MSGPROXY_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
#define MSGPROXY_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_

#include <string>

namespace msgproxy::test {

// Remembers TZ when made and puts it back (with tzset) when it goes. Main thread of a test,
// while no other thread reads local time; it cannot fail.
class ScopedTimeZone {
 public:
  // Changes nothing until Use.
  ScopedTimeZone();
  // Uses `zone` at once (a POSIX TZ text such as "UTC" or "CST-8").
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Sets TZ to `zone` and calls tzset.
  void Use(const char* zone);

 private:
  bool had_zone_ = false;
  std::string old_zone_;
};

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
