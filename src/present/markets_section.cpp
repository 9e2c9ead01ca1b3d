#include "present/markets_section.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "market/park.hpp"
#include "nicehash/decide.hpp"
#include "present/painter.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kGrey = "38;5;245";
constexpr std::string_view kGreen = "1;32";
constexpr std::string_view kMissing = "  -   ";
const std::string kIndent(14, ' ');
const std::string kResetText(kReset);

std::string mode_word(MarketMode mode) {
  switch (mode) {
    case MarketMode::Live:
      return painted(kGreen, "LIVE ");
    case MarketMode::Watch:
      return painted("33", "WATCH");
    case MarketMode::Off:
      break;
  }
  return painted(kGrey, "OFF  ");
}

std::string price_or_missing(const std::optional<double>& price) {
  return price ? fixed(*price, 4) : std::string(kMissing);
}

void nicehash_row(const PresentView& v, std::vector<std::string>& out) {
  const std::optional<ParkEstimate>& park = v.adaptive_park;
  out.push_back(fmt::format(
      "   NiceHash   {}  clearing {} · profitable max {} · park {} · fills {}% · {}",
      mode_word(v.watch_only ? MarketMode::Watch : MarketMode::Live), price_or_missing(v.clearing),
      price_or_missing(v.max_bid), park ? fixed(park->price, 4) : std::string(kMissing),
      fixed(park ? park->fill_share * 100 : 0.0, 1),
      park ? trend_arrow(park->profit_per_unit, 0) + "/day per PH/s" : std::string("learning")));
}

void braiins_rows(const PresentView& v, std::vector<std::string>& out) {
  const BraiinsMarket& b = v.braiins;
  if (v.modes.mode_of("braiins") == MarketMode::Off) {
    out.push_back("   Braiins    OFF    (turn on: zorv --market braiins watch)");
  } else {
    const std::string value =
        b.park
            ? trend_arrow(b.park->sats_day_ph, 0) + "/day per PH/s"
            : fmt::format("learning {}h of 24h", fixed(std::max(covered_hours(b.history), 0.0), 0));
    const std::string suffix = !b.feed_error.empty() && v.now - b.last_ok > 120
                                   ? " · feed error: " + clean_text(b.feed_error)
                                   : std::string();
    out.push_back(fmt::format(
        "   Braiins    {}  clearing {} · profitable max {} · park {} · fills {}% · {} · fee "
        "{}%{}",
        mode_word(v.modes.mode_of("braiins")), price_or_missing(b.clearing),
        price_or_missing(v.braiins_max), b.park ? fixed(b.park->price, 4) : std::string(kMissing),
        fixed(b.park ? b.park->fill_share * 100 : 0.0, 1), value, fixed(b.fee * 100, 1), suffix));
  }
  std::string shadow = kIndent + "shadow: a parked 1 PH/s Braiins order would have made " +
                       trend_arrow(b.shadow_sats, 0) + " since start";
  if (b.depth_phs > 0)
    shadow += fmt::format(" · {} PH/s available at profitable prices", fixed(b.depth_phs, 0));
  if (!b.source.empty()) shadow += " · " + clean_text(b.source);
  out.push_back(shadow);
  if (const std::optional<FeesIncludedGap>& gap = v.fees_gap)
    out.push_back(fmt::format("{}right now, fees included: {} is cheaper by {} BTC/EH/day ({}%)",
                              kIndent, gap->cheaper, fixed(gap->gap, 4), fixed(gap->gap_pct, 1)));
  const double nh_hours = v.history ? covered_hours(*v.history) : 0.0;
  if (auto text = parked_price_comparison(v.adaptive_park.has_value(),
                                          v.adaptive_park ? v.adaptive_park->profit_per_unit : 0.0,
                                          nh_hours, b))
    out.push_back("   " + sgr(kGreen) + "▶ " + clean_text(*text) + kResetText);
}

void hot_rows(const PresentView& v, std::vector<std::string>& out) {
  for (const auto& [name, minutes] : hot_venues(v.now, v.hot))
    out.push_back(fmt::format("   {}🔥 HOT WINDOW on {} for {} min · phone + e-mail alert sent{}",
                              sgr(kGreen), name, minutes, kReset));
}

const MrrRig* best_rig(const MrrAgentSettings& m) {
  for (const MrrRig& r : m.rigs)
    if (r.ok) return &r;
  for (const MrrRig& r : m.rigs)
    if (r.scored && r.delivery && r.ths >= m.min_rig_ths) return &r;
  return nullptr;
}

