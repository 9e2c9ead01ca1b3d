// The Salad settings loads as the watch task runs them: the agent's record is
// filled, and the published copy learns whether the venue has its key (never the key itself).
#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/venue_keys.hpp"
#include "gpu/salad/salad_pass.hpp"
#include "gpu/watch/gpu_passes.hpp"

namespace zorv {

bool salad_settings_set(const GpuWatch& w) {
  if (w.salad.loaded) return w.salad.api_key.has_value();
  return missing_key_names(kSaladKeyNames, venue_key_setting).empty();
}

}  // namespace zorv
