#include "records/safety.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/units.hpp"
#include "platform/damaged_copies.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "records/gate.hpp"

namespace zorv {
namespace {

std::string path_of(std::string_view name) { return std::string(name); }

std::optional<int> os_error_number(std::string_view error_text) {
  constexpr std::string_view kMark = "(os error ";
  auto at = error_text.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = error_text.substr(at + kMark.size());
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end == digits.data() || end == digits.data() + digits.size() ||
      *end != ')') {
    return std::nullopt;
  }
  return value;
}

std::string errno_kind_words(int err) {
  switch (err) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case EAGAIN:
      return "operation would block";
    case EINVAL:
      return "invalid input parameter";
    case EINTR:
      return "operation interrupted";
    case ETIMEDOUT:
      return "timed out";
    case ENOMEM:
      return "out of memory";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file busy";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG:
      return "invalid filename";
    case EFBIG:
      return "file too large";
    case EXDEV:
      return "cross-device link or rename";
    case EMLINK:
      return "too many links";
    case ENOSYS:
    case EOPNOTSUPP:
      return "unsupported";
    case EIO:
      return "uncategorized error";
    default:
      return "uncategorized error";
  }
}

// A decimal number written as a JSON text, e.g. " 0.0012 ".
std::optional<double> number_from_text(std::string_view text) {
  text = trim_ws(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

double today_amount(const Json* value) {
  if (value == nullptr) return 0;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    number = number_from_text(value->get_ref<const std::string&>());
  }
  if (!number || !std::isfinite(*number) || std::fabs(*number) >= 1e27) return 0;
  return *number;
}

uint32_t today_creates(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) {
    uint64_t n = value->get<uint64_t>();
    return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(n);
  }
  int64_t n = value->get<int64_t>();
  if (n < 0) return 0;
  return n > int64_t{std::numeric_limits<uint32_t>::max()} ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(n);
}

// Reads a state file as UTF-8 text. Error text: the I/O error kind in words.
std::expected<std::optional<std::string>, std::string> read_state_text(std::string_view name) {
  auto read = read_file_if_exists(path_of(name), kStateFileMaxBytes);
  if (!read) return std::unexpected(io_error_kind_words(read.error().reason));
  if (*read && !is_valid_utf8(**read)) return std::unexpected(std::string("invalid data"));
  return std::move(*read);
}

double loss_of(const MarketDayResults& results) {
  double sum = 0;
  for (double r : results) {
    if (std::isfinite(r)) sum += r;
  }
  return -sum;
}

constexpr std::string_view kPreviousRunSuffix =
    " (from a previous run - delete zorv_KILLED.flag to resume)";

}  // namespace

std::string io_error_kind_words(std::string_view error_text) {
  if (auto err = os_error_number(error_text)) return errno_kind_words(*err);
  return std::string(error_text);
}

bool KillSwitchFlag::exists() {
  struct stat st {};
  if (::lstat(path_of(kFile).c_str(), &st) == 0) return true;
  return !(errno == ENOENT || errno == ENOTDIR);
}

std::optional<std::string> KillSwitchFlag::read_text() {
  if (!exists()) return std::nullopt;
  auto read = read_file(path_of(kFile), kStateFileMaxBytes);
  if (!read) {
    // Deleted between the two looks: the operator resumed. A link to nowhere still stands.
    if (read.error().kind == ReadErrorKind::Missing && !exists()) return std::nullopt;
    return std::string();
  }
  return std::string(trim_ws(utf8_lossy(*read)));
}

std::expected<void, std::string> KillSwitchFlag::write(std::string_view reason,
                                                       std::string_view time_rfc3339) {
  return write_through_tmp(path_of(kFile),
                           fmt::format("{} at {}", single_line(reason), time_rfc3339));
}

SafetyState new_safety_state(int64_t now_unix) {
  SafetyState state;
  state.today.day = utc_day(now_unix);
  return state;
}

