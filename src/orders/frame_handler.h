// What the received-frame queue hands its frames to: the connection worker's command dispatch
// and the order answers. Implemented by the worker (or a test's fake).
#ifndef MSGPROXY_ORDERS_FRAME_HANDLER_H_
#define MSGPROXY_ORDERS_FRAME_HANDLER_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "orders/field_reader.h"
#include "orders/tick_fields.h"

namespace msgproxy {

// All calls run one frame at a time, in posting order: on the queue's thread, or, for a short
// run of pushed records, on the transport thread that read them (CU0Mgr::ReadingThreadSink),
// never on both at once. The reader (or the text) borrows the queued copy of the frame (or the
// transport's buffer): neither it nor views read from it outlive the call. Exceptions that
// escape are caught and dropped with their frame.
class IFrameHandler {
 public:
  virtual ~IFrameHandler() = default;
  // A text frame (kind 1): the reader holds the command text after the checksum byte, its
  // first two characters naming the command.
  virtual void OnCommandFrame(FieldReader& reader) = 0;
  // A pushed record frame ("02") whose fields the queue has read already: `text` is the
  // command text they were read from (the places in `tick` are offsets in it). By default the
  // frame goes to OnCommandFrame like any other.
  virtual void OnTickFrame(std::string_view text, const TickFields& tick) {
    (void)tick;
    FieldReader reader;
    reader.Attach(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    OnCommandFrame(reader);
  }
  // A binary frame (kind 2) whose header line was parsed: the reader holds the header map and
  // the body of an order answer.
  virtual void OnOrderAnswer(FieldReader& reader) = 0;
  // Called before the first frame of each run of frames that were queued together (those of
  // one scan of a receive); the run's frames follow at once, in order. A handler may read the
  // clock here once for the whole run. Does nothing by default.
  virtual void OnFrameRun() {}
  // The queue has drained below its low mark after it was full: its transports read again.
  // `paused` is how long reading was held, `peak_bytes` the most the queue held meanwhile. Once
  // per episode, on the queue's thread. Does nothing by default.
  virtual void OnReadingResumed(std::chrono::milliseconds paused, size_t peak_bytes) {
    (void)paused;
    (void)peak_bytes;
  }
};

}  // namespace msgproxy

#endif  // MSGPROXY_ORDERS_FRAME_HANDLER_H_
