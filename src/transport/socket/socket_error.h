// The socket layer's own error codes and the calling thread's last socket error.
//
// The codes keep the numbers that the servers' operators and the module's log lines have always
// used (10035 would block, 10061 refused, ...). Every errno of a socket call is turned into one
// of them here and nowhere else.
#ifndef MSGPROXY_TRANSPORT_SOCKET_SOCKET_ERROR_H_
#define MSGPROXY_TRANSPORT_SOCKET_SOCKET_ERROR_H_

#include <cstdint>

namespace msgproxy {

inline constexpr int32_t kSockInterrupted = 10004;
inline constexpr int32_t kSockBadHandle = 10009;
inline constexpr int32_t kSockAccess = 10013;
inline constexpr int32_t kSockFault = 10014;
inline constexpr int32_t kSockInvalid = 10022;
inline constexpr int32_t kSockTooManyOpen = 10024;
inline constexpr int32_t kSockWouldBlock = 10035;
inline constexpr int32_t kSockInProgress = 10036;
inline constexpr int32_t kSockAlready = 10037;
inline constexpr int32_t kSockNotSocket = 10038;
inline constexpr int32_t kSockMessageSize = 10040;
inline constexpr int32_t kSockNoProtocolOption = 10042;
inline constexpr int32_t kSockNoProtocol = 10043;
inline constexpr int32_t kSockNotSupported = 10045;
inline constexpr int32_t kSockFamilyNotSupported = 10047;
inline constexpr int32_t kSockAddressInUse = 10048;
inline constexpr int32_t kSockAddressNotAvailable = 10049;
inline constexpr int32_t kSockNetworkDown = 10050;
inline constexpr int32_t kSockNetworkUnreachable = 10051;
inline constexpr int32_t kSockNetworkReset = 10052;
inline constexpr int32_t kSockConnectionAborted = 10053;
inline constexpr int32_t kSockConnectionReset = 10054;
inline constexpr int32_t kSockNoBuffers = 10055;
inline constexpr int32_t kSockIsConnected = 10056;
inline constexpr int32_t kSockNotConnected = 10057;
inline constexpr int32_t kSockShutdown = 10058;
inline constexpr int32_t kSockTimedOut = 10060;
inline constexpr int32_t kSockConnectionRefused = 10061;
inline constexpr int32_t kSockHostUnreachable = 10065;

// The socket error of an errno value. 0 stays 0; EAGAIN and EINPROGRESS (a non-blocking
// connect under way) are both "would block"; EPIPE (the peer dropped the stream) is a reset.
// An errno without a socket meaning is returned unchanged.
int32_t SocketErrorFromErrno(int err);

// The last socket error of the calling thread, as the failing socket call left it (0 at thread
// start). Each thread has its own, so a log line written after a failed call reads that call's.
int32_t LastSocketError();
void SetLastSocketError(int32_t error);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_SOCKET_ERROR_H_
