/*
 * Stores the frames a transport posts, so that a test can wait for them and inspect them from
 * another thread. Frames hands out a copy made under the mutex; Texts and WaitCount build on
 * Frames and Count and take no lock themselves, as the mutex is not recursive.
 */
#include "support/transport_recorders.h"

#include "support/test_support.h"

namespace msgproxy::test {

int32_t FrameRecorder::PostFrame(int32_t kind, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copies the bytes, checksum byte included, so the record does not depend on the caller's
  // buffer.
  frames_.push_back({kind, std::string(reinterpret_cast<const char*>(data), length)});
  return 1;
}

std::vector<PostedFrame> FrameRecorder::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t FrameRecorder::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

std::vector<std::string> FrameRecorder::Texts() {
  std::vector<std::string> texts;
  for (const PostedFrame& frame : Frames()) texts.push_back(frame.text());
  return texts;
}

bool FrameRecorder::WaitCount(size_t count, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Count() >= count; }, limit);
}

}  // namespace msgproxy::test