void mrr_rows(const PresentView& v, std::vector<std::string>& out) {
  const MrrAgentSettings& m = v.mrr;
  const MarketMode mode = v.modes.mode_of("mrr");
  if (mode == MarketMode::Off) {
    out.push_back(
        "   MRR        OFF    (fixed-term rig rentals · turn on: zorv --market mrr watch)");
    return;
  }
  if (!m.rigs_error.empty() && v.now - m.rigs_ok_at >= 301) {
    out.push_back(fmt::format("   MRR        {} rig list unavailable: {}",
                              pad_right(market_mode_word(mode), 6), clean_text(m.rigs_error)));
    return;
  }
  size_t worth = 0;
  for (const MrrRig& r : m.rigs)
    if (r.ok) ++worth;
  std::string best = "waiting for the rig list";
  if (const MrrRig* r = best_rig(m))
    best = fmt::format("{} {} PH/s at {} for {}h, delivers {}%, margin {}% ({})",
                       mrr_algo_label(r->algo), fixed(r->ths / 1000, 1),
                       fixed(r->price_btc_th_day * 1e6, 4), fixed(r->hours, 0),
                       fixed(r->delivery.value_or(0.0) * 100, 0), signed_fixed(r->margin * 100, 1),
                       clean_text(r->verdict));
  out.push_back(fmt::format(
      "   MRR        {}  {} rigs >= {} PH/s scored (Asicboost + SHA-256) · {} worth renting · "
      "best: {} · cheapest delivered {} /EH/day",
      mode_word(mode), m.rigs.size(), fixed(m.min_rig_ths / 1000, 0), worth, best,
      m.cheapest ? fixed(*m.cheapest, 4) : std::string("-")));
  out.push_back(fmt::format(
      "{}shadow: {} rental(s) it would have taken · expected {} (estimate: MRR rentals are paid "
      "up front)",
      kIndent, m.shadow_count, trend_arrow(m.shadow_sats, 0)));
  for (const MrrRental& r : m.rentals) {
    if (r.ends_at <= v.now) continue;
    const std::string delivering = r.ths > 0 && r.avg_ths ? fixed(*r.avg_ths / r.ths * 100, 0) + "%"
                                                          : std::string("measuring");
    out.push_back(fmt::format(
        "{}{}● RENTED{} #{} · rig {} {} · {} PH/s · {} h · paid {} sats · delivering {} · ends "
        "in {} min",
        kIndent, sgr(kGreen), kReset, clean_text(r.id), clean_text(r.rig_id),
        clean_text(r.rig_name), fixed(r.ths / 1000, 1), fixed(r.hours, 0),
        fixed(r.paid_btc * 1e8, 0), delivering, std::max<int64_t>(r.ends_at - v.now, 0) / 60));
  }
  if (m.worker) {
    std::string rate = "checking…";
    if (m.worker->hashrate_30m)
      rate = *m.worker->hashrate_30m > 0
                 ? fixed(*m.worker->hashrate_30m / 1e15, 1) + " PH/s (30 min)"
                 : std::string("no hashrate");
    out.push_back(fmt::format(
        "{}{}KRYPTEX{}   worker '{}': {} · today: paid {} · credited {} · verified {}", kIndent,
        sgr("1"), kReset, clean_text(m.worker->name), rate, fixed(m.charged * 1e8, 0),
        fixed(m.credited * 1e8, 0), trend_arrow(v.mrr_verified_sats, 0)));
  }
  const bool armed = m.autorent && mode == MarketMode::Live;
  out.push_back(fmt::format(
      "{}{}AUTO-RENT{} {}{} · limits: {} rental(s), {} sats each, {} sats/day, {}/day{}", kIndent,
      sgr(armed ? kGreen : kGrey), kReset, sgr(kGrey),
      m.auto_text.empty() ? std::string("starting") : clean_text(m.auto_text), m.max_rentals,
      fixed(m.sats_per_rental, 0), fixed(m.sats_per_day, 0), m.rentals_per_day, kReset));
}

const CloreOffer* best_offer(const CloreVenue& c) {
  for (const CloreOffer& o : c.offers)
    if (o.ok) return &o;
  for (const CloreOffer& o : c.offers)
    if (o.note != "no Kryptex data") return &o;
  return nullptr;
}

