/*
 * Translates errno values into the layer's codes and keeps one last error per thread. Code whose
 * socket call failed passes errno through SocketErrorFromErrno and stores the result with
 * SetLastSocketError; later code on the same thread reads it with LastSocketError. Nothing here
 * resets the stored value after a success, so it is meaningful only right after a call that
 * failed.
 */
#include "transport/socket/socket_error.h"

#include <cerrno>

namespace msgproxy {

namespace {

thread_local int32_t last_socket_error = 0;

}  // namespace

int32_t SocketErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return kSockInterrupted;
    case EBADF:
      return kSockBadHandle;
    case EACCES:
    case EPERM:
      return kSockAccess;
    case EFAULT:
      return kSockFault;
    case EINVAL:
      return kSockInvalid;
    case EMFILE:
    case ENFILE:
      return kSockTooManyOpen;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, as on Linux, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    // ConnectLocked takes the resulting 10035 as its cue to wait for the connection.
    case EINPROGRESS:
      return kSockWouldBlock;
    case EALREADY:
      return kSockAlready;
    case ENOTSOCK:
      return kSockNotSocket;
    case EMSGSIZE:
      return kSockMessageSize;
    case ENOPROTOOPT:
      return kSockNoProtocolOption;
    case EPROTONOSUPPORT:
      return kSockNoProtocol;
    case EOPNOTSUPP:
      return kSockNotSupported;
    case EAFNOSUPPORT:
      return kSockFamilyNotSupported;
    case EADDRINUSE:
      return kSockAddressInUse;
    case EADDRNOTAVAIL:
      return kSockAddressNotAvailable;
    case ENETDOWN:
      return kSockNetworkDown;
    case ENETUNREACH:
      return kSockNetworkUnreachable;
    case ENETRESET:
      return kSockNetworkReset;
    case ECONNABORTED:
      return kSockConnectionAborted;
    case ECONNRESET:
    case EPIPE:
      return kSockConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return kSockNoBuffers;
    case EISCONN:
      return kSockIsConnected;
    case ENOTCONN:
      return kSockNotConnected;
    case ESHUTDOWN:
      return kSockShutdown;
    case ETIMEDOUT:
      return kSockTimedOut;
    case ECONNREFUSED:
      return kSockConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kSockHostUnreachable;
    // For example ENOENT, 2 on Linux, comes back as 2, well below 10004 where the layer's codes
    // begin.
    default:
      return err;
  }
}

int32_t LastSocketError() { return last_socket_error; }

void SetLastSocketError(int32_t error) { last_socket_error = error; }

}  // namespace msgproxy
