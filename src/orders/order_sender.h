// What the order task manager asks of the connection worker that carries an order: send it
// through the transport in use. The worker implements it; the manager's tests use a fake.
#ifndef MSGPROXY_ORDERS_ORDER_SENDER_H_
#define MSGPROXY_ORDERS_ORDER_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace msgproxy {

class IOrderSender {
 public:
  virtual ~IOrderSender() = default;
  // Hands an order frame (`header_line` ends with CR LF, then `length` bytes of data) to the
  // transport of the current state: 1 when handed over, 0 when there is none or it failed.
  // Any host thread.
  virtual int32_t SendOrder(const std::string& header_line, const uint8_t* data, size_t length) = 0;
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_ORDER_SENDER_H_
