#include "gpu/pool_measured.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gpu/card_names.hpp"
#include "platform/files.hpp"

namespace zorv {

namespace {

constexpr size_t kMaxSamples = 360;
constexpr size_t kMaxRecords = 168;
constexpr uint64_t kMaxFileBytes = 4 * 1024 * 1024;
constexpr int64_t kSaveSpacing = 600;

std::string_view miner_word(PearlMiner m) {
  return m == PearlMiner::PeakMiner ? "peakminer" : "srbminer";
}
std::string_view era_word(MeasureEra e) {
  return e == MeasureEra::AfterFork ? "after_fp8" : "before_fp8";
}

bool known_field(std::string_view f) { return f == kMeasureAvgField || f == kMeasureNowField; }

double hours_of(const MeasureRecord& r) {
  return r.last_ts > r.first_ts ? static_cast<double>(r.last_ts - r.first_ts) / 3600.0 : 0.0;
}

// 7.510e14: three decimals, the exponent without "+" or leading zeros.
std::string exponent_text(double v) {
  std::string s = fmt::format("{:.3e}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    negative = exp[0] == '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

// A whole count or time from the file: 0 to 1e12, else 0.
int64_t file_whole(const Json& object, std::string_view key) {
  const std::optional<double> v = json_number_checked(json_get(object, key));
  if (!v || *v < 0 || *v > 1e12) return 0;
  return static_cast<int64_t>(std::trunc(*v));
}

std::optional<MeasureRecord> record_of(const Json& e, int64_t now) {
  if (!e.is_object()) return std::nullopt;
  const std::optional<std::string> card = json_text(e, "card");
  const std::optional<std::string> miner = json_text(e, "miner");
  const std::optional<std::string> era = json_text(e, "era");
  const std::optional<std::string> field = json_text(e, "field");
  if (!card || !miner || !era || !field) return std::nullopt;
  const std::optional<std::string_view> model = find_gpu_model_entry(*card);
  if (!model || !known_field(*field)) return std::nullopt;
  MeasureRecord r;
  r.card = std::string(*model);
  if (*miner == "srbminer")
    r.miner = PearlMiner::SrbMiner;
  else if (*miner == "peakminer")
    r.miner = PearlMiner::PeakMiner;
  else
    return std::nullopt;
  if (*era == "before_fp8")
    r.era = MeasureEra::BeforeFork;
  else if (*era == "after_fp8")
    r.era = MeasureEra::AfterFork;
  else
    return std::nullopt;
  r.field = *field;
  if (const Json* samples = json_get(e, "samples"); samples && samples->is_array())
    for (const Json& s : *samples) {
      const std::optional<double> v = json_number_checked(&s);
      if (v && *v > 0 && *v <= 1e18) r.samples.push_back(*v);
    }
  if (r.samples.size() > kMaxSamples)
    r.samples.erase(r.samples.begin(), r.samples.end() - kMaxSamples);
  r.first_ts = file_whole(e, "first_ts");
  r.last_ts = std::min(file_whole(e, "last_ts"), now);
  r.first_ts = std::min(r.first_ts, r.last_ts);
  r.count = std::max<uint64_t>(static_cast<uint64_t>(file_whole(e, "count")), r.samples.size());
  r.zeros = static_cast<uint64_t>(file_whole(e, "zeros"));
  return r;
}

bool same_series(const MeasureRecord& r, std::string_view card, PearlMiner miner, MeasureEra era,
                 std::string_view field) {
  return r.card == card && r.miner == miner && r.era == era && r.field == field;
}

}  // namespace

std::string_view measure_miner_label(PearlMiner miner) {
  return miner == PearlMiner::PeakMiner ? "PeakMiner 2.21.0" : "SRBMiner-MULTI 3.9.0";
}

std::optional<std::string_view> find_gpu_model_entry(std::string_view card) {
  const std::string key = normalize_gpu_name(card);
  for (std::string_view model : known_gpu_models())
    if (normalize_gpu_name(model) == key) return model;
  return std::nullopt;
}

void add_measure_sample(MeasureList& list, std::string_view card, PearlMiner miner, MeasureEra era,
                        std::string_view field, double rate, uint32_t gpus, int64_t now) {
  if (!std::isfinite(rate) || rate < 0 || rate > 1e18 || gpus == 0) return;
  auto it = std::find_if(list.records.begin(), list.records.end(), [&](const MeasureRecord& r) {
    return same_series(r, card, miner, era, field);
  });
  if (it == list.records.end()) {
    MeasureRecord r;
    r.card = std::string(card);
    r.miner = miner;
    r.era = era;
    r.field = std::string(field);
    r.first_ts = now;
    r.last_ts = now;
    list.records.push_back(std::move(r));
    it = list.records.end() - 1;
  }
  it->last_ts = now;
  if (rate > 0) {
    it->samples.push_back(rate / static_cast<double>(gpus));
    if (it->samples.size() > kMaxSamples) it->samples.erase(it->samples.begin());
    ++it->count;
  } else {
    ++it->zeros;
  }
  list.dirty = true;
}

std::optional<double> measured_median(const MeasureRecord& record) {
  std::vector<double> v;
  for (double s : record.samples)
    if (std::isfinite(s) && s > 0) v.push_back(s);
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::vector<MeasureRecord> parse_measure_records(std::string_view text, int64_t now) {
  const std::optional<Json> doc = parse_json(text);
  return doc ? measure_records_from(*doc, now) : std::vector<MeasureRecord>{};
}

std::vector<MeasureRecord> measure_records_from(const Json& doc, int64_t now) {
  std::vector<MeasureRecord> out;
  if (!doc.is_object()) return out;
  const Json* records = json_get(doc, "records");
  if (!records || !records->is_array()) return out;
  size_t seen = 0;
  for (const Json& e : *records) {
    if (seen++ >= kMaxRecords) break;
    std::optional<MeasureRecord> r = record_of(e, now);
    if (!r) continue;
    const bool repeat = std::any_of(out.begin(), out.end(), [&](const MeasureRecord& o) {
      return same_series(o, r->card, r->miner, r->era, r->field);
    });
    if (!repeat) out.push_back(std::move(*r));
  }
  return out;
}

void load_measure_file(MeasureList& list, int64_t now) {
  if (list.loaded) return;
  list.loaded = true;
  const std::string path(kMeasureFile);
  if (!file_exists(path)) return;
  auto text = read_file(path, kMaxFileBytes);
  if (!text) return;
  list.records = parse_measure_records(*text, now);
}

std::string measure_file_text(const MeasureList& list) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("records").begin_array();
  for (const MeasureRecord& r : list.records) {
    w.begin_object();
    w.member("card", r.card);
    w.member("count", r.count);
    w.member("era", era_word(r.era));
    w.member("field", r.field);
    w.member("first_ts", r.first_ts);
    w.member("last_ts", r.last_ts);
    w.member("miner", miner_word(r.miner));
    w.key("samples").begin_array();
    for (double s : r.samples) w.value(s);
    w.end_array();
    w.member("zeros", r.zeros);
    w.end_object();
  }
  w.end_array();
  w.member("unit_assumed", "H/s");
  w.member("unit_confirmed", false);
  w.member("version", 1);
  w.end_object();
  return out;
}

void save_measure_file(MeasureList& list, int64_t now) {
  if (!list.dirty || now - list.saved_at < kSaveSpacing) return;
  list.saved_at = now;
  list.dirty = false;
  // Review figures only: a failed write waits for the next reading and the next 600 s.
  (void)write_through_tmp(std::string(kMeasureFile), measure_file_text(list));
}

std::optional<std::string> measured_review_text(const MeasureList& list) {
  std::vector<std::pair<const MeasureRecord*, double>> rows;
  for (const MeasureRecord& r : list.records)
    if (r.field == kMeasureAvgField)
      if (auto m = measured_median(r)) rows.emplace_back(&r, *m);
  if (rows.empty()) return std::nullopt;
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.first->last_ts > b.first->last_ts;
  });
  std::string joined;
  for (size_t i = 0; i < rows.size() && i < 3; ++i) {
    const MeasureRecord& r = *rows[i].first;
    if (i > 0) joined += " · ";
    joined += fmt::format("{} · {}{} {} per GPU ({} readings over {:.1f} h)", r.card,
                          measure_miner_label(r.miner),
                          r.era == MeasureEra::AfterFork ? " after FP8" : "",
                          exponent_text(rows[i].second), r.count, hours_of(r));
  }
  return fmt::format(
      "pool-reported 30-min average, taken as {} (unit not confirmed by Kryptex), for your "
      "review only: {}",
      "H/s", joined);
}

Json measure_source_json(const MeasureList& list) {
  return json_of([&](JsonTextWriter& w) {
    w.begin_object();
    w.key("read_at");
    if (list.read_at >= 1)
      w.value(list.read_at);
    else
      w.value(nullptr);
    w.key("results").begin_array();
    for (const MeasureRecord& r : list.records) {
      const std::optional<double> median = measured_median(r);
      if (!median) continue;
      w.begin_object();
      w.member("after_fp8", r.era == MeasureEra::AfterFork);
      w.member("card", r.card);
      w.member("field", r.field);
      w.member("first_ts", r.first_ts);
      w.member("hours", hours_of(r));
      w.member("kept", static_cast<uint64_t>(r.samples.size()));
      w.member("last_ts", r.last_ts);
      w.member("median_per_gpu", *median);
      w.member("miner", measure_miner_label(r.miner));
      w.member("readings", r.count);
      w.member("zero_readings", r.zeros);
      w.end_object();
    }
    w.end_array();
    w.member("source", "pool-reported");
    w.member("unit_assumed", "H/s");
    w.member("unit_confirmed", false);
    w.member("used_for", "display only");
    w.end_object();
  });
}

}  // namespace zorv
