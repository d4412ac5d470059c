// Texts of the module's log as tests expect them: an address as a line shows it, the local day
// and the daily file it names after that day.
#ifndef MSGPROXY_TESTS_SUPPORT_LOG_TEXTS_H_
#define MSGPROXY_TESTS_SUPPORT_LOG_TEXTS_H_

#include <string>

namespace msgproxy::test {

// `address` as the log writes "%x" of it: lower-case hexadecimal without a prefix.
std::string AddressText(const void* address);

// yyyy-mm-dd of the local date now.
std::string LocalDayText();

// The daily file Pax_MsgZuvo_<day>.log in `dir` for `day_before` (a LocalDayText taken before
// the lines were written); when that file is missing, the one of today, so that a test that
// runs over midnight still finds it.
std::string DailyLogFile(const std::string& dir, const std::string& day_before);

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_LOG_TEXTS_H_
