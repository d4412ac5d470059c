// Writing JSON without a library: string escaping for the module's 8-bit texts and a builder
// of one JSON object per line.
#ifndef MSGPROXY_TOOLS_HOST_JSON_LINE_H_
#define MSGPROXY_TOOLS_HOST_JSON_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace msgproxy::host {

// Appends `text` to `out` as a JSON string literal, quotes included. '"' and '\' are escaped,
// control bytes (below 0x20, and 0x7f) become \n, \t, ... or \u00XX, valid UTF-8 sequences
// are kept, and every byte that is not part of a valid UTF-8 sequence becomes \u00XX of its
// value, so the result is always valid UTF-8 JSON.
void AppendJsonString(std::string* out, std::string_view text);
std::string JsonString(std::string_view text);

// Builds one JSON object: members in the order they are added. Not thread-safe; one per line.
class CJsonLine {
 public:
  CJsonLine();
  CJsonLine& Str(std::string_view name, std::string_view value);
  CJsonLine& Int(std::string_view name, int64_t value);
  CJsonLine& Bool(std::string_view name, bool value);
  // `json` must already be a valid JSON value (an array or object built by the caller).
  CJsonLine& Raw(std::string_view name, std::string_view json);
  // The object's text, without a line end. The builder must not be used afterwards.
  std::string Finish();

 private:
  void Name(std::string_view name);
  std::string text_;
  bool first_ = true;
};

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_JSON_LINE_H_
