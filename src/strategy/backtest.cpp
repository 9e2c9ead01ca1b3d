#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "core/commands.hpp"
#include "core/settings.hpp"
#include "nicehash/book_recordings.hpp"
#include "nicehash/nh_economics.hpp"
#include "strategy/recordings.hpp"

namespace zorv {

namespace {

std::vector<BookSample> load_recordings(std::vector<std::string>& files, const std::string& folder,
                                        std::vector<std::string>* unreadable) {
  const bool scanned = files.empty();
  if (scanned) files = recording_names(folder);
  std::sort(files.begin(), files.end());
  const TradingLimits& limits = trading_limits();
  std::vector<BookSample> out;
  for (const std::string& name : files) {
    const std::string path = scanned && folder != "." ? folder + "/" + name : name;
    auto read = read_recording_lines(path, limits.min_speed_ehs, limits.min_miners,
                                     [&](const RecordingLine& line) {
                                       if (line.inc)
                                         out.push_back(BookSample{line.t, *line.inc, line.lowest});
                                     });
    if (!read && unreadable) unreadable->push_back(std::move(read.error()));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const BookSample& a, const BookSample& b) { return a.t < b.t; });
  return out;
}

}  // namespace

std::vector<BookSample> load_book_recordings(std::vector<std::string>& files,
                                             const std::string& folder) {
  return load_recordings(files, folder, nullptr);
}

std::expected<std::vector<BookSample>, int> load_replay_recordings(
    const Args& args, std::string_view option, std::vector<std::string>& files) {
  files = replay_file_args(args, option);
  std::vector<std::string> unreadable;
  std::vector<BookSample> samples = load_recordings(files, ".", &unreadable);
  if (unreadable.empty()) return samples;
  std::string text;
  for (const std::string& problem : unreadable) text += problem + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return std::unexpected(2);
}

std::vector<BookSample> load_book_recordings(std::vector<std::string>& files) {
  return load_book_recordings(files, ".");
}

std::vector<std::string> replay_file_args(const Args& args, std::string_view option) {
  std::vector<std::string> out;
  bool after = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!after) {
      after = args[i] == option;
      continue;
    }
    if (!args[i].starts_with("--")) out.push_back(args[i]);
  }
  return out;
}

std::string backtest_report(const std::vector<BookSample>& samples, size_t file_count, double s) {
  std::string out;
  if (samples.size() < 2) {
    out += fmt::format(
        "No recordings yet. Let the bot run for a while: it saves zorv_book_YYYYMMDD.jsonl every "
        "{} s.\n",
        30);
    return out;
  }
  const double span = static_cast<double>(samples.back().t - samples.front().t) / 3600.0;
  double inc_sum = 0;
  for (const BookSample& b : samples) inc_sum += b.inc;
  const double avg = inc_sum / static_cast<double>(samples.size());
  out += fmt::format(
      "ZORV backtest: {} snapshots over {:.1f} h from {} file(s) · avg income after pool fee "
      "{:.4f}\n",
      samples.size(), span, file_count, avg);
  out +=
      "Model: 1 PH/s order parked at each price; fills fully when the market clears at/below it; "
      "pays its own bid.\n\n";
  out += fmt::format("{:>8} {:>9} {:>8} {:>11} {:>11} {:>10} {:>8}\n", "PARK", "FILLED h", "FILL %",
                     "SPENT sats", "EARNED", "P/L sats", "MARGIN");
  std::optional<std::pair<double, double>> best;  // price, P/L
  for (int i = 0;; ++i) {
    const double p = 0.41 + 0.0025 * i;
    if (p > 0.4701) break;
    double cost = 0, income = 0, filled = 0;
    for (size_t k = 0; k + 1 < samples.size(); ++k) {
      const BookSample& a = samples[k];
      if (!a.lowest || !(p + 1e-9 >= *a.lowest)) continue;
      const double dt = std::clamp(static_cast<double>(samples[k + 1].t - a.t), 0.0, 300.0);
      const double d = dt / 86400.0;
      cost += nh_with_fee(p) * s * d;
      income += a.inc * s * d;
      filled += dt / 3600.0;
    }
    const double pl = income - cost;
    const double margin = cost > 0 ? pl / cost * 100.0 : 0.0;
    const double fill_pct = span > 0 ? filled / span * 100.0 : 0.0;
    out += fmt::format("{:>8.4f} {:>9.1f} {:>7.1f}% {:>11.0f} {:>11.0f} {:>+10.0f} {:>+7.1f}%\n", p,
                       filled, fill_pct, cost * 1e8, income * 1e8, pl * 1e8, margin);
    if (pl > 0 && (!best || pl > best->second)) best = std::make_pair(p, pl);
  }
  if (best)
    out += fmt::format(
        "\nBest park price in this history: {:.4f} ({:+.0f} sats per 1 PH/s). Set "
        "ZORV_PARK_PRICE={:.4f} to use it.\n",
        best->first, best->second * 1e8, best->first);
  else
    out += "\nNo park price would have been profitable in this history - keep holding.\n";
  out +=
      "Caveat: real fills also depend on other buyers; treat this as a ranking of park prices, not "
      "a promise.\n";
  return out;
}

int command_backtest(const Args& args) {
  std::vector<std::string> files;
  const auto samples = load_replay_recordings(args, "--backtest", files);
  if (!samples) return samples.error();
  const std::string text =
      backtest_report(*samples, files.size(), trading_limits().order_limit_ehs);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace zorv
