// How msgproxy-host shows a secret (the access key, the credentials): never its value, nor
// its length.
#ifndef MSGPROXY_TOOLS_HOST_SECRET_MASK_H_
#define MSGPROXY_TOOLS_HOST_SECRET_MASK_H_

#include <string>
#include <string_view>

namespace msgproxy::host {

// The fixed text that stands for a secret that is set.
inline constexpr const char* kSecretMask = "********";

// kSecretMask for a secret that is set, "(not set)" for an empty one.
std::string MaskSecret(std::string_view secret);

// MaskSecret plus where the value came from: "******** (from MSGPROXY_HOST_ACCESS_KEY)",
// "******** (from the command line)" for `source` "option", or "(not set)".
std::string DescribeSecret(std::string_view secret, std::string_view source);

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_SECRET_MASK_H_
