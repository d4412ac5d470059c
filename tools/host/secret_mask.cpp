/*
 * Turns a secret into display text, a fixed mask or "(not set)" with an optional source; of the
 * value itself, only whether it is empty matters.
 */
#include "host/secret_mask.h"

namespace msgproxy::host {

std::string MaskSecret(std::string_view secret) {
  return secret.empty() ? "(not set)" : kSecretMask;
}

std::string DescribeSecret(std::string_view secret, std::string_view source) {
  if (secret.empty()) return MaskSecret(secret);
  std::string text = kSecretMask;
  if (source == "option") {
    text += " (from the command line)";
  } else if (!source.empty()) {
    text += " (from ";
    text += source;
    text += ")";
  }
  return text;
}

}  // namespace msgproxy::host