std::optional<std::string> load_today(SafetyState& state) {
  auto read = read_file_if_exists(path_of(kTodayFile), kStateFileMaxBytes);
  if (!read)
    return fmt::format("{} could not be read ({})", kTodayFile,
                       io_error_kind_words(read.error().reason));
  if (!*read) return std::nullopt;
  const std::string damaged = fmt::format("{} is damaged (not the totals ZORV writes)", kTodayFile);
  if (!is_valid_utf8(**read)) return damaged;
  auto doc = parse_json(**read);
  if (!doc || !doc->is_object()) return damaged;
  const Json* day = json_get(*doc, "day");
  if (day == nullptr || !day->is_number_integer()) return damaged;
  if (day->is_number_unsigned() &&
      day->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return damaged;
  }
  // The create gap runs across midnight, so the time is taken from any day's file.
  if (auto last = json_int(*doc, "last_create_at")) state.today.last_create_at = *last;
  if (day->get<int64_t>() != state.today.day) return std::nullopt;
  // A count that does not read would start the day's creates again from zero.
  const Json* creates = json_get(*doc, "creates");
  if (creates == nullptr || !creates->is_number_integer() ||
      (!creates->is_number_unsigned() && creates->get<int64_t>() < 0))
    return damaged;
  state.today.spent = today_amount(json_get(*doc, "spent"));
  state.today.pnl = today_amount(json_get(*doc, "pnl"));
  state.today.creates = today_creates(creates);
  state.today.dips = today_creates(json_get(*doc, "dips"));
  return std::nullopt;
}

std::expected<void, std::string> save_today(const SafetyState& state) {
  // The damaged file stays for the operator until it is replaced or the day ends.
  if (state.today_hold)
    return std::unexpected(fmt::format("{} is left as it is: {}", kTodayFile, *state.today_hold));
  Json doc = Json::object();
  doc["creates"] = state.today.creates;
  doc["day"] = state.today.day;
  // Written once there is something to keep, so the file reads as before until then.
  if (state.today.dips != 0) doc["dips"] = state.today.dips;
  if (state.today.last_create_at != 0) doc["last_create_at"] = state.today.last_create_at;
  doc["pnl"] = finite_or_null(state.today.pnl);
  doc["spent"] = finite_or_null(state.today.spent);
  // Saved every minute, mostly with the same totals: those cost no flush.
  return write_through_tmp_if_changed(path_of(kTodayFile), write_json(doc));
}

std::optional<std::string> release_today_hold(SafetyState& state, int64_t now_unix) {
  if (!state.today_hold) return std::nullopt;
  if (utc_day(now_unix) != state.today_hold_day) {
    state.today_hold.reset();
    return std::string(
        "a new UTC day began: today's totals start from zero and new NiceHash orders, top-ups "
        "and raises are allowed again");
  }
  SafetyState probe = new_safety_state(now_unix);
  if (load_today(probe)) return std::nullopt;
  const int64_t last_create_at = std::max(state.today.last_create_at, probe.today.last_create_at);
  state.today = probe.today;
  state.today.last_create_at = last_create_at;
  state.today_hold.reset();
  return fmt::format(
      "{} reads again: ZORV takes today's totals from it ({} creates) and new NiceHash orders, "
      "top-ups and raises are allowed again",
      kTodayFile, state.today.creates);
}

std::expected<void, std::string> count_attempt_durably(SafetyState& state, uint32_t& counter) {
  const uint32_t before = counter;
  if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
  auto saved = save_today(state);
  if (!saved) counter = before;
  return saved;
}

void give_back_attempt(SafetyState& state, uint32_t& counter) {
  if (counter == 0) return;
  --counter;
  (void)save_today(state);
}

bool is_plain_order_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

void load_nh_placed(SafetyState& state) {
  state.placed.orders.clear();
  auto read = read_state_text(kPlacedFile);
  if (!read) {
    state.placed_read_warning = fmt::format("{} could not be read ({})", kPlacedFile, read.error());
    return;
  }
  if (!*read) return;
  auto doc = parse_json(**read);
  const Json* orders = doc && doc->is_object() ? json_get(*doc, "orders") : nullptr;
  if (orders == nullptr || !orders->is_array()) {
    state.placed_read_warning =
        fmt::format("{} is damaged (not the list ZORV writes)", kPlacedFile);
    return;
  }
  for (std::string& id : collect_json_strings(*orders)) {
    if (is_plain_order_id(id)) state.placed.orders.push_back(std::move(id));
  }
}

