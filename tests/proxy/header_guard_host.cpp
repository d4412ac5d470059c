// A host that includes nothing but the module's header: compiled by the header's own tests
// with the flags of hosts the header must refuse (see tests/CMakeLists.txt).
#include <msgproxy/msgproxy.h>

int main() { return MSGPROXY_VERSION >= MSGPROXY_MAKE_VERSION(1, 0, 0) ? 0 : 1; }
