#include "gpu/gpu_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "gpu/fork_gate.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/venue_text.hpp"
#include "market/kill_switch.hpp"
#include "market/pool.hpp"

namespace zorv {

namespace {

constexpr int64_t kDay = 86'400;

int64_t utc_day_of(int64_t now) { return now >= 0 ? now / kDay : (now - (kDay - 1)) / kDay; }

std::string kill_stopping_text(const GpuPassWords& words, size_t listed) {
  if (listed == 0 && !words.all_stopped.empty()) return std::string(words.all_stopped);
  return fmt::format("paused: kill switch tripped - stopping {} {} {}", listed, words.venue,
                     words.held);
}

}  // namespace

Task<std::optional<std::string>> gpu_pass_start(const GpuPassLinks& links, int64_t now) {
  const HttpClient& client = *links.http;
  co_await pearl_fork_height(links.state, now, client);
  co_return kryptex_account();
}

std::string gpu_hold_text(std::string_view hold, std::string_view holds) {
  return fmt::format("paused: {} - {}", hold, holds);
}

bool gpu_btc_fresh(double btc_usd, int64_t btc_at, int64_t now) {
  return btc_usd > 0 && btc_at > 0 && now - btc_at <= kBtcPriceMaxAgeSecs;
}

bool gpu_btc_fresh(const GpuCommon& gpu, int64_t now) {
  return gpu_btc_fresh(gpu.btc_usd, gpu.btc_at, now);
}

std::optional<std::string> gpu_pause_text(const GpuPassWords& words, bool paused_by_hand,
                                          const AutoStatus& auto_status) {
  if (paused_by_hand)
    return fmt::format("switched off by hand ({}=1) - {}; {}", words.pause_setting, words.holds,
                       words.pause_note);
  if (auto_status.armed) return std::nullopt;
  return fmt::format("AUTO: waiting - {}", auto_status.reason.empty()
                                               ? std::string("waiting for the first reading")
                                               : auto_status.reason);
}

std::optional<std::string> gpu_block_reason(const GpuPassWords& words,
                                            const std::optional<std::string>& hold, bool live,
                                            bool btc_fresh, std::string_view coin,
                                            const std::optional<std::string>& pause) {
  if (hold) return gpu_hold_text(*hold, words.holds);
  if (!live) return fmt::format("watching (to let ZORV rent: zorv --market {} live)", words.market);
  if (pause) return pause;
  if (coin != "PRL")
    return fmt::format(
        "paused: {} rentals mine Pearl, so set ZORV_CLORE_COIN=PRL (it is {}) to let ZORV rent "
        "and check them",
        words.venue, coin);
  if (btc_fresh) return std::nullopt;
  return fmt::format(
      "paused: waiting for a BTC price, so {} spending counts toward your daily loss cap",
      words.venue);
}

std::optional<std::string> gpu_pool_gate(const GpuPassWords& words,
                                         const std::optional<std::string>& account) {
  if (!account)
    return fmt::format(
        "watch only · {} renting needs a Kryptex pool (ZORV_POOL_HOST / ZORV_POOL_USER) to mine "
        "to and {}",
        words.venue, words.pool_for);
  if (!pool_account_allowed(*account))
    return fmt::format(
        "watch only · your Kryptex account name (ZORV_POOL_USER) has characters ZORV won't put in "
        "{} - use letters, digits, _ and - only",
        words.script);
  return std::nullopt;
}

std::optional<std::string> gpu_rent_gate(const GpuPassWords& words, const GpuPassLinks& links,
                                         const std::optional<std::string>& account, bool live,
                                         std::string_view coin,
                                         const std::optional<std::string>& pause, int64_t now) {
  if (auto gate = gpu_pool_gate(words, account)) return gate;
  links.refresh_hold();
  const GpuCommon& gpu = links.state;
  if (auto block =
          gpu_block_reason(words, gpu.hold_reason, live, gpu_btc_fresh(gpu, now), coin, pause))
    return block;
  return fork_pause_reason(gpu, now);
}

bool gpu_stop_due(const GpuStopMarks& marks, const std::string& id, int64_t now) {
  const auto it = marks.sent.find(id);
  return it == marks.sent.end() || now - it->second.at >= kGpuStopSpacingSecs;
}

bool gpu_stop_taken(GpuStopMarks& marks, const std::string& id, GpuStopSent stop) {
  const auto [it, first] = marks.sent.try_emplace(id, std::move(stop));
  if (!first) it->second.at = stop.at;
  return first;
}

std::vector<std::pair<std::string, GpuStopSent>> gpu_stops_carried_out(
    GpuStopMarks& marks, const std::vector<std::string>& listed) {
  std::vector<std::pair<std::string, GpuStopSent>> out;
  for (auto it = marks.sent.begin(); it != marks.sent.end();) {
    if (std::find(listed.begin(), listed.end(), it->first) != listed.end()) {
      ++it;
      continue;
    }
    out.emplace_back(it->first, std::move(it->second));
    it = marks.sent.erase(it);
  }
  return out;
}

bool gpu_stops_due(const GpuStopMarks& marks, const std::optional<std::string>& kill_reason,
                   int64_t now) {
  if (kill_reason && !marks.kill_done && now - marks.kill_at >= kGpuStopSpacingSecs) return true;
  return std::any_of(marks.sent.begin(), marks.sent.end(),
                     [now](const auto& e) { return now - e.second.at >= kGpuStopSpacingSecs; });
}

std::string gpu_kill_wait_text(const GpuPassWords& words, std::string_view what) {
  return fmt::format("paused: kill switch tripped - waiting for {} to list {} to stop it",
                     words.venue, what);
}

Task<bool> gpu_kill_stop(const GpuPassWords& words, GpuStopParts& parts, GpuStopMarks& marks,
                         const std::optional<std::string>& reason, std::string& status,
                         int64_t now) {
  if (!reason || marks.kill_done) co_return false;
  if (!parts.list_fresh()) {
    status = kill_stopping_text(words, parts.listed());
    gpu_stops_waiting_status(words, parts, marks, status);
    co_return true;
  }
  if (parts.listed() == 0 && !parts.unlisted()) {
    marks.kill_at = now;
    if (std::optional<std::string> wait = parts.kill_wait()) {
      status = std::move(*wait);
      co_return true;
    }
    marks.kill_done = true;
    status =
        fmt::format("paused: kill switch tripped - no {} {} left running", words.venue, words.none);
    co_return true;
  }
  // Each rental's stop goes at once, then again at the stop spacing while the venue lists it.
  const bool sweep = now - marks.kill_at >= kGpuStopSpacingSecs;
  if (sweep) marks.kill_at = now;
  const std::string why = fmt::format("the kill switch tripped ({})", *reason);
  std::map<std::string, int64_t> tried;
  for (size_t i = parts.listed(); i-- > 0;) {
    const std::string id = parts.listed_id(i);
    const auto last = marks.kill_tried.find(id);
    if ((last != marks.kill_tried.end() && now - last->second < kGpuStopSpacingSecs) ||
        !gpu_stop_due(marks, id, now)) {
      if (last != marks.kill_tried.end()) tried.insert(*last);
      continue;
    }
    tried[id] = now;
    co_await parts.stop_listed(i, why);
  }
  marks.kill_tried = std::move(tried);
  if (sweep) co_await parts.stop_unlisted(why);
  status = kill_stopping_text(words, parts.listed());
  gpu_stops_waiting_status(words, parts, marks, status);
  co_return true;
}

Task<bool> gpu_resend_stops(GpuStopParts& parts, GpuStopMarks& marks, int64_t now) {
  if (!parts.list_fresh()) co_return false;
  bool sent = false;
  for (size_t i = parts.listed(); i-- > 0;) {
    const auto it = marks.sent.find(parts.listed_id(i));
    if (it == marks.sent.end() || now - it->second.at < kGpuStopSpacingSecs) continue;
    const std::string why = it->second.why;
    co_await parts.stop_listed(i, why);
    sent = true;
  }
  co_return sent;
}

void gpu_stops_waiting_status(const GpuPassWords& words, const GpuStopParts& parts,
                              const GpuStopMarks& marks, std::string& status) {
  bool waiting = false;
  for (size_t i = 0; i < parts.listed() && !waiting; ++i)
    waiting = marks.sent.contains(parts.listed_id(i));
  const std::string note = stop_sent_waiting_text(words.venue);
  if (waiting && status.find(note) == std::string::npos)
    status += (status.empty() ? "" : " · ") + note;
}

Task<bool> gpu_cap_stop(GpuStopParts& parts, GpuStopMarks& marks, VenueDayBooks& books,
                        bool reached, const std::function<std::string()>& why, int64_t now) {
  if (!reached || !parts.list_fresh() || now - marks.cap_at < 60) co_return false;
  marks.cap_at = now;
  books.cap_stop_day = utc_day_of(now);
  for (size_t i = parts.listed(); i-- > 0;) {
    if (!gpu_stop_due(marks, parts.listed_id(i), now)) continue;
    const std::string text = why();
    co_await parts.stop_listed(i, text);
  }
  const std::string unlisted_why = "your daily cap was reached";
  co_await parts.stop_unlisted(unlisted_why);
  parts.save();
  co_return true;
}

Task<bool> gpu_fork_stop(GpuStopParts& parts, GpuStopMarks& marks, bool coin_is_prl,
                         const GpuCommon& gpu, int64_t now) {
  if (marks.fork_done || !coin_is_prl || !pearl_fork_active(gpu, now) || !parts.list_fresh())
    co_return false;
  std::vector<std::pair<size_t, std::string>> stuck;
  for (size_t i = 0; i < parts.listed(); ++i)
    if (std::optional<std::string> card = parts.fork_stuck(i)) stuck.emplace_back(i, *card);
  if (stuck.empty()) {
    marks.fork_done = true;
    co_return false;
  }
  if (now - marks.fork_at < 60) co_return false;
  marks.fork_at = now;
  for (auto it = stuck.rbegin(); it != stuck.rend(); ++it) {
    if (!gpu_stop_due(marks, parts.listed_id(it->first), now)) continue;
    const std::string why =
        fmt::format("Pearl's FP8 fork is active and {} can no longer mine Pearl", it->second);
    co_await parts.stop_listed(it->first, why);
  }
  co_return true;
}

int64_t gpu_books_span(VenueDayBooks& books, int64_t now) {
  const int64_t day_start = utc_day_of(now) * kDay;
  const int64_t span = books.at > 0 ? std::max<int64_t>(0, now - std::max(day_start, books.at)) : 0;
  books.at = now;
  return span;
}

}  // namespace zorv