void save_nh_placed(SafetyState& state, std::string_view order_id) {
  if (!is_plain_order_id(order_id)) return;
  auto& orders = state.placed.orders;
  for (const auto& id : orders) {
    if (id == order_id) return;
  }
  orders.emplace_back(order_id);
  if (orders.size() > kMaxPlacedOrders) {
    orders.erase(orders.begin(), orders.end() - static_cast<std::ptrdiff_t>(kMaxPlacedOrders));
  }
  Json doc = Json::object();
  doc["orders"] = Json::array();
  for (const auto& id : orders) doc["orders"].push_back(id);
  auto written = write_through_tmp(path_of(kPlacedFile), write_json(doc));
  if (!written && !state.placed_write_warned) {
    state.placed_write_warned = true;
    state.placed_write_warning = fmt::format(
        "{} could not be written ({}) - ZORV still knows its NiceHash orders in this run, and by "
        "their worker names after a restart; check that ZORV's folder is writable",
        kPlacedFile, io_error_kind_words(written.error()));
  }
}

std::expected<void, std::string> note_kill_cancel_due(SafetyState& state, bool about_money,
                                                      bool nicehash_live, int64_t now_unix) {
  state.kill_cancel = KillCancelState{KillCancelState::Stage::kDue, about_money, nicehash_live};
  Json doc = Json::object();
  doc["about_money"] = about_money;
  doc["due_since"] = now_unix;
  doc["nicehash_live"] = nicehash_live;
  return write_through_tmp(path_of(kKillCancelDueFile), write_json(doc));
}

void clear_kill_cancel_due(SafetyState& state) {
  state.kill_cancel = KillCancelState{KillCancelState::Stage::kDone, false, false};
  remove_file(path_of(kKillCancelDueFile));
}

bool load_kill_flag_at_start(SafetyState& state) {
  auto text = KillSwitchFlag::read_text();
  if (!text) return false;
  std::string reason = *text;
  // A flag written from a reason that already carries the note is not wrapped a second time.
  if (!reason.ends_with(kPreviousRunSuffix)) reason += kPreviousRunSuffix;
  state.kill_reason = KillReason{std::move(reason), true, true};
  return true;
}

std::optional<std::string> load_kill_state(SafetyState& state) {
  const bool flag = KillSwitchFlag::exists();
  const std::string name = path_of(kKillCancelDueFile);
  std::string inner;
  std::optional<std::string> bytes;  // what a damaged regular note held
  if (is_symbolic_link(name)) {
    // Whatever a link leads to is not the note ZORV wrote.
    inner = fmt::format("{} is a symbolic link, which ZORV does not follow", kKillCancelDueFile);
  } else if (auto read = read_state_text(kKillCancelDueFile); !read) {
    inner = fmt::format("{} could not be read ({})", kKillCancelDueFile, read.error());
    if (auto raw = read_file(name, kStateFileMaxBytes)) bytes = std::move(*raw);
  } else if (!*read) {
    return std::nullopt;
  } else {
    auto doc = parse_json_unique_keys(**read);
    std::optional<bool> about_money, nicehash_live;
    if (doc && doc->is_object()) {
      about_money = json_bool(*doc, "about_money");
      nicehash_live = json_bool(*doc, "nicehash_live");
    }
    if (about_money && nicehash_live) {
      if (!flag) {
        remove_file(name);
        return std::nullopt;
      }
      state.kill_cancel =
          KillCancelState{KillCancelState::Stage::kDue, *about_money, *nicehash_live};
      return std::nullopt;
    }
    inner = fmt::format("{} is damaged (not the note ZORV writes)", kKillCancelDueFile);
    bytes = std::move(**read);
  }
  // The damaged note is kept for the operator, never deleted unseen.
  const auto kept = bytes ? keep_damaged_copy(name, *bytes) : move_damaged_aside(name);
  const std::string kept_text = kept ? fmt::format(", kept as {}", *kept) : std::string();
  if (!flag) {
    if (kept && bytes) remove_file(name);
    return fmt::format(
        "{}{} - the kill switch is not tripped (no zorv_KILLED.flag), so no cancel is due", inner,
        kept_text);
  }
  // A note that cannot be read means the cancels are due, not done: the safe side ends exposure.
  // A good note takes its place, so a crash before they are done finds them due again.
  (void)note_kill_cancel_due(state, true, true, now_unix());
  return fmt::format(
      "{}{} - the kill switch's NiceHash cancels from before the restart are taken as due, not "
      "done: ZORV cancels its own NiceHash orders now (from an order list read this minute)",
      inner, kept_text);
}

