// Lines are read through a fixed buffer, so a month of recordings never sits in memory at once.
#include "nicehash/book_recordings.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/settings.hpp"
#include "nicehash/snapshot_lowest.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/numbers.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

// One recording line's t, inc and lowest supported level, read in one pass without building
// the document, with the document reading's results. It declines (and the line is read as a
// document) where that reading could differ: a top level that is no object, one of its three
// keys given twice, deep nesting.
class RecordingLineScan {
 public:
  RecordingLineScan(double min_speed, int64_t min_miners)
      : min_speed_(min_speed), min_miners_(min_miners) {}

  const RecordingLine& line() const { return out_; }

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(int64_t v) {
    if (depth_ == 1) return top(v, static_cast<double>(v));
    if (in_item()) item(snapshot_level_number(static_cast<double>(v)), std::max<int64_t>(0, v));
    return depth_ > 0;
  }
  bool number_unsigned(uint64_t v) {
    constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
    if (depth_ == 1)
      return top(v > kMax ? std::optional<int64_t>() : static_cast<int64_t>(v),
                 static_cast<double>(v));
    if (in_item())
      item(snapshot_level_number(static_cast<double>(v)), static_cast<int64_t>(std::min(v, kMax)));
    return depth_ > 0;
  }
  bool number_float(double v, const std::string&) {
    if (depth_ == 1) return top(std::nullopt, v);
    if (in_item()) item(snapshot_level_number(v), 0);
    return depth_ > 0;
  }
  bool string(const std::string& text) {
    if (depth_ == 1) return top(std::nullopt, std::nullopt);
    if (in_item()) item(snapshot_level_text_number(text), 0);
    return depth_ > 0;
  }
  bool key(const std::string& name) {
    if (depth_ != 1) return true;
    key_ = name == "t" ? Key::T : name == "inc" ? Key::Inc : name == "lv" ? Key::Lv : Key::Other;
    if (key_ == Key::Other) return true;
    const auto bit = 1u << static_cast<unsigned>(key_);
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }
  bool start_object(size_t) {
    if (depth_ == 1) (void)top(std::nullopt, std::nullopt);
    if (in_item()) item(0, 0);
    return ++depth_ <= kDeepest;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) return false;
    if (depth_ == 1) {
      (void)top(std::nullopt, std::nullopt);
      in_lv_ = key_ == Key::Lv;
    } else if (depth_ == 2 && in_lv_) {
      in_level_ = true;
      items_ = 0;
      price_ = speed_ = 0;
      miners_ = 0;
    } else if (in_item()) {
      item(0, 0);
    }
    return ++depth_ <= kDeepest;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 2 && in_level_) {
      in_level_ = false;
      // A level is [price, speed, limit total, miners].
      if (items_ >= 4 && snapshot_level_supported(speed_, miners_, min_speed_, min_miners_) &&
          (!out_.lowest || price_ < *out_.lowest))
        out_.lowest = price_;
    } else if (depth_ == 1) {
      in_lv_ = false;
    }
    return true;
  }

 private:
  enum class Key : unsigned { T, Inc, Lv, Other };
  static constexpr int kDeepest = 16;

  bool other() {
    if (depth_ == 1) return top(std::nullopt, std::nullopt);
    if (in_item()) item(0, 0);
    return depth_ > 0;
  }
  // A value of the top object: t takes a whole number, inc any number, lv only an array.
  bool top(std::optional<int64_t> whole, std::optional<double> number) {
    if (key_ == Key::T) out_.t = whole.value_or(0);
    if (key_ == Key::Inc) out_.inc = number;
    return true;
  }
  bool in_item() const { return in_level_ && depth_ == 3; }
  void item(double number, int64_t count) {
    if (items_ == 0) price_ = number;
    if (items_ == 1) speed_ = number;
    if (items_ == 3) miners_ = count;
    ++items_;
  }

  double min_speed_;
  int64_t min_miners_;
  RecordingLine out_;
  Key key_ = Key::Other;
  unsigned seen_ = 0;
  int depth_ = 0;
  bool in_lv_ = false;
  bool in_level_ = false;
  size_t items_ = 0;
  double price_ = 0;
  double speed_ = 0;
  int64_t miners_ = 0;
};

void take_line(std::string_view line, double min_speed, int64_t min_miners,
               const std::function<void(const RecordingLine&)>& sink) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  RecordingLineScan scan(min_speed, min_miners);
  const JsonScan scanned = scan_plain_json(line, scan);
  if (scanned == JsonScan::Done) {
    sink(scan.line());
    return;
  }
  // A torn line: the document reading would refuse it as well.
  if (scanned == JsonScan::Invalid) return;
  // What the one pass leaves to nlohmann is read as a document, unless it cannot be an object.
  if (!json_may_be_object(line)) return;
  const std::optional<Json> value = parse_json(line);
  if (!value || !value->is_object()) return;
  RecordingLine out;
  out.t = json_as_int(json_get(*value, "t")).value_or(0);
  if (const Json* inc = json_get(*value, "inc"); inc && inc->is_number())
    out.inc = inc->get<double>();
  if (const Json* lv = json_get(*value, "lv"); lv && lv->is_array())
    out.lowest = snapshot_lowest_supported(*lv, min_speed, min_miners);
  sink(out);
}

}  // namespace

