// Where the handheld's parts report what they record: one callback, set and
// called from any thread. Private to sim/.
#pragma once

#include <mutex>
#include <string>

#include "sim_handheld.h"

namespace sim {

class LineRecorder {
 public:
  void Set(HandheldRecorder recorder, void* context) {
    std::lock_guard<std::mutex> lock(lock_);
    recorder_ = recorder;
    context_ = context;
  }
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(lock_);
    if (recorder_ != nullptr) recorder_(context_, line);
  }

 private:
  std::mutex lock_;
  HandheldRecorder recorder_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace sim
