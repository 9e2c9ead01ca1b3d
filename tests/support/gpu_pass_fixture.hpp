// What the GPU venue pass tests of the watch task share: the miner digests their start scripts
// are built with (gpu_pass_record.hpp), and a GPU record as the watch task starts one.
#pragma once
#include "gpu/clore/clore_agent.hpp"
#include "gpu/watch/gpu_watch.hpp"
#include "gpu/miners.hpp"
#include "platform/http_client.hpp"
#include "support/gpu_pass_record.hpp"

namespace zorv::test {

// A fresh record on `http`, as after a restart on an empty folder: the Clore agent or settings as
// given, a new venue state and no hold.
template <class Clore>
GpuWatch fresh_gpu_watch(SharedHttpClient http, const Clore& clore) {
  GpuWatch w;
  w.http = std::move(http);
  w.clore = clore;
  w.state = fresh_gpu_venue_state(w.clore);
  w.cells.book_hold->clear();
  return w;
}

}  // namespace zorv::test
