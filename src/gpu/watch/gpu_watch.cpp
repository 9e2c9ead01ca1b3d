// The watch task's cycle and the steps it runs itself: the hold reason, the card rates, the BTC
// price, the farm and the publish. The venue passes live in their own modules (gpu_passes.hpp).
#include "gpu/watch/gpu_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "gpu/clore/clore_autorent.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "market/pool.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"
#include "records/gate.hpp"

namespace zorv {

namespace {

bool success(long status) { return status >= 200 && status <= 299; }

int64_t newest_rates_fetch(const KryptexCardCache& cache) {
  int64_t newest = 0;
  for (const auto& [key, rates] : cache) newest = std::max(newest, rates.fetched_at);
  return newest;
}

// What the change test compares before and after the passes.
struct ShownBefore {
  int64_t clore_read_at = 0;
  int64_t vast_sweep_at = 0;
  uint64_t clore_events = 0;
  bool clore_orders_empty = true;
  std::string clore_status;
  std::string clore_error;
  std::string vast_status, octa_status, salad_status;
  uint64_t vast_events = 0, octa_events = 0, salad_events = 0;
  int64_t octa_listed_at = 0, octa_offers_at = 0;
};

// The newest event's running number: the list keeps only the newest 40, so its length stops
// moving.
uint64_t last_event_stamp(const GpuVenue& v) {
  return v.events.empty() ? 0 : v.events.back().stamp;
}

bool venue_unchanged(const GpuVenue& v, const std::string& status, uint64_t events) {
  return v.status == status && last_event_stamp(v) == events && v.rentals.empty();
}

bool nothing_shown_changed(const GpuVenueState& s, const ShownBefore& b) {
  return s.clore.read_at == b.clore_read_at && s.vast_offers_at == b.vast_sweep_at &&
         venue_unchanged(s.vast, b.vast_status, b.vast_events) &&
         venue_unchanged(s.octa, b.octa_status, b.octa_events) &&
         s.octa_state.listed_at == b.octa_listed_at && s.octa_state.offers_at == b.octa_offers_at &&
         venue_unchanged(s.salad, b.salad_status, b.salad_events) &&
         s.clore.error == b.clore_error && s.clore.event_counter == b.clore_events &&
         b.clore_orders_empty && s.clore.orders.empty() && s.clore.rent_status == b.clore_status;
}

// The off sentence goes in front of a venue's status once.
void prefix_once(std::string& status, std::string_view starts, std::string_view prefix) {
  if (!status.starts_with(starts)) status = fmt::format("{} · {}", prefix, status);
}

bool venue_runs(bool on, const GpuVenue& v, bool key_set) {
  return on || !v.rentals.empty() || (v.listed_at == 0 && key_set);
}

// The venues whose passes run this cycle.
struct VenueRuns {
  bool vast = false;
  bool octa = false;
  bool salad = false;
};

// The kill switch taken in, then whether a running venue's stop should go out now.
bool venue_stops_due(GpuWatch& w, const VenueRuns& runs, int64_t now) {
  refresh_hold_reason(w);
  const GpuVenueState& s = w.state;
  const std::optional<std::string>& kill = s.kill_reason;
  return (runs.vast && s.vast_state.api_key && gpu_stops_due(s.vast_state.stops, kill, now)) ||
         (runs.octa && s.octa_state.api_key && gpu_stops_due(s.octa_state.stops, kill, now)) ||
         (runs.salad && salad_settings_set(w) && gpu_stops_due(w.salad.stops, kill, now));
}

// The stops of every venue that runs go before the market reads that follow: after a trip and
// whenever a stop waits to be sent again.
Task<void> stops_first(GpuWatch& w, const VenueRuns& runs) {
  GpuVenueState& s = w.state;
  if (runs.vast && !s.vast_state.loaded) load_vast_state(w);
  if (runs.octa && !s.octa_state.loaded) load_octa_settings(w);
  if (runs.salad && !w.salad.loaded) load_salad_settings(w);
  if (!venue_stops_due(w, runs, now_unix())) co_return;
  if (runs.vast) co_await vast_stops_first(w, now_unix());
  if (runs.octa) co_await octa_stops_first(w, now_unix());
  if (runs.salad) co_await salad_stops_first(w, now_unix());
  // The screen and the notices learn of the stops now, not once the market reads are over.
  publish_gpu_state(w);
}

}  // namespace

Task<std::expected<HttpResponse, std::string>> kryptex_get(const GpuWatch& w, std::string path) {
  const HttpClient& client = *w.http;
  co_return co_await kryptex_get(client, std::move(path));
}

void lend_clore_settings(GpuVenueState& state, const CloreSettings& s) {
  state.rent = s;
  CloreVenue& venue = state.clore;
  venue.has_key = s.api_key.has_value();
  venue.auto_bid = s.autobid;
  venue.auto_stop = s.autostop;
  venue.autorent = s.autorent;
  venue.max_rentals = static_cast<uint32_t>(std::min<uint64_t>(s.max_rentals, UINT32_MAX));
  venue.sats_day_each = s.max_sats_day;
  venue.sats_day_total = s.budget_sats_day;
  venue.worker = s.worker;
  venue.has_template = s.hive_template.has_value();
}

GpuVenueState fresh_gpu_venue_state(const CloreSettings& settings) {
  GpuVenueState state;
  lend_clore_settings(state, settings);
  state.farm = load_farm();
  state.hold_reason = std::string(kStartingUpHold);
  return state;
}

void refresh_hold_reason(GpuWatch& w) {
  GpuVenueState& s = w.state;
  std::optional<std::string> hold;
  if (w.cells.book_hold->read(hold))
    s.hold_reason = std::move(hold);
  else
    s.hold_reason = std::string(kInternalErrorHold);
  if (!s.kill_reason) {
    std::optional<std::string> kill;
    if (w.cells.kill_reason->read(kill) && kill) s.kill_reason = std::move(kill);
  }
  if (!w.cells.switches->clore.live.load()) s.clore_live = false;
  if (!s.kill_reason && !s.hold_reason) {
    if (const std::optional<AuditHealth> health = audit_health())
      s.hold_reason = audit_hold_text(health->last_error, health->lost);
  } else if (s.kill_reason && !s.hold_reason) {
    s.hold_reason = std::string(kKillSwitchHold);
  }
}

Task<void> kryptex_gpu_algos(GpuWatch& w, int64_t now, std::vector<std::string> keys) {
  const HttpClient& client = *w.http;
  co_await kryptex_gpu_algos(w.state, client, now, std::move(keys), w.stops_due);
}

Task<void> btc_price_usd(GpuWatch& w, int64_t now) {
  GpuVenueState& s = w.state;
  if (s.btc_tried_at > 0 && now - s.btc_tried_at < kBtcPriceGapSecs) co_return;
  s.btc_tried_at = now;
  HttpRequest request{
      .url = rewrite_outbound_url(fmt::format("https://{}/api/v1/prices", kBlockExplorerHost)),
      .timeout = std::chrono::seconds(15)};
  const HttpClient& client = *w.http;
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return;
  if (const std::optional<double> usd = btc_price_from_answer(answer->status, answer->body)) {
    s.btc_usd = *usd;
    s.btc_at = now;
  }
}

Task<void> farm_step(GpuWatch& w, int64_t now) {
  FarmState& farm = w.state.farm;
  const std::optional<std::string> account = kryptex_account();
  if (!account) {
    farm.note = std::string(kFarmNeedsKryptex);
    accrue_farm_credit(farm, now, std::nullopt);
    co_return;
  }
  std::map<std::string, WorkerHashrates> lists;
  const std::string* previous = nullptr;
  for (const FarmWorker& entry : farm.workers) {
    if (previous && *previous == entry.coin) continue;
    previous = &entry.coin;
    auto answer = co_await kryptex_get(w, kryptex_workers_path(entry.coin, *account));
    if (!answer || !success(answer->status)) continue;
    const std::optional<Json> body = parse_json(answer->body);
    if (!body) continue;
    if (auto list = parse_worker_hashrates(*body)) lists[entry.coin] = std::move(*list);
  }
  const GpuVenueState& s = w.state;
  const bool fresh = s.btc_usd > 0 && now - s.btc_at <= kBtcPriceFreshSecs;
  bool every_coin = true;
  double rate = 0;
  std::vector<FarmWorkerReading> readings;
  for (const FarmWorker& entry : farm.workers) {
    FarmWorkerReading reading{.coin = ascii_upper(entry.coin), .name = entry.worker};
    const auto list = lists.find(entry.coin);
    if (list == lists.end()) {
      every_coin = false;
    } else {
      const std::string name = ascii_lower(entry.worker);
      const auto found = std::find_if(list->second.begin(), list->second.end(),
                                      [&](const auto& pair) { return pair.first == name; });
      if (found != list->second.end()) {
        reading.hashrate = found->second;
        if (fresh)
          if (const auto value = coin_value_per_hash(s.card_rates, reading.coin)) {
            rate += *value * found->second * kPoolFeeFactor / s.btc_usd * 1e8;
            reading.valued = true;
          }
      }
    }
    readings.push_back(std::move(reading));
  }
  farm.readings = std::move(readings);
  const bool counted = every_coin && fresh;
  farm.note = counted      ? std::string()
              : every_coin ? std::string(kFarmWaitsForPrice)
                           : std::string(kFarmMissingCoin);
  accrue_farm_credit(farm, now, counted ? std::optional<double>(rate) : std::nullopt);
  save_farm(farm);
}

void publish_gpu_state(GpuWatch& w) {
  GpuVenueState copy = w.state;
  copy.vast_state.api_key.reset();
  copy.octa_state.api_key.reset();
  w.cells.venue_state->publish(std::move(copy));
}

Task<void> gpu_watch_cycle(GpuWatch& w) {
  GpuVenueSwitches& sw = *w.cells.switches;
  GpuVenueState& s = w.state;
  const bool clore_on = sw.clore.enabled.load();
  const bool vast_on = sw.vast.enabled.load();
  const bool octa_on = sw.octa.enabled.load();
  const bool salad_on = sw.salad.enabled.load();

  if (!vast_on && s.vast.rentals.empty() && !s.vast.loaded) load_vast_state(w);
  if (!octa_on && s.octa.rentals.empty() && !s.octa.loaded) load_octa_settings(w);
  if (!salad_on && s.salad.rentals.empty() && !s.salad.loaded) load_salad_settings(w);
  const bool run_vast = venue_runs(vast_on, s.vast, s.vast.has_key);
  const bool run_octa = venue_runs(octa_on, s.octa, s.octa.has_key);
  const bool run_salad = venue_runs(salad_on, s.salad, s.salad.has_key);
  const bool read_clore = clore_on || vast_on || !s.vast.rentals.empty();
  const bool clore_holds = clore_holds_rentals(w.clore);

  const VenueRuns runs{run_vast, run_octa, run_salad};
  w.stops_due = [&w, runs] { return venue_stops_due(w, runs, now_unix()); };

  if (clore_on || clore_holds || run_vast || run_octa || run_salad) {
    refresh_hold_reason(w);
    ShownBefore before{.clore_read_at = s.clore.read_at,
                       .clore_events = s.clore.event_counter,
                       .clore_orders_empty = s.clore.orders.empty(),
                       .clore_status = s.clore.rent_status,
                       .clore_error = s.clore.error,
                       .vast_status = s.vast.status,
                       .octa_status = s.octa.status,
                       .salad_status = s.salad.status,
                       .vast_events = last_event_stamp(s.vast),
                       .octa_events = last_event_stamp(s.octa),
                       .salad_events = last_event_stamp(s.salad),
                       .octa_listed_at = s.octa_state.listed_at,
                       .octa_offers_at = s.octa_state.offers_at};
    s.clore_live = s.clore_live_at_start = sw.clore.live.load();
    co_await stops_first(w, runs);
    if (read_clore) co_await clore_market_read(w, now_unix());
    bool guard = true;
    if (clore_on) {
      s.guard_only = false;
    } else if (clore_holds) {
      s.guard_only = true;
      std::vector<std::string> cards;
      for (const CloreOrder& o : s.clore.orders) cards.push_back(o.model);
      if (std::vector<std::string> keys = model_keys_of(cards); !keys.empty())
        co_await kryptex_gpu_algos(w, now_unix(), std::move(keys));
    } else {
      guard = false;
    }
    if (guard) {
      refresh_hold_reason(w);
      lend_clore_rent_marks(s.clore, w.clore);
      const HttpClient& client = *w.http;
      co_await pearl_fork_height(s, now_unix(), client);
      co_await clore_stops(w, now_unix());
      co_await clore_order_guard(w, now_unix());
      co_await clore_no_shares_watchdog(w, now_unix());
      if (s.guard_only) clore_off_status(w);
      // A set-up without an order has no spot-book rate: auto-rent arms on this price.
      co_await btc_price_usd(w, now_unix());
    }
    co_await stops_first(w, runs);
    if (read_clore) co_await vast_host_prices(w, now_unix());

    before.vast_sweep_at = s.vast_offers_at;
    const bool inputs = vast_on || !s.vast.rentals.empty() || octa_on || !s.octa.rentals.empty() ||
                        (salad_on && salad_settings_set(w)) || !s.salad.rentals.empty();
    if (inputs) {
      co_await stops_first(w, runs);
      if (std::vector<std::string> keys = vast_market_model_keys(w); !keys.empty())
        co_await kryptex_gpu_algos(w, now_unix(), std::move(keys));
      co_await btc_price_usd(w, now_unix());
      co_await stops_first(w, runs);
      if (vast_on) co_await vast_market_sweep(w, now_unix());
    }

    co_await stops_first(w, runs);
    if (run_vast) {
      co_await vast_tick(w, now_unix(), vast_on && sw.vast.live.load());
      if (!vast_on)
        prefix_once(s.vast.status,
                    "Vast is switched off, but ZORV still guards the rentals it holds there until "
                    "they end",
                    "Vast is switched off, but ZORV still guards the rentals it holds there until "
                    "they end");
    }
    co_await stops_first(w, runs);
    if (run_octa) {
      co_await octa_pass(w, now_unix(), octa_on && sw.octa.live.load());
      if (!octa_on)
        prefix_once(s.octa.status, "OctaSpace is OFF",
                    "OctaSpace is OFF · ZORV still guards the machines it rented");
    }
    co_await stops_first(w, runs);
    if (run_salad) {
      co_await salad_pass(w, now_unix(), salad_on && sw.salad.live.load());
      if (!salad_on)
        prefix_once(s.salad.status, "Salad is OFF",
                    "Salad is OFF · ZORV still guards the groups it rented");
    }
    if (clore_on) {
      if (sw.clore.live.load())
        co_await clore_autorent(w, now_unix());
      else if (w.clore.autorent)
        s.clore.rent_status = std::string(kCloreWatchPaused);
    }
    lend_clore_memory(s, s.clore, w.clore.memory);
    lend_clore_rent_marks(s.clore, w.clore);
    save_clore_intel(w.clore.memory, now_unix());
    if (!nothing_shown_changed(s, before)) publish_gpu_state(w);
  }

  co_await stops_first(w, runs);
  // The card names the engine side asks for.
  std::vector<std::string> names = w.cells.rented_models->get();
  if (!s.farm.workers.empty() && std::find(names.begin(), names.end(), "RTX 4090") == names.end())
    names.push_back("RTX 4090");
  if (!names.empty()) {
    const int64_t rates_before = newest_rates_fetch(s.card_rates);
    const int64_t price_before = s.btc_at;
    co_await kryptex_gpu_algos(w, now_unix(), model_keys_of(names));
    co_await btc_price_usd(w, now_unix());
    if (newest_rates_fetch(s.card_rates) != rates_before || s.btc_at != price_before)
      publish_gpu_state(w);
  }

  if (const int64_t now = now_unix();
      !s.farm.workers.empty() && now - s.farm.read_at >= kFarmGapSecs) {
    co_await farm_step(w, now);
    publish_gpu_state(w);
  }
}

Task<void> gpu_watch_task(GpuWatch w) {
  for (;;) {
    co_await gpu_watch_cycle(w);
    const std::chrono::nanoseconds pause = std::chrono::seconds(5);
    co_await sleep_real(pause);
  }
}

void start_gpu_watch(const GpuSharedCells& cells, SharedHttpClient client) {
  GpuWatch w;
  w.clore = load_clore_agent();
  w.state = fresh_gpu_venue_state(w.clore);
  lend_clore_memory(w.state, w.state.clore, w.clore.memory);
  lend_clore_rent_marks(w.state.clore, w.clore);
  w.cells = cells;
  w.http = std::move(client);
  // The memory's books count in the loss cap from the start, whether Clore runs or not.
  publish_gpu_state(w);
  spawn_task(gpu_watch_task(std::move(w)), "gpu_watch_task");
}

}  // namespace zorv
