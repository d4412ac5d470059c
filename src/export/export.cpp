// The module's only exported symbol.
#include <new>

#include "msgproxy/msgproxy.h"
#include "proxy/proxy.h"

extern "C" MSGPROXY_EXPORT IMsgProxy* QelMsgProxyFactory() {
  return new (std::nothrow) msgproxy::CProxy();
}
