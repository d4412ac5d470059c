/*
 * Takes typed fields out of one JSON object and turns each mismatch into a ScenarioError raised
 * through FailAt. The getters look their field up with Find, which notes the name in read_ whether
 * or not the object has it. Finish then holds the object's own keys against that set. It has to
 * run after the last getter, or fields still to be read would be reported as unknown.
 */
#include "tools/sim/json_fields.h"

#include "tools/sim/scenario.h"

namespace msgproxy::sim {

void FailAt(const std::string& path, const std::string& message) {
  throw ScenarioError(path.empty() ? message : path + ": " + message);
}

// type_name() answers "number" for whole numbers too, so integers are picked out first: 7 where a
// string is due reads "got integer".
std::string JsonTypeName(const nlohmann::json& value) {
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "number";
  return value.type_name();
}

JsonFields::JsonFields(const nlohmann::json& object, std::string path)
    : object_(object), path_(std::move(path)) {
  if (!object_.is_object()) FailAt(path_, "expected an object, got " + JsonTypeName(object_));
}

std::string JsonFields::PathOf(const std::string& name) const {
  return path_.empty() ? name : path_ + "." + name;
}

const nlohmann::json* JsonFields::Find(const char* name) {
  read_.insert(name);
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &*it;
}

int64_t JsonFields::Int(const char* name, std::optional<int64_t> fallback, int64_t min,
                        int64_t max) {
  const nlohmann::json* value = Find(name);
  if (value == nullptr) {
    if (!fallback) FailAt(PathOf(name), "missing field");
    // A fallback is returned as it is, without the check against min and max.
    return *fallback;
  }
  if (!value->is_number_integer()) {
    FailAt(PathOf(name), "expected an integer, got " + JsonTypeName(*value));
  }
  int64_t number = 0;
  // The parser stores non-negative integers as unsigned. One above INT64_MAX has to be caught
  // before the cast, which would turn 2^63 into a negative number and a misleading message.
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      FailAt(PathOf(name), "must be at most " + std::to_string(max));
    }
    number = static_cast<int64_t>(u);
  } else {
    number = value->get<int64_t>();
  }
  if (number < min || number > max) {
    FailAt(PathOf(name), "must be between " + std::to_string(min) + " and " + std::to_string(max) +
                             ", got " + std::to_string(number));
  }
  return number;
}

bool JsonFields::Bool(const char* name, std::optional<bool> fallback) {
  const nlohmann::json* value = Find(name);
  if (value == nullptr) {
    if (!fallback) FailAt(PathOf(name), "missing field");
    return *fallback;
  }
  if (!value->is_boolean()) FailAt(PathOf(name), "expected a boolean, got " + JsonTypeName(*value));
  return value->get<bool>();
}

std::string JsonFields::Text(const char* name, std::optional<std::string> fallback) {
  const nlohmann::json* value = Find(name);
  if (value == nullptr) {
    if (!fallback) FailAt(PathOf(name), "missing field");
    return *fallback;
  }
  if (!value->is_string()) FailAt(PathOf(name), "expected a string, got " + JsonTypeName(*value));
  return value->get<std::string>();
}

void JsonFields::Finish() const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (read_.count(it.key()) == 0) FailAt(PathOf(it.key()), "unknown field");
  }
}

}  // namespace msgproxy::sim
