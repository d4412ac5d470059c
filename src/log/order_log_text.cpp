/*
 * Splits the header's first line after its fifth field, passes the front through LogSafeText and
 * reduces the rest to a count.
 */
#include "log/order_log_text.h"

#include <algorithm>

#include "log/log_text.h"

namespace msgproxy {
namespace {

constexpr size_t kFixedFields = 5;  // MsgID, Token, API, BinLen, Timeout
constexpr size_t kLogLimit = 256;

}  // namespace

std::string OrderLogText(std::string_view header_line, size_t data_length) {
  const std::string_view line = header_line.substr(0, header_line.find("\r\n"));
  size_t fixed_end = 0;
  size_t fields = 0;
  // Each turn moves fixed_end just past the next ';', or to the line end when fields run out.
  while (fixed_end < line.size() && fields < kFixedFields) {
    const size_t next = line.find(';', fixed_end);
    fixed_end = next == std::string_view::npos ? line.size() : next + 1;
    ++fields;
  }
  std::string_view fixed = line.substr(0, fixed_end);
  if (!fixed.empty() && fixed.back() == ';') fixed.remove_suffix(1);
  const std::string_view rest = line.substr(fixed_end);
  // Counts separators, not names: "a=1;b=2" gives 2, and a ';' inside a value adds one.
  const size_t pairs = rest.empty() ? 0 : std::count(rest.begin(), rest.end(), ';') + 1;
  return LogSafeText(fixed, kLogLimit) + " pairs=" + std::to_string(pairs) +
         " data=" + std::to_string(data_length) + " bytes";
}

}  // namespace msgproxy
