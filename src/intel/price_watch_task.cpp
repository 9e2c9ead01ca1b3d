#include "intel/price_watch_task.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>

#include "core/clock.hpp"
#include "platform/env.hpp"

namespace zorv {

namespace {

// Runs on one strand: the Packet fetch is spawned beside it and the radar fetch awaited here,
// so the counter and the timer are only ever touched on that strand.
Task<void> both_on_strand(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                          int64_t now) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer done(strand, asio::steady_timer::time_point::max());
  bool packet_done = false;
  std::exception_ptr packet_error;
  asio::co_spawn(strand, fetch_packet_prices(packet, client, now), [&](std::exception_ptr e) {
    packet_error = e;
    packet_done = true;
    done.cancel();
  });
  std::exception_ptr radar_error;
  try {
    co_await fetch_radar_prices(radar, client, now);
  } catch (...) {
    radar_error = std::current_exception();
  }
  while (!packet_done) {
    boost::system::error_code ignored;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (radar_error) std::rethrow_exception(radar_error);
  if (packet_error) std::rethrow_exception(packet_error);
}

PriceWatch record_of(const RadarState& radar, const PacketWatch& packet) {
  return {.radar_sources = radar.sources,
          .packet_has_key = packet.key.has_value(),
          .packet_read_at = packet.read_at,
          .packet_products = packet.products,
          .packet_status = packet.status};
}

void copy_into(PriceWatchView& view, PriceWatch record, uint64_t stamp) {
  view.radar.sources = std::move(record.radar_sources);
  view.packet_products = std::move(record.packet_products);
  view.packet_status = std::move(record.packet_status);
  view.packet_read_at = record.packet_read_at;
  view.packet_has_key = record.packet_has_key;
  view.changes_seen = stamp;
}

}  // namespace

PriceWatchView new_price_watch(const RadarState& radar, const PacketWatch& packet) {
  auto shared = std::make_shared<SharedPriceWatch>(record_of(radar, packet));
  PriceWatchView view;
  SharedPriceWatch::Copy first = shared->get();
  copy_into(view, std::move(first.value), first.stamp);
  view.shared = std::move(shared);
  return view;
}

PriceWatchView start_watch(SharedHttpClient client) {
  RadarState radar = new_radar_state();
  PacketWatch packet = packet_watch_status(packet_api_key());
  PriceWatchView view = new_price_watch(radar, packet);
  if (env_has("ZORV_SIM_API") || env_has("ZORV_SIM_START_MS")) return view;
  spawn_task(watch_task(std::move(client), std::move(radar), std::move(packet), view.shared),
             "price-watch");
  return view;
}

bool publish_price_watch(SharedPriceWatch& shared, const RadarState& radar,
                         const PacketWatch& packet) {
  // The copies are made before the lock is taken; under it only the comparison and the swap.
  return shared.publish_if_changed(record_of(radar, packet));
}

Task<void> price_watch_turn(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                            SharedPriceWatch& shared, int64_t now) {
  co_await join_price_fetches(radar, packet, client, now);
  publish_price_watch(shared, radar, packet);
}

Task<void> watch_task(SharedHttpClient client, RadarState radar, PacketWatch packet,
                      std::shared_ptr<SharedPriceWatch> shared) {
  for (;;) {
    co_await price_watch_turn(radar, packet, *client, *shared, now_unix());
    co_await sleep_real(std::chrono::seconds(5));
  }
}

bool refresh_shared_copy(PriceWatchView& view) {
  if (!view.shared) return false;
  std::optional<SharedPriceWatch::Copy> taken = view.shared->try_get(view.changes_seen);
  if (!taken) return false;
  copy_into(view, std::move(taken->value), taken->stamp);
  return true;
}

Task<void> join_price_fetches(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                              int64_t now) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, both_on_strand(radar, packet, client, now), asio::use_awaitable);
}

}  // namespace zorv
