// Placeholders for the venue passes not built yet: each says so in its venue's status text and
// sends nothing. A pass's definition leaves this file when its agent is built.
#include "core/settings.hpp"
#include "gpu/gpu_passes.hpp"

namespace zorv {

namespace {

void say(std::string& status, const char* venue) {
  status = std::string(venue) + " rentals are not built yet in this version of ZORV";
}

}  // namespace

Task<void> salad_pass(GpuWatch& w, int64_t, bool) {
  say(w.state.salad.status, "Salad");
  co_return;
}

}  // namespace zorv