std::string clore_main_row(const PresentView& v) {
  const CloreVenue& c = v.gpu.clore;
  int64_t profitable = 0;
  for (const CloreOffer& o : c.offers)
    if (o.ok) profitable += o.gpus;
  std::string coin = clean_text(v.gpu.rent.coin);
  if (c.coin_usd && c.coin_change_pct)
    coin += fmt::format(" ({} ${}, {}% 24h)", clean_text(v.gpu.rent.coin), fixed(*c.coin_usd, 4),
                        signed_fixed(*c.coin_change_pct, 1));
  std::string best = "valuing GPU models at Kryptex…";
  if (const CloreOffer* o = best_offer(c)) {
    std::string bids;
    if (o->needs_bid)
      bids = o->bids_ahead > 0 ? fmt::format(" ({} bid(s) ahead, best ${})", o->bids_ahead,
                                             fixed(o->best_bid_usd.value_or(NAN), 2))
                               : std::string(" (no other bids)");
    best = fmt::format("#{} {}x {} {} ${}/GPU/day{} → earns ${} ({}% net, {})", o->server, o->gpus,
                       clean_text(o->model), o->needs_bid ? "to win" : "listed",
                       fixed(o->usd_day_gpu, 2), bids, fixed(o->earn_usd_day, 2),
                       signed_fixed(o->margin * 100, 0), clean_text(o->note));
  }
  return fmt::format(
      "   {}Clore{}      {}  {} servers · {} BTC-payable free · {}{} GPU(s) profitable{} mining "
      "{} · best: {}",
      sgr("1"), kReset, mode_word(v.modes.mode_of("clore")), c.servers, c.free_servers,
      profitable > 0 ? sgr(kGreen) : std::string(), profitable, kReset, coin, best);
}

std::string rental_status(std::string_view word) {
  if (word == "mining") return painted(kGreen, "● MINING FOR YOU");
  if (word == "rebid") return painted(kGreen, "⟳ RE-BID SENT");
  if (word == "outbid") return painted("38;5;178", "⏸ RENTED TO A HIGHER BIDDER");
  if (word == "losing") return painted("31", "▼ LOSING");
  if (word == "stopped") return painted("31", "✖ STOPPED");
  return painted("38;5;178", "⏸ PAUSED");
}

void clore_rows(const PresentView& v, std::vector<std::string>& out) {
  const CloreVenue& c = v.gpu.clore;
  const MarketMode mode = v.modes.mode_of("clore");
  if (mode == MarketMode::Off) {
    out.push_back(fmt::format(
        "   Clore      OFF    (GPU spot rentals for {} · turn on: zorv --market clore watch)",
        clean_text(v.gpu.rent.coin)));
  } else if (!c.has_key) {
    out.push_back(
        "   Clore      WATCH  add ZORV_CLORE_KEY=... to zorv.env (a Clore.ai GPU marketplace API "
        "key) and restart");
  } else if (!c.error.empty() && v.now - c.read_at >= 401) {
    out.push_back("   Clore      WATCH  marketplace unavailable: " + clean_text(c.error));
  } else if (c.read_at == 0) {
    out.push_back("   Clore      WATCH  loading the GPU marketplace…");
  } else {
    out.push_back(clore_main_row(v));
    out.push_back(fmt::format(
        "{}shadow: best {} GPU(s) held now earn {} ${}/day · total ${} since start (USD, after "
        "the 2.5% Clore renter fee)",
        kIndent, fixed(c.shadow_gpus, 0), c.shadow_usd_day < 0 ? "▼" : "▲",
        fixed(c.shadow_usd_day, 2), fixed(c.shadow_usd_total, 2)));
  }
  const std::string automation = !c.auto_bid   ? "auto-bid off"
                                 : c.auto_stop ? "auto-bid on · auto-stop on"
                                               : "auto-bid on";
  for (const CloreOrder& o : c.orders) {
    out.push_back(fmt::format(
        "{}{} #{} · {}x {} · bid {} BTC/day ({} sats) · ceiling {} · rival {} · margin {} · "
        "spent {} sats · {}",
        kIndent, rental_status(o.status), o.id, o.gpus, clean_text(o.model),
        fixed(o.bid_btc_day, 8), fixed(o.bid_btc_day * 1e8, 0),
        o.ceiling ? fixed(*o.ceiling, 8) : std::string("-"),
        o.rival ? fixed(*o.rival, 8) : std::string("none"),
        o.margin ? signed_fixed(*o.margin * 100, 0) + "%" : std::string("-"),
        fixed(o.spent_btc * 1e8, 0), painted(kGrey, automation)));
    if (!o.venue_state.starts_with("RUNNING") && !o.venue_state.starts_with("PAUSED"))
      out.push_back(kIndent + painted(kGrey, clean_text(o.venue_state)));
  }
  if (!c.orders.empty()) {
    std::string rate = "checking…";
    if (c.hashrate_30m)
      rate = *c.hashrate_30m > 0
                 ? painted(kGreen, fixed(*c.hashrate_30m / 1e12, 1) + " TH/s (30 min)")
                 : painted("33", "no hashrate yet") +
                       " - ZORV stops a rental that sends no shares within 20 min";
    std::string books = fmt::format(
        " · today: Clore charged {} · Kryptex credited {} · verified {}", fixed(c.charged * 1e8, 0),
        fixed(c.credited * 1e8, 0), trend_arrow(v.clore_verified_sats, 0));
    const std::vector<std::string> items = realisation_text_items(c.realisation);
    if (items.empty()) {
      books += fmt::format(" · valuing cards at {}% of Kryptex's rating until measured", 88);
    } else {
      books += " · measured: ";
      for (size_t i = 0; i < items.size(); ++i) books += (i > 0 ? ", " : "") + items[i];
    }
    out.push_back(fmt::format("{}{}KRYPTEX{}   worker '{}': {}{}", kIndent, sgr("1"), kReset,
                              clean_text(c.worker), rate, books));
  }
  if (c.has_key) {
    size_t fought = 0;
    for (const CloreServerProfile& p : c.profiles)
      if (p.rival_fights > 0) ++fought;
    out.push_back(fmt::format(
        "{}{}INTEL{}     {} server(s) profiled · {} rival bot(s) have fought you · ZORV snipes "
        "known bots above their best and skips servers it can't win",
        kIndent, sgr("1"), kReset, c.profiles.size(), fought));
    const std::string text =
        c.auto_text.empty()
            ? std::string("starting")
            : fmt::format("{} · limits: {} rental(s), {} sats/day each, {} sats/day total",
                          clean_text(c.auto_text), c.max_rentals, fixed(c.sats_day_each, 0),
                          fixed(c.sats_day_total, 0));
    out.push_back(fmt::format("{}{}AUTO-RENT{} {}{}{}", kIndent, sgr(c.autorent ? kGreen : kGrey),
                              kReset, sgr(kGrey), text, kReset));
  }
}

