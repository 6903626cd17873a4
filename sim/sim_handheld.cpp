// The simulated handheld's own side: engine, data-collection service and the
// watcher that applies mode switches from the shared state.
#include "simulator.h"

namespace sim {

struct SimHandheld::Impl {
  explicit Impl(EngineConfig config) : engine(std::move(config)) {}
  SimEngine engine;
  HandheldState* state = nullptr;
};

SimHandheld::SimHandheld(const TerminalProfile&, EngineConfig engine) : impl_(new Impl(std::move(engine))) {}
SimHandheld::~SimHandheld() { Stop(); }
bool SimHandheld::Start(std::string* error) {
  if (error) *error = "not built yet";
  return false;
}
void SimHandheld::Stop() {}
SimEngine& SimHandheld::engine() { return impl_->engine; }
HandheldState* SimHandheld::state() { return impl_->state; }
void SimHandheld::SetRecorder(HandheldRecorder, void*) {}

}  // namespace sim
