#include "gpu/price_watch_task.hpp"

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

void copy_into(PriceWatchView& view, const PriceWatch& record) {
  view.radar.sources = record.radar_sources;
  view.packet_products = record.packet_products;
  view.packet_status = record.packet_status;
  view.packet_read_at = record.packet_read_at;
  view.packet_has_key = record.packet_has_key;
  view.changes_seen = record.changes;
}

}  // namespace

PriceWatchView new_price_watch(const RadarState& radar, const PacketWatch& packet) {
  auto shared = std::make_shared<PriceWatch>();
  shared->radar_sources = radar.sources;
  shared->packet_products = packet.products;
  shared->packet_status = packet.status;
  shared->packet_read_at = packet.read_at;
  shared->packet_has_key = packet.key.has_value();
  PriceWatchView view;
  {
    std::lock_guard held(shared->lock);
    copy_into(view, *shared);
  }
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

bool publish_price_watch(PriceWatch& shared, const RadarState& radar, const PacketWatch& packet) {
  // The copies are made before the lock is taken; under it only the comparison and the swap.
  std::vector<RadarSource> sources = radar.sources;
  std::vector<PacketProduct> products = packet.products;
  std::string status = packet.status;
  const bool has_key = packet.key.has_value();
  std::lock_guard held(shared.lock);
  if (shared.radar_sources == sources && shared.packet_has_key == has_key &&
      shared.packet_read_at == packet.read_at &&
      offer_rows_equal(shared.packet_products, products) && shared.packet_status == status)
    return false;
  ++shared.changes;
  shared.radar_sources.swap(sources);
  shared.packet_products.swap(products);
  shared.packet_status.swap(status);
  shared.packet_read_at = packet.read_at;
  shared.packet_has_key = has_key;
  return true;
}

Task<void> price_watch_turn(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                            PriceWatch& shared, int64_t now) {
  co_await join_price_fetches(radar, packet, client, now);
  publish_price_watch(shared, radar, packet);
}

Task<void> watch_task(SharedHttpClient client, RadarState radar, PacketWatch packet,
                      std::shared_ptr<PriceWatch> shared) {
  for (;;) {
    co_await price_watch_turn(radar, packet, *client, *shared, now_unix());
    co_await sleep_real(std::chrono::seconds(5));
  }
}

bool refresh_shared_copy(PriceWatchView& view) {
  if (!view.shared) return false;
  std::unique_lock held(view.shared->lock, std::try_to_lock);
  if (!held.owns_lock() || view.shared->changes == view.changes_seen) return false;
  copy_into(view, *view.shared);
  return true;
}

Task<void> join_price_fetches(RadarState& radar, PacketWatch& packet, const HttpClient& client,
                              int64_t now) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, both_on_strand(radar, packet, client, now), asio::use_awaitable);
}

}  // namespace zorv
