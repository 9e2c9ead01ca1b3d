#include "gpu/vast/vast_readers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/venue_text.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

std::string text_or(const Json& entry, std::string_view key, std::string fallback) {
  const Json* v = json_get(entry, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

double finite_or_zero(const Json* v) {
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  return std::isfinite(d) ? d : 0;
}

int64_t saturated_seconds(double d) {
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::optional<double> finite_start(const Json& entry) {
  const Json* v = json_get(entry, "start_date");
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::string> host_error_of(const Json& entry) {
  const Json* v = json_get(entry, "status_msg");
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& msg = v->get_ref<const std::string&>();
  const std::string lower = ascii_lower(msg);
  for (std::string_view words : {"error response from daemon", "oci runtime", "failed to create"})
    if (lower.find(words) != std::string::npos) return clean_error_text(msg, 140);
  return std::nullopt;
}

bool is_peakminer_worker(std::string_view worker) {
  return worker.size() >= 2 && worker[0] == 'p' &&
         std::all_of(worker.begin() + 1, worker.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

namespace {

std::optional<double> finite_member(const Json& object, std::string_view key) {
  auto v = json_number_checked(json_get(object, key));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> price_in_range(const Json& offer, std::string_view key) {
  auto v = finite_member(offer, key);
  if (!v || *v < 0 || *v > 1000) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<int64_t, double>> vast_offer_price(const Json& offer) {
  if (!offer.is_object()) return std::nullopt;
  auto gpus = finite_member(offer, "num_gpus");
  if (!gpus || *gpus < 1 || *gpus > 64) return std::nullopt;
  auto price = price_in_range(offer, "dph_total");
  if (!price) price = price_in_range(offer, "dph_base");
  if (!price || *price <= 0) return std::nullopt;
  auto id = json_as_int(json_get(offer, "id"));
  if (!id) return std::nullopt;
  return std::pair{*id, *price / *gpus * 24};
}

std::optional<double> vast_gpu_base_price(const Json& offer) {
  if (!offer.is_object()) return std::nullopt;
  auto base = finite_member(offer, "dph_base");
  auto gpus = finite_member(offer, "num_gpus");
  if (!base || *base <= 0 || !gpus || *gpus < 1) return std::nullopt;
  return *base / *gpus * 24;
}

std::optional<std::string> vast_country_code(std::string_view location) {
  const size_t comma = location.rfind(',');
  const std::string code =
      ascii_upper(trim_ws(comma == std::string_view::npos ? location : location.substr(comma + 1)));
  if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z')
    return std::nullopt;
  return code;
}

VastInstancePlace vast_instance_place(const Json& instance) {
  VastInstancePlace place;
  if (!instance.is_object()) return place;
  if (auto host = json_as_int(json_get(instance, "host_id")); host && *host > 0)
    place.host_id = *host;
  if (auto location = json_text(instance, "geolocation"))
    place.country = vast_country_code(*location);
  if (auto bid = json_bool(instance, "is_bid")) place.is_bid = *bid;
  return place;
}

std::string vast_label_worker(std::string_view label) {
  if (!label.starts_with(kVastLabelPrefix)) return "vast1";
  std::string_view rest = label.substr(kVastLabelPrefix.size());
  if (rest.empty() || rest[0] != '-' || rest.size() == 1) return "vast1";
  return std::string(rest.substr(1));
}

bool is_own_vast_label(const Json& entry) {
  const Json* label = entry.is_object() ? json_get(entry, "label") : nullptr;
  return label && label->is_string() &&
         label->get_ref<const std::string&>().starts_with(kVastLabelPrefix);
}

VastInstance vast_instance_from(const Json& e, const std::vector<VastInstance>& previous,
                                const std::map<int64_t, int64_t>& queued_since, int64_t now) {
  VastInstance i;
  i.id = json_as_int(json_get(e, "id")).value_or(0);
  const auto before = std::find_if(previous.begin(), previous.end(),
                                   [&](const VastInstance& p) { return p.id == i.id; });
  if (before != previous.end()) i = *before;
  i.worker = vast_label_worker(text_or(e, "label", ""));
  i.peakminer = is_peakminer_worker(i.worker);
  i.gpu_name = text_or(e, "gpu_name", "");
  i.num_gpus = 1;
  if (const Json* n = json_get(e, "num_gpus"); n && n->is_number()) {
    const double d = n->get<double>();
    if (std::isfinite(d)) i.num_gpus = static_cast<uint32_t>(std::clamp(d, 0.0, 4294967295.0));
  }
  i.actual_status = text_or(e, "actual_status", "starting");
  i.intended_status = text_or(e, "intended_status", "");
  i.host_error = host_error_of(e);
  i.machine_id = json_as_int(json_get(e, "machine_id")).value_or(0);
  i.dph_total = finite_or_zero(json_get(e, "dph_total"));
  i.dph_base = finite_or_zero(json_get(e, "dph_base"));
  const Json* search = json_get(e, "search");
  i.disk_usd_hour =
      search && search->is_object() ? finite_or_zero(json_get(*search, "diskHour")) : 0;
  i.min_bid = finite_or_zero(json_get(e, "min_bid"));
  const std::optional<double> start = finite_start(e);
  i.start = start ? saturated_seconds(*start) : now;
  const Json* bid = json_get(e, "is_bid");
  const double since = start ? static_cast<double>(now) - *start : 0;
  i.waiting = bid && bid->is_boolean() && bid->get<bool>() && i.actual_status != "running" &&
              since >= 60 &&
              (i.min_bid > i.dph_base + kVastBidSlack || i.intended_status == "stopped");
  if (before == previous.end()) {
    if (auto q = queued_since.find(i.id); q != queued_since.end()) i.queued_since = q->second;
  }
  return i;
}

std::optional<double> vast_credit_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (std::optional<double> credit = json_finite_number(json_get(answer, "credit"))) return credit;
  const Json* balance = json_get(answer, "balance");
  if (balance && balance->is_number() && std::isfinite(balance->get<double>()))
    return balance->get<double>();
  return std::nullopt;
}

int64_t vast_history_start(const Json& entry, int64_t now) {
  const std::optional<double> start = finite_start(entry);
  return start && *start > 0 && *start <= static_cast<double>(now) ? saturated_seconds(*start)
                                                                   : now;
}

}  // namespace zorv
