// The reading of the HTTP socket's connect response up to its frames: the response head
// (interim 100 responses skipped, the status of the final one), then the first body line, an
// XML document whose /Result text is the command CID. Pure: fed the receive buffer, it removes
// what it has read and never does I/O.
//
//   HTTP/1.0 200 OK\r\n ... \r\n\r\n          the head: read only once a body byte follows it
//   <Result>command CID</Result>\r\n          the first body line
//   frames ...                                left in the buffer for the frame scan
#ifndef MSGPROXY_TRANSPORT_SOCKET_CONNECT_RESPONSE_H_
#define MSGPROXY_TRANSPORT_SOCKET_CONNECT_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace msgproxy {

inline constexpr int32_t kHttpContinue = 100;
inline constexpr int32_t kConnectOk = 200;

class ConnectResponseReader {
 public:
  enum class Step {
    kNeedMore,  // the head or the first line is not complete yet
    kRefused,   // the final head's status is not 200: the connection must end
    kFrames,    // head and first line are read; the buffer holds body bytes (frames)
  };

  // A new connection: nothing read yet.
  void Reset() { *this = ConnectResponseReader(); }

  // Reads what it can of `buffer[0, *fill)`: removes from the front every head and the first
  // line once read (the rest moves down, *fill shrinks). Once kFrames is returned it returns
  // kFrames at once and leaves the buffer alone. A first line that is an XML document with a
  // /Result element sets *command_cid to the element's text; any other first line leaves
  // *command_cid as it was. After kRefused the buffer is emptied.
  Step Consume(uint8_t* buffer, size_t* fill, std::string* command_cid);

  bool head_parsed() const { return head_parsed_; }
  bool first_line_read() const { return first_line_read_; }
  // The status of the last head read (0 before any, or when its status line has no number).
  int32_t status() const { return status_; }

 private:
  bool head_parsed_ = false;
  bool first_line_read_ = false;
  int32_t status_ = 0;
};

// The status of a status line: the decimal number after its first blank (0 when none).
int32_t StatusOfLine(const char* line, size_t length);

}  // namespace msgproxy

#endif  // MSGPROXY_TRANSPORT_SOCKET_CONNECT_RESPONSE_H_
