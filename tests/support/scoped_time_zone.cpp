/*
 * Saves the TZ variable, lets a test replace it, and restores it on destruction, calling tzset
 * after each change so that the C library picks it up.
 */
#include "support/scoped_time_zone.h"

#include <cstdlib>
#include <ctime>

namespace msgproxy::test {

ScopedTimeZone::ScopedTimeZone() {
  const char* old = std::getenv("TZ");
  had_zone_ = old != nullptr;
  // Copied, because a later setenv may invalidate the pointer from getenv.
  if (had_zone_) old_zone_ = old;
}

ScopedTimeZone::ScopedTimeZone(const char* zone) : ScopedTimeZone() { Use(zone); }

ScopedTimeZone::~ScopedTimeZone() {
  // An unset TZ differs from an empty one, hence the flag.
  if (had_zone_) {
    setenv("TZ", old_zone_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void ScopedTimeZone::Use(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

}  // namespace msgproxy::test
