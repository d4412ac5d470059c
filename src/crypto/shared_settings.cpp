/*
 * Reads three settings from environment variables and checks the form of each. LoadSharedSettings
 * passes every variable through ReadSetting before it decides, so one call reports all the bad
 * ones together. Problem texts are built from variable names and fixed wording, which keeps the
 * values out of them.
 */
#include "crypto/shared_settings.h"

#include <cstdlib>
#include <utility>

namespace msgproxy {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsPrefixText(const std::string& text) {
  if (text.size() != kPrefixLength) return false;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fail the
  // control-character test. The length counts bytes, not characters of a multibyte encoding.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Reads `name` into `*value`; on failure adds a sentence about the variable to `*problems`.
void ReadSetting(const GetEnvFunction& getenv, const char* name, bool (*valid)(const std::string&),
                 const char* requirement, std::string* value, std::string* problems) {
  // Calling an empty std::function would throw, so without a reader each variable counts as not
  // set.
  const char* text = getenv ? getenv(name) : nullptr;
  const char* problem = nullptr;
  if (text == nullptr || *text == '\0') {
    problem = " is not set";
  } else {
    *value = text;
    if (!valid(*value)) problem = requirement;
  }
  if (problem == nullptr) return;
  if (!problems->empty()) *problems += "; ";
  *problems += name;
  *problems += problem;
}

}  // namespace

bool IsGuidText(const std::string& text) {
  if (text.size() != kPassPhraseLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the hyphens at 8, 13, 18 and 23, leaving 24 to 35 for the
    // last 12 digits.
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

bool LoadSharedSettings(const GetEnvFunction& getenv, SharedSettings* out, std::string* error) {
  SharedSettings settings;
  std::string problems;
  ReadSetting(getenv, kPassPhraseVariable, IsGuidText,
              " must be 36 characters in GUID form (8-4-4-4-12 hexadecimal digits with hyphens)",
              &settings.pass_phrase, &problems);
  ReadSetting(getenv, kServerPrefixVariable, IsPrefixText,
              " must be 7 characters without control characters", &settings.server_prefix,
              &problems);
  ReadSetting(getenv, kClientPrefixVariable, IsPrefixText,
              " must be 7 characters without control characters", &settings.client_prefix,
              &problems);
  // A null `out` replaces any report about the variables.
  if (!problems.empty() || out == nullptr) {
    if (error != nullptr) *error = out == nullptr ? "no place for the shared settings" : problems;
    return false;
  }
  *out = std::move(settings);
  return true;
}

bool LoadSharedSettings(SharedSettings* out, std::string* error) {
  return LoadSharedSettings([](const char* name) { return std::getenv(name); }, out, error);
}

}  // namespace msgproxy