struct GpuVenueRow {
  std::string_view key;
  std::string_view name;  // padded to the value column
  std::string_view off_row;
  std::string_view loading;
};

void gpu_venue_rows(const PresentView& v, std::vector<std::string>& out) {
  static constexpr std::array<GpuVenueRow, 3> kRows = {{
      {"vast", "Vast       ",
       "   Vast       OFF    (GPU rentals · turn on: zorv --market vast watch)",
       "loading the Vast market…"},
      {"octa", "OctaSpace  ",
       "   OctaSpace  OFF    (GPU rentals · turn on: zorv --market octa watch)",
       "loading OctaSpace…"},
      {"salad", "Salad      ",
       "   Salad      OFF    (GPU rentals · turn on: zorv --market salad watch)", "loading Salad…"},
  }};
  const std::array<const GpuVenue*, 3> venues = {&v.gpu.vast, &v.gpu.octa, &v.gpu.salad};
  for (size_t i = 0; i < kRows.size(); ++i) {
    const MarketMode mode = v.modes.mode_of(kRows[i].key);
    const GpuVenue& venue = *venues[i];
    if (mode == MarketMode::Off && venue.rentals.empty()) {
      out.emplace_back(kRows[i].off_row);
      continue;
    }
    const std::string_view name = kRows[i].name;
    const size_t end = name.find(' ');
    out.push_back(fmt::format(
        "   {}{}{}{}{}  {}", sgr("1"), name.substr(0, end), kReset, name.substr(end),
        mode_word(mode),
        venue.status.empty() ? std::string(kRows[i].loading) : clean_text(venue.status)));
  }
}

}  // namespace

std::vector<std::string> realisation_text_items(const std::map<std::string, double>& factors) {
  std::vector<std::string> out;
  for (const auto& [card, factor] : factors)
    out.push_back(fmt::format("{} {}% of rating", clean_text(card), fixed(factor * 100, 0)));
  return out;
}

std::vector<std::string> markets_section_lines(const PresentView& v) {
  std::vector<std::string> out;
  const bool shown =
      v.modes.mode_of("braiins") != MarketMode::Off || v.modes.mode_of("mrr") != MarketMode::Off ||
      v.modes.mode_of("clore") != MarketMode::Off || v.modes.mode_of("vast") != MarketMode::Off;
  if (!shown) return out;
  out.push_back(
      title_bar("MARKETS", painted(kGrey,
                                   "hot-switch: zorv --market <nicehash|braiins|mrr|clore|vast> "
                                   "<off|watch|live> · applied within 2 s")));
  nicehash_row(v, out);
  braiins_rows(v, out);
  hot_rows(v, out);
  mrr_rows(v, out);
  clore_rows(v, out);
  gpu_venue_rows(v, out);
  if (auto text = measured_review_text(v.gpu.measured))
    out.push_back(kIndent + sgr(kGrey) + "MEASURED  " + kResetText + clean_text(*text));
  return out;
}

void paint_markets(const PresentView& v) {
  for (const std::string& line : markets_section_lines(v)) emit_screen_line(line);
}

}  // namespace zorv
