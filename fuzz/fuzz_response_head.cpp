// Feeds arbitrary bytes to the reading of a response head: it must never crash, must record
// nothing for a head over the limit, and must record only whole "name: value" pairs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> headers;
  bool ok = msgproxy::ParseResponseHead(raw, &headers);
  if (ok != (size + 1 <= msgproxy::kRawHeadLimit)) abort();
  if (!ok && !headers.empty()) abort();
  if (headers.size() % 2 != 0) abort();
  for (size_t i = 0; i < headers.size(); i += 2) {
    const std::string& name = headers[i];
    if (name.empty() || name.find(':') != std::string::npos) abort();
    if (name.find('\r') != std::string::npos || headers[i + 1].find('\r') != std::string::npos) {
      abort();
    }
    if (raw.find(name + ": " + headers[i + 1]) == std::string_view::npos) abort();
  }
  return 0;
}