void push_rolling_sample(RollingWindow& window, int64_t at, double amount) {
  window.samples.push_back(RollingSample{at, amount});
}

RollingSum rolling_hour_sum(RollingWindow& window, int64_t now_unix) {
  auto& samples = window.samples;
  while (!samples.empty() && now_unix - samples.front().at > 3600) samples.pop_front();
  RollingSum result;
  result.count = samples.size();
  for (const auto& s : samples) result.sum += s.amount;
  return result;
}

std::optional<std::string> hold_reason_with_audit(const OrderHolds& holds,
                                                  const std::optional<AuditHealth>& health) {
  if (holds.cycle_hold) return holds.cycle_hold;
  if (health) return audit_hold_text(health->last_error, health->lost);
  return std::nullopt;
}

std::optional<std::string> hold_reason_with_audit(const OrderHolds& holds) {
  if (holds.cycle_hold) return holds.cycle_hold;
  return hold_reason_with_audit(holds, audit_health());
}

std::optional<std::string> order_hold_reason(const OrderHolds& holds,
                                             const std::optional<AuditHealth>& health) {
  if (auto reason = hold_reason_with_audit(holds, health)) return reason;
  return holds.own_hold;
}

std::optional<std::string> order_hold_reason(const OrderHolds& holds) {
  if (auto reason = hold_reason_with_audit(holds)) return reason;
  return holds.own_hold;
}

std::optional<std::string> loss_warning_text(const MarketDayResults& results, double cap_btc,
                                             bool tripped, int64_t now_unix,
                                             int64_t& last_warned_day) {
  if (tripped) return std::nullopt;
  const int64_t day = utc_day(now_unix);
  if (day == last_warned_day) return std::nullopt;
  const double loss = loss_of(results);
  if (!(cap_btc > 0 && loss > 0.75 * cap_btc && loss <= cap_btc)) return std::nullopt;
  last_warned_day = day;
  constexpr double kSats = 100000000.0;
  return fmt::format(
      "Today's loss across all markets is {}, {:.0f}% of your {}-sat daily loss cap (NiceHash {}, "
      "MRR {}, Clore {}, Vast {}, OctaSpace {}, Salad {}). At the cap the kill switch stops "
      "every market and cancels the NiceHash orders and the Braiins bid ZORV placed. To change "
      "the cap: ZORV_MAX_DAILY_LOSS_SATS in zorv.env.",
      sats_figure(loss * kSats), loss / cap_btc * 100.0,
      grouped(round_half_away_i64(cap_btc * kSats)), signed_sats_figure(results[0] * kSats),
      signed_sats_figure(results[1] * kSats), signed_sats_figure(results[2] * kSats),
      signed_sats_figure(results[3] * kSats), signed_sats_figure(results[4] * kSats),
      signed_sats_figure(results[5] * kSats));
}

std::optional<std::string> loss_cap_text(const MarketDayResults& results, double cap_btc) {
  const double loss = loss_of(results);
  if (!(cap_btc > 0 && loss > cap_btc)) return std::nullopt;
  return fmt::format(
      "daily loss across all markets {:.8f} BTC passed the {:.8f} cap (NiceHash {:+.8f}, MRR "
      "{:+.8f}, Clore {:+.8f}, Vast {:+.8f}, OctaSpace {:+.8f}, Salad {:+.8f})",
      loss, cap_btc, results[0], results[1], results[2], results[3], results[4], results[5]);
}

std::vector<std::string> collect_json_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace zorv
