// Reading one JSON object of a scenario field by field, with errors that name the field.
#ifndef MSGPROXY_TOOLS_SIM_JSON_FIELDS_H_
#define MSGPROXY_TOOLS_SIM_JSON_FIELDS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace msgproxy::sim {

// Reads the fields of one object. Every getter throws ScenarioError with the field's path
// ("connections[0].keys[1].width: ...") on a missing required field, a wrong type or a value
// out of range; Finish throws on a field that no getter asked for. Not thread-safe; the object
// must outlive the reader.
class JsonFields {
 public:
  // Throws unless `object` is a JSON object.
  JsonFields(const nlohmann::json& object, std::string path);

  // `fallback` empty: the field is required.
  int64_t Int(const char* name, std::optional<int64_t> fallback, int64_t min, int64_t max);
  bool Bool(const char* name, std::optional<bool> fallback);
  std::string Text(const char* name, std::optional<std::string> fallback);
  // The field's value, or null when absent; marks it as read.
  const nlohmann::json* Find(const char* name);
  // "path.name" (or "name" at the top).
  std::string PathOf(const std::string& name) const;
  // Throws naming the first field that was not read.
  void Finish() const;

 private:
  const nlohmann::json& object_;
  std::string path_;
  std::set<std::string> read_;
};

// Throws ScenarioError "<path>: <message>".
[[noreturn]] void FailAt(const std::string& path, const std::string& message);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_JSON_FIELDS_H_
