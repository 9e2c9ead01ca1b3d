#include "app/report.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/money.hpp"
#include "nicehash/brain.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"
#include "records/report_charts.hpp"

namespace zorv {

namespace {

constexpr double kSqrt365 = 19.1049731745428;
constexpr double kW = 720, kH = 200, kP = 28;
constexpr std::string_view kDash = "—";

Json optional_number(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return Json();
  return *v;
}

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(); }

std::string unsigned_sats(double btc) {
  std::string text = sats_text(btc);
  while (!text.empty() && text.front() == '+') text.erase(0, 1);
  return text;
}

std::string price_or_dash(const std::optional<double>& v) {
  return v ? fmt::format("{:.4f}", *v) : std::string(kDash);
}

std::vector<ReportDayRow> day_rows(const std::vector<LedgerRow>& rows) {
  std::vector<ReportDayRow> out;
  out.reserve(rows.size());
  for (const LedgerRow& r : rows)
    out.push_back(ReportDayRow{.date = r.date,
                               .hours = r.hours,
                               .billed = r.billed_btc,
                               .credited = r.credited_btc,
                               .verified = r.verified_pnl_btc,
                               .model = r.model_pnl_btc,
                               .paid_price = r.avg_paid_price,
                               .clearing_price = r.avg_clearing_price,
                               .kills = r.kill_events});
  return out;
}

std::string chart_svg(const std::vector<LedgerRow>& rows) {
  std::vector<double> cumulative;
  double sum = 0;
  for (const LedgerRow& r : rows) {
    sum += r.verified_pnl_btc * kSatsPerBtcF;
    cumulative.push_back(sum);
  }
  double lo = 0, hi = 0;
  for (double c : cumulative)
    if (std::isfinite(c)) lo = std::min(lo, c);
  hi = std::max(0.0, lo + 1);
  for (double c : cumulative)
    if (std::isfinite(c)) hi = std::max(hi, c);
  const size_t n = rows.size();
  const auto x_of = [&](size_t i) {
    return kP + (kW - 2 * kP) * (n < 2 ? 0.5 : static_cast<double>(i) / static_cast<double>(n - 1));
  };
  const auto y_of = [&](double v) { return (kH - kP) - (v - lo) * (kH - 2 * kP) / (hi - lo); };

  std::string svg = fmt::format(
      "<svg viewBox=\"0 0 {} {}\" width=\"100%\" role=\"img\" aria-label=\"Cumulative verified "
      "profit and loss\">",
      720, 200);
  svg += fmt::format(
      "<line x1=\"28\" x2=\"692\" y1=\"{0:.1f}\" y2=\"{0:.1f}\" stroke=\"#2c363c\"/>", y_of(0));
  svg += pnl_bar_rects(
      day_rows(rows),
      ChartGeometry{
          .width = kW, .height = kH, .margin = kP, .min = lo, .max = hi, .days = n, .points = n});
  std::string path;
  for (size_t i = 0; i < n; ++i)
    path += fmt::format("{}{:.1f},{:.1f} ", i == 0 ? "M" : "L", x_of(i), y_of(cumulative[i]));
  svg +=
      fmt::format("<path d=\"{}\" fill=\"none\" stroke=\"#d8aa45\" stroke-width=\"2.5\"/>", path);
  svg +=
      "<text x=\"28\" y=\"16\" fill=\"#8a959c\" font-size=\"11\" font-family=\"monospace\">"
      "cumulative verified P/L, sats (bars: daily)</text></svg>";
  return svg;
}

constexpr std::string_view kStyle = R"(<style>
:root{--bg:#0a0c0d;--panel:#111518;--line:#222a2f;--fg:#d9dee1;--dim:#8a959c;--gold:#d8aa45;--hi:#f6dc8c;--ok:#4fbf7a;--bad:#c8625a}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.55 "IBM Plex Sans","Segoe UI",system-ui,sans-serif}
.wrap{max-width:980px;margin:0 auto;padding:36px 20px 60px}
h1,h2{font-family:"Chakra Petch","Bahnschrift",sans-serif;text-transform:uppercase}
h1{font-size:34px;margin:6px 0}
h1 em{color:var(--gold);font-style:normal}
h2{font-size:16px;color:var(--dim);border-bottom:1px solid #8a6418;padding-bottom:4px;margin-top:34px}
.eb,.kpi .l,th{font:12px "JetBrains Mono",Consolas,monospace;text-transform:uppercase;color:var(--dim)}
.kpis{display:grid;grid-template-columns:repeat(4,1fr);border:1px solid var(--line)}
.kpi{padding:16px;border-right:1px solid var(--line);background:var(--panel)}
.kpi .v{font:700 26px "Chakra Petch",sans-serif;color:var(--hi)}
.panel{background:var(--panel);border:1px solid var(--line);padding:16px}
.tca{display:grid;grid-template-columns:repeat(3,1fr);gap:10px}
.tca .v{font:700 22px "Chakra Petch",sans-serif}
table{width:100%;border-collapse:collapse}
td,th{font:12.5px "JetBrains Mono",Consolas,monospace;text-align:right;padding:4px 6px}
td:first-child,th:first-child{text-align:left}
th{border-bottom:1px solid #8a6418}
.up{color:var(--ok)}.dn{color:var(--bad)}
code{color:var(--hi)}
.warn{border:1px solid #8a6418;background:rgba(216,170,69,.08);padding:10px 14px}
.fine{color:#5d686e;font-size:12.5px}
@media (max-width:720px){.kpis{grid-template-columns:repeat(2,1fr)}.tca{grid-template-columns:1fr}}
@media print{body{background:#fff;color:#111}.kpi .v{color:#7a5a12}.panel,.kpi{background:#f6f6f6}}
</style>)";

}  // namespace

ReportMetrics compute_report_metrics(const std::vector<LedgerRow>& rows) {
  ReportMetrics m;
  m.days = rows.size();
  std::vector<double> returns;
  double cumulative = 0, peak = 0;
  bool any_best = false;
  double paid_weighted = 0, clearing_weighted = 0, clearing_hours = 0, hash_weighted = 0,
         hash_hours = 0;
  for (const LedgerRow& r : rows) {
    m.hours += r.hours;
    m.billed += r.billed_btc;
    m.credited += r.credited_btc;
    m.verified += r.verified_pnl_btc;
    m.model += r.model_pnl_btc;
    m.eh_days += r.eh_days;
    m.kill_events += r.kill_events;
    if (r.billed_btc > 0) returns.push_back(r.verified_pnl_btc / r.billed_btc);
    cumulative += r.verified_pnl_btc;
    peak = std::max(peak, cumulative);
    m.max_drawdown = std::max(m.max_drawdown, peak - cumulative);
    if (r.verified_pnl_btc > 0) ++m.win_days;
    if (!std::isnan(r.verified_pnl_btc)) {
      m.best = any_best ? std::max(m.best, r.verified_pnl_btc) : r.verified_pnl_btc;
      m.worst = any_best ? std::min(m.worst, r.verified_pnl_btc) : r.verified_pnl_btc;
      any_best = true;
    }
    if (r.avg_paid_price) paid_weighted += *r.avg_paid_price * r.eh_days;
    if (r.avg_clearing_price) {
      clearing_weighted += *r.avg_clearing_price * r.hours;
      clearing_hours += r.hours;
    }
    if (r.avg_hashprice) {
      hash_weighted += *r.avg_hashprice * r.hours;
      hash_hours += r.hours;
    }
  }
  if (m.billed > 0) m.return_on_spend = m.verified / m.billed;
  if (!returns.empty()) {
    double sum = 0;
    for (double r : returns) sum += r;
    m.mean_return = sum / static_cast<double>(returns.size());
  }
  if (returns.size() >= 2) {
    double sq = 0;
    for (double r : returns) sq += (r - m.mean_return) * (r - m.mean_return);
    const double variance = sq / static_cast<double>(returns.size() - 1);
    m.sd_return = std::sqrt(variance);
    if (variance > 0) m.sharpe = m.mean_return / m.sd_return * kSqrt365;
  }
  if (m.eh_days > 0) m.avg_paid_price = paid_weighted / m.eh_days;
  if (clearing_hours > 0) m.avg_clearing_price = clearing_weighted / clearing_hours;
  if (hash_hours > 0) m.avg_hashprice = hash_weighted / hash_hours;
  return m;
}

std::string report_metrics_json(const std::vector<LedgerRow>& rows, std::string_view label) {
  const ReportMetrics m = compute_report_metrics(rows);
  Json summary = Json::object();
  summary["avg_clearing_price"] = optional_number(m.avg_clearing_price);
  summary["avg_hashprice"] = optional_number(m.avg_hashprice);
  summary["avg_paid_price"] = optional_number(m.avg_paid_price);
  summary["billed_btc"] = number(m.billed);
  summary["credited_btc"] = number(m.credited);
  summary["days"] = m.days;
  summary["eh_days"] = number(m.eh_days);
  summary["hours"] = number(m.hours);
  summary["kill_events"] = m.kill_events;
  summary["max_drawdown_btc"] = number(m.max_drawdown);
  summary["model_pnl_btc"] = number(m.model);
  summary["return_on_spend"] = number(m.return_on_spend);
  summary["sharpe_annualised"] = optional_number(m.sharpe);
  summary["verified_pnl_btc"] = number(m.verified);
  summary["win_days"] = m.win_days;
  Json daily = Json::array();
  for (const LedgerRow& r : rows) {
    Json day = Json::object();
    day["avg_clearing_price"] = optional_number(r.avg_clearing_price);
    day["avg_hashprice"] = optional_number(r.avg_hashprice);
    day["avg_paid_price"] = optional_number(r.avg_paid_price);
    day["billed_btc"] = number(r.billed_btc);
    day["credited_btc"] = number(r.credited_btc);
    day["date"] = r.date;
    day["eh_days"] = number(r.eh_days);
    day["hours"] = number(r.hours);
    day["kill_events"] = r.kill_events;
    day["model_pnl_btc"] = number(r.model_pnl_btc);
    day["verified_pnl_btc"] = number(r.verified_pnl_btc);
    daily.push_back(std::move(day));
  }
  Json doc = Json::object();
  doc["daily"] = std::move(daily);
  doc["period"] = std::string(label);
  doc["summary"] = std::move(summary);
  return pretty_json(doc);
}

std::string report_html(const std::vector<LedgerRow>& rows, std::string_view label,
                        std::string_view maker, const std::optional<AuditChainStatus>& chain,
                        std::string_view generated) {
  const ReportMetrics m = compute_report_metrics(rows);
  const std::string l = html_escape(label);
  std::string h;
  h += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  h += fmt::format("<title>ZORV performance report · {}</title>", l);
  h += kStyle;
  h += "</head><body><div class=\"wrap\">\n";
  h += fmt::format("<div class=\"eb\"><b>// ZORV</b> Performance report · {}</div>\n",
                   html_escape(maker));
  h += fmt::format("<h1>Verified P/L · <em>{}</em></h1>\n", l);
  h += fmt::format(
      "<p class=\"fine\">Generated {} UTC from zorv_ledger.csv. Verified figures = pool credits "
      "received minus NiceHash charges, each taken from the provider's own records.</p>\n",
      html_escape(generated));
  if (m.days <= 29)
    h += fmt::format(
        "<p class=\"warn\">Short history: {} day(s). Ratios such as Sharpe are not meaningful "
        "until at least 30 days of verified data exist.</p>\n",
        m.days);
  const auto kpi = [](std::string_view value_class, std::string_view value,
                      std::string_view label_text) {
    return fmt::format(
        "<div class=\"kpi\"><div class=\"v{}{}\">{}</div><div class=\"l\">{}</div></div>",
        value_class.empty() ? "" : " ", value_class, value, label_text);
  };
  h += "<div class=\"kpis\">";
  h += kpi(m.verified >= 0 ? "up" : "dn", sats_text(m.verified), "Verified P/L, sats");
  h += kpi("", fmt::format("{:+.2f}%", m.return_on_spend * 100), "Return on spend");
  h += kpi("", m.sharpe ? fmt::format("{:.2f}", *m.sharpe) : std::string("needs ≥ 2 days"),
           "Sharpe (daily, annualised)");
  h += kpi("", unsigned_sats(m.max_drawdown), "Max drawdown, sats");
  h += "</div>\n";
  h += "<h2>Equity curve</h2>\n<div class=\"panel\">" + chart_svg(rows) + "</div>\n";

  std::string vs(kDash),
      vs_note = fmt::format("average clearing {}; negative = bought below market",
                            price_or_dash(m.avg_clearing_price));
  if (m.avg_paid_price && m.avg_clearing_price && *m.avg_clearing_price > 0)
    vs = fmt::format("{:+.1f}%", (*m.avg_paid_price / *m.avg_clearing_price - 1) * 100);
  std::string spread(kDash);
  if (m.avg_hashprice && m.avg_paid_price)
    spread = fmt::format("{:+.4f}", *m.avg_hashprice - *m.avg_paid_price);
  const auto tca = [](std::string_view label_text, std::string_view value, std::string_view note) {
    return fmt::format(
        "<div class=\"panel\"><div class=\"l\">{}</div><div class=\"v\">{}</div><div "
        "class=\"fine\">{}</div></div>",
        label_text, value, note);
  };
  h += "<h2>Execution quality</h2>\n<div class=\"tca\">";
  h += tca("Average price paid", price_or_dash(m.avg_paid_price),
           "BTC/EH/day, weighted by hash received");
  h += tca("vs market clearing", vs, vs_note);
  h +=
      tca("Spread captured", spread,
          fmt::format("hashprice {} minus price paid, BTC/EH/day", price_or_dash(m.avg_hashprice)));
  h += "</div>\n";

  const auto row = [](std::string_view measure, std::string_view value) {
    return fmt::format("<tr><td>{}</td><td>{}</td></tr>", measure, value);
  };
  h += "<h2>Summary</h2>\n<table><tr><th>Measure</th><th>Value</th></tr>";
  h += row("Days covered", fmt::format("{} ({} h running)", m.days, fmt::format("{}", m.hours)));
  h += row("Billed by NiceHash", unsigned_sats(m.billed));
  h += row("Credited by pool", unsigned_sats(m.credited));
  h += row("Model P/L (estimate, not verified)", sats_text(m.model));
  h += row("Hash bought", fmt::format("{:.4f} EH·days", m.eh_days));
  h += row("Winning days", fmt::format("{} of {}", m.win_days, m.days));
  h += row("Best / worst day", rows.empty()
                                   ? fmt::format("{0} / {0}", kDash)
                                   : fmt::format("{} / {}", sats_text(m.best), sats_text(m.worst)));
  h += row("Daily return: mean / sd",
           fmt::format("{:+.3f}% / {:.3f}%", m.mean_return * 100, m.sd_return * 100));
  h += row("Kill-switch events", std::to_string(m.kill_events));
  h += "</table>\n";

  h += "<h2>Daily ledger</h2>\n<table><tr><th>Date (UTC)</th><th>Hours</th><th>Billed</th>"
       "<th>Credited</th><th>Verified</th><th>Model</th><th>Paid</th><th>Clearing</th>"
       "<th>Kills</th></tr>";
  h += day_table_rows(day_rows(rows));
  h += "</table>\n";

  h += "<h2>Integrity</h2>\n";
  if (!chain)
    h += "<p><b>Audit ledger:</b> not present in this installation.</p>\n";
  else
    h += fmt::format(
        "<p><b>Audit ledger:</b> {} · {} records · last hash <code>{}…</code>. Re-check with "
        "<code>zorv --verify-audit</code>.</p>\n",
        chain->intact ? "<span class=\"up\">chain intact</span>"
                      : "<span class=\"dn\">CHAIN BROKEN</span>",
        chain->records, html_escape(cut_chars(chain->text, 16)));
  h += "<p class=\"fine\">Method: daily rows are differences of ZORV's running totals at each UTC "
       "midnight. Pool credits lag the hash by about an hour, which shifts small amounts across "
       "day boundaries; totals over the period are unaffected. Sharpe uses daily verified return "
       "on spend, annualised by √365, no risk-free rate. Past results do not predict future "
       "results. Trading hashrate can lose money. ZORV Raduz is software, not financial "
       "advice.</p>\n";
  h += "</div></body></html>\n";
  return h;
}

std::string report_base_name(std::string_view label) {
  std::string base = "zorv_report_";
  for (unsigned char c : ascii_lower(label)) {
    if ((c & 0xC0) == 0x80) continue;  // one "_" for a whole multi-byte character
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    base.push_back(keep ? static_cast<char>(c) : '_');
  }
  return base;
}

bool run_report(std::optional<std::string> period) {
  std::vector<LedgerRow> rows = read_ledger_rows(
      read_file(std::string(kLedgerFile), kRecordFileMaxBytes).value_or(std::string()));
  const int64_t now_s = now_unix();
  // Only read: a damaged file is named and left as it is.
  const BrainState brain = load_brain(now_s, OnDamage::kOnlyRead);
  if (brain.damage) print_read_only_damage(*brain.damage);
  const LedgerTotals totals{.spent = brain.ledger.spent,
                            .model = brain.ledger.pnl,
                            .billed = brain.verified.paid,
                            .credited = brain.verified.earned};
  const UtcTime now = now_utc();
  const LedgerState state = load_ledger_state(now_s, totals, OnDamage::kOnlyRead);
  if (state.damage) print_read_only_damage(*state.damage);
  LedgerRow today = build_ledger_row(state, totals);
  // Today's figures are the running totals less the day's start: none without the totals.
  if (today.hours > 0 && !brain.damage) {
    today.date = fmt::format("{} (so far)", today.date);
    rows.push_back(std::move(today));
  }
  const std::string stamp = rfc3339_utc(now);  // "YYYY-MM-DDTHH:MM:SS..."
  const std::string month = stamp.substr(0, 7);
  std::string label;
  std::vector<LedgerRow> kept;
  if (!period) {
    label = month;
  } else if (*period == "all") {
    label = "All time";
  } else {
    label = *period;
  }
  for (LedgerRow& r : rows)
    if ((period && *period == "all") || std::string_view(r.date).starts_with(label))
      kept.push_back(std::move(r));
  const std::string base = report_base_name(label);

  std::optional<AuditChainStatus> chain;
  if (file_size(std::string(kAuditFile))) {
    auto verdict = verify_own_audit_chain(std::string(kAuditFile));
    chain = verdict ? AuditChainStatus{true, verdict->records, verdict->head_hash}
                    : AuditChainStatus{false, 0, verdict.error()};
  }
  const std::string generated = stamp.substr(0, 10) + " " + stamp.substr(11, 5);
  const std::string html = base + ".html", json = base + ".json";
  const auto html_written = write_through_tmp(
      html, report_html(kept, label, "ZORV (Dalvec Quillmont)", chain, generated));
  const auto json_written = write_through_tmp(json, report_metrics_json(kept, label));
  const ReportMetrics m = compute_report_metrics(kept);
  fmt::print(
      "{} · {} day(s) · verified P/L {:+.0f} sats · return on spend {:+.2f}% · max drawdown "
      "{:.0f} sats\n",
      label, m.days, m.verified * kSatsPerBtcF, m.return_on_spend * 100,
      m.max_drawdown * kSatsPerBtcF);
  if (html_written && json_written)
    fmt::print("Wrote {0}.html (open it in a browser; Print -> Save as PDF) and {0}.json\n", base);
  else if (html_written)
    fmt::print("Wrote {}.html (open it in a browser; Print -> Save as PDF)\n", base);
  else if (json_written)
    fmt::print("Wrote {}.json\n", base);
  std::fflush(stdout);
  if (!html_written) fmt::print(stderr, "Could not write {}: {}\n", html, html_written.error());
  if (!json_written) fmt::print(stderr, "Could not write {}: {}\n", json, json_written.error());
  std::fflush(stderr);
  return html_written && json_written;
}

int command_report(const Args& args) { return run_report(report_period_arg(args)) ? 0 : 1; }

}  // namespace zorv
