// The simulated data-collection service: holds the engine's port while its
// state is 2 and answers the connection object on the device root's socket.
#include "adc_wire.h"
#include "simulator.h"

namespace sim {

struct AdcService::Impl {
  HandheldState* state = nullptr;
};

AdcService::AdcService(HandheldState* state) : impl_(new Impl) { impl_->state = state; }
AdcService::~AdcService() { Stop(); }
bool AdcService::Start(std::string* error) {
  if (error) *error = "not built yet";
  return false;
}
void AdcService::Stop() {}
void AdcService::SetRecorder(HandheldRecorder, void*) {}

}  // namespace sim
