// The Salad and OctaSpace settings loads as the watch task runs them: the agent's record is
// filled, and the published copy learns whether the venue has its key (never the key itself).
#include "core/clock.hpp"
#include "core/settings.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "gpu/watch/salad_pass.hpp"

namespace zorv {

void load_octa_settings(GpuWatch& w) {
  load_octa_settings(w.state.octa_state, now_unix());
  w.state.octa.has_key = w.state.octa_state.api_key.has_value();
  w.state.octa.loaded = true;
}

void load_salad_settings(GpuWatch& w) {
  load_salad_settings(w.salad, now_unix());
  mirror_salad(w.state, w.salad);
}

bool salad_settings_set(const GpuWatch& w) {
  if (w.salad.loaded) return w.salad.api_key.has_value();
  return venue_key_is_set("SALAD_API_KEY") && venue_key_is_set("SALAD_ORGANIZATION") &&
         venue_key_is_set("SALAD_PROJECT");
}

}  // namespace zorv
