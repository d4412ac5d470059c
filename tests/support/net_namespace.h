// A network of the test's own: the calling thread moves into a new network namespace whose
// loopback interface is up, so that a test can take any port (80 too) on 127.0.0.1 without
// meeting anything else on the machine. Threads and sockets made afterwards by that thread
// stay in it; threads made before stay where they were. Needs the right to make namespaces
// (root); run such tests in a child process (RunSelfInChild).
#ifndef MSGPROXY_TESTS_SUPPORT_NET_NAMESPACE_H_
#define MSGPROXY_TESTS_SUPPORT_NET_NAMESPACE_H_

#include <string>

namespace msgproxy::test {

// Whether this process may make a network namespace (tried in a short-lived child).
bool CanMakeNetworkNamespace();

// Moves the calling thread into a new network namespace and brings its loopback up. False,
// with the reason in *error, when it cannot.
bool EnterOwnNetwork(std::string* error);

}  // namespace msgproxy::test

#endif  // MSGPROXY_TESTS_SUPPORT_NET_NAMESPACE_H_