bool is_recording_name(std::string_view name) {
  return name.size() >= 10 && name.starts_with("zorv_book_") && name.ends_with(".jsonl");
}

std::vector<std::string> recording_names(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_recording_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<int64_t> recording_file_day(std::string_view name) {
  constexpr std::string_view kPrefix = "zorv_book_";
  constexpr std::string_view kSuffix = ".jsonl";
  if (name.size() != kPrefix.size() + 8 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size(), 8);
  int64_t v[3] = {0, 0, 0};
  const size_t widths[3] = {4, 2, 2};
  size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    for (size_t i = 0; i < widths[part]; ++i, ++at) {
      const char c = digits[at];
      if (c < '0' || c > '9') return std::nullopt;
      v[part] = v[part] * 10 + (c - '0');
    }
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31) return std::nullopt;
  const CivilDate date{v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2])};
  const int64_t day = days_from_civil(date);
  const CivilDate back = civil_from_days(day);
  if (back.year != date.year || back.month != date.month || back.day != date.day)
    return std::nullopt;
  return day;
}

namespace {

// A recording's lines from the pieces it is read in: a line split across pieces is joined, and
// one longer than the bound is skipped up to its line feed.
class RecordingLineSplitter {
 public:
  RecordingLineSplitter(double min_speed, int64_t min_miners,
                        const std::function<void(const RecordingLine&)>& sink)
      : min_speed_(min_speed), min_miners_(min_miners), sink_(sink) {}

  void feed(std::string_view chunk) {
    size_t pos = 0;
    while (pos < chunk.size()) {
      const size_t nl = chunk.find('\n', pos);
      const std::string_view piece =
          chunk.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!overlong_ && pending_.size() + piece.size() > kRecordingLineMaxBytes) {
        overlong_ = true;
        pending_.clear();
      }
      if (nl == std::string_view::npos) {
        if (!overlong_) pending_.append(piece);
        break;
      }
      if (overlong_) {
        overlong_ = false;
      } else if (pending_.empty()) {
        take_line(piece, min_speed_, min_miners_, sink_);
      } else {
        pending_.append(piece);
        take_line(pending_, min_speed_, min_miners_, sink_);
        pending_.clear();
      }
      pos = nl + 1;
    }
  }

  // The last line, which has no line feed.
  void finish() {
    if (!pending_.empty()) take_line(pending_, min_speed_, min_miners_, sink_);
    pending_.clear();
  }

 private:
  double min_speed_;
  int64_t min_miners_;
  const std::function<void(const RecordingLine&)>& sink_;
  std::string pending_;
  bool overlong_ = false;  // the line being read is past the bound: skipped up to its line feed
};

}  // namespace

std::expected<void, std::string> read_recording_lines(
    const std::string& path, double min_speed, int64_t min_miners,
    const std::function<void(const RecordingLine&)>& sink) {
  auto opened = open_bounded_file(path, kRecordingMaxBytes);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  const int fd = *opened;
  RecordingLineSplitter lines(min_speed, min_miners, sink);
  uint64_t total = 0;
  std::expected<void, std::string> result;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(fmt::format("cannot read {}: {}", path, os_error_text(errno)));
      break;  // what was read so far stands
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > kRecordingMaxBytes) {
      result = std::unexpected(too_large_text(path, kRecordingMaxBytes));
      break;
    }
    lines.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  lines.finish();
  return result;
}

void take_recording_text(std::string_view text, double min_speed, int64_t min_miners,
                         const std::function<void(const RecordingLine&)>& sink) {
  RecordingLineSplitter lines(min_speed, min_miners, sink);
  lines.feed(text);
  lines.finish();
}

// ---- Market history ----

MarketHistory load_market_history(int64_t now, const std::string& folder, double min_speed,
                                  int64_t min_miners) {
  const int64_t cutoff = saturating_sub(now, kMarketHistorySecs);
  const int64_t cutoff_day = floor_div(cutoff, 86400);
  std::vector<MarketSample> samples;
  for (const std::string& name : recording_names(folder)) {
    // A day file wholly before the window holds nothing the window keeps.
    if (const std::optional<int64_t> day = recording_file_day(name); day && *day < cutoff_day)
      continue;
    // A file that can't be read leaves a shorter history, never a stopped start.
    (void)read_recording_lines(folder + "/" + name, min_speed, min_miners,
                               [&](const RecordingLine& line) {
                                 if (line.t >= cutoff)
                                   samples.push_back(MarketSample{line.t, line.lowest});
                               });
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const MarketSample& a, const MarketSample& b) { return a.at < b.at; });
  MarketHistory history;
  history.samples = std::move(samples);
  return history;
}

MarketHistory load_market_history(int64_t now) {
  const TradingLimits& limits = trading_limits();
  return load_market_history(now, ".", limits.min_speed_ehs, limits.min_miners);
}

}  // namespace zorv
