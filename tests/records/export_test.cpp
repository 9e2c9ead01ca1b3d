// The CSV exports, their query, sources and verifier.
#include "records/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// The UTF-8 byte order mark. A spreadsheet uses it to read the file as UTF-8, and the tests that
// build a CSV by hand put it in front of the header row.
const std::string kBom = "\xEF\xBB\xBF";
constexpr int64_t kJan15 = 1768435200;  // 2026-01-15T00:00:00Z

// Dereferences the parse result without a check, so pass only real dates written YYYY-MM-DD.
int64_t day_of(std::string_view ymd) { return *parse_ymd_date(ymd); }

// Fills the query directly, so none of the checks in parse_export_query apply: the market has to
// be given in lower case already, and asof keeps its default. The market "all" means no filter.
ExportQuery query(std::string_view from, std::string_view to, std::string market = "all") {
  ExportQuery q;
  q.from = day_of(from);
  q.to = day_of(to);
  q.market = std::move(market);
  return q;
}

// A chain of records as the audit writer makes them.
class Chain {
 public:
  // Adds the next record and returns it whole, so a test can compare its hash with an exported
  // cell. The order of steps matters: the hash is taken once type, time, seq and prev_hash are
  // set, so it covers them all. Fields passed in under those same names are overwritten.
  Json add(std::string_view type, Json fields, std::string ts) {
    Json r = std::move(fields);
    r["event_type"] = type;
    r["ts"] = std::move(ts);
    r["seq"] = ++seq_;
    r["prev_hash"] = prev_;
    // The right side is evaluated first, so audit_hash sees the record while it still has no hash
    // field.
    r["hash"] = audit_hash(r);
    prev_ = r["hash"].get<std::string>();
    text_ += write_json(r) + "\n";
    return r;
  }
  const std::string& text() const { return text_; }

 private:
  uint64_t seq_ = 0;
  // The first record has no predecessor and links to 64 zeros, the same value export_audit_head
  // gives for an empty audit.
  std::string prev_ = std::string(64, '0');
  std::string text_;
};

// Splits at CRLF alone, so a bare line feed inside a quoted cell stays in its line. It does not
// understand quotes, and it relies on every line, the last included, ending in CRLF. The byte
// order mark is dropped, so a caller that rebuilds a file must add it again.
std::vector<std::string> csv_lines(const std::string& csv) {
  std::vector<std::string> out;
  size_t pos = csv.starts_with(kBom) ? 3 : 0;
  while (pos < csv.size()) {
    const size_t end = csv.find("\r\n", pos);
    out.push_back(csv.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::string export_text(std::string_view name, const ExportQuery& q, const ExportSources& s,
                        DashboardRole role = DashboardRole::kFull) {
  auto csv = build_export(name, role, q, s);
  // EXPECT is used because ASSERT cannot return from a function that has a result. A refused
  // export is reported here and then comes back as empty text, so the caller's line count fails as
  // well.
  EXPECT_TRUE(csv) << csv.error();
  return csv.value_or("");
}

// Text that starts with =, +, -, @, tab or carriage return gets an apostrophe, since a spreadsheet
// could run it as a formula. The numeric flag lifts this for a real number: -1500 stays as it is
// when numeric and becomes '-1500 when not, while a lone - is no number and is still marked.
// Commas, quotes and line breaks cause quoting, with the apostrophe inside the quotes; a tab alone
// does not.
TEST(ExportCells, Table) {
  struct Case {
    std::string text;
    bool numeric;
    std::string want;
  };
  const Case cases[] = {
      {"=1+1", false, "'=1+1"},
      {"+1,2", false, "\"'+1,2\""},
      {"say \"hi\"", false, "\"say \"\"hi\"\"\""},
      {"two\nlines", false, "\"two\nlines\""},
      {"-1500", true, "-1500"},
      {"-1500", false, "'-1500"},
      {"1e5", true, "1e5"},
      {"-", true, "'-"},
      {"1.2.3", true, "1.2.3"},
      {"@cmd", false, "'@cmd"},
      {"\tx", false, "'\tx"},
      {"\rx", false, "\"'\rx\""},
      {"", false, ""},
      {"", true, ""},
      {".5", true, ".5"},
      {"12.", true, "12."},
      {"0.00012345", true, "0.00012345"},
      {"plain text", false, "plain text"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A row of one cell has no separators, so the output is exactly the cell text plus CRLF.
    write_csv_row(out, {{c.text, c.numeric}}, {});
    EXPECT_EQ(out, c.want + "\r\n") << "cell [" << c.text << "] numeric " << c.numeric;
  }
}

// Hiding comes before the formula guard: -123456 is a number, but once it reads -[hidden] it no
// longer is, so it gets the apostrophe. The list goes in with the longest value first, because
// replacing "secret" before "secretlong" would leave "long" readable in the output.
TEST(ExportCells, HiddenValuesFirstLongestFirst) {
  struct Case {
    std::string text;
    bool numeric;
    std::vector<std::string> hidden;
    std::string want;
  };
  const Case cases[] = {
      {"key abcdef123 here", false, {"abcdef123"}, "key [hidden] here"},
      {"xsecretlongx", false, {"secretlong", "secret"}, "x[hidden]x"},
      {"-123456", true, {"123456"}, "'-[hidden]"},
      {"=abcdefg", false, {"abcdefg"}, "'=[hidden]"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_csv_row(out, {{c.text, c.numeric}}, c.hidden);
    EXPECT_EQ(out, c.want + "\r\n") << "cell [" << c.text << "]";
  }
}

// Values are picked by the name of their setting, trimmed, and kept for hiding from six bytes up:
// "123456" is in, "abcde" is out. NH_API_SECRET appears in both inputs with different text, and
// both the clear and the sealed form must be hidden. Of the two six-byte values, the one that
// comes first in env also comes first in the result.
TEST(ExportHidden, SecretsLongerThanFiveBytesClearAndSealedLongestFirst) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"NH_API_SECRET", "  abcdefgh  "},
      {"NH_API_KEY", "abcde"},  // 5 bytes: kept visible
      {"ZORV_WEBHOOK_URL", "https://hook.example/x"},
      {"ZORV_POOL_USER", "someone.worker"},  // not a secret setting
      {"ZORV_FLEET_TOKEN", "123456"},
      {"MY_PASS", "abcdef"},
  };
  const std::vector<SettingsEntry> file = {
      {"NH_API_SECRET", "dpapi:0011223344"},
      {"ZORV_POOL_USER", "someone.worker"},
  };
  const auto hidden = hidden_values_from(env, file);
  const std::vector<std::string> want = {"https://hook.example/x", "dpapi:0011223344", "abcdefgh",
                                         "123456", "abcdef"};
  EXPECT_EQ(hidden, want);
}

// The message reaches the CSV twice, once as the details cell and once inside the JSON of the
// record column, where CSV quoting doubles each quote. Both copies have to be masked, so the
// search for the token runs over the whole file.
TEST(ExportHidden, SecretInsideARecordIsHiddenInTheRecordColumn) {
  Chain chain;
  chain.add("EVENT", Json{{"venue", "system"}, {"message", "token tok_abcdef123 seen"}},
            "2026-01-15T10:00:00+00:00");
  ExportSources s;
  s.audit = chain.text();
  s.hidden = {"tok_abcdef123"};
  const auto csv = export_text("audit", query("2026-01-01", "2026-01-31"), s);
  EXPECT_EQ(csv.find("tok_abcdef123"), std::string::npos) << csv;
  const auto lines = csv_lines(csv);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("token [hidden] seen,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"\"message\"\":\"\"token [hidden] seen\"\""), std::string::npos)
      << lines[1];
}

// Missing parts get defaults from the given time, here 01:00 on 15 January 2026: the range then
// runs from 1 January to the 15th. The default start does not move with a given end, which is why
// to=2025-12-31 alone is refused.
TEST(ExportQueryText, Table) {
  struct Case {
    std::string query;
    std::string error;  // empty: parses
    std::string from, to, market;
    std::optional<int64_t> asof;
  };
  // Rows that expect an error leave out the later members, which are then empty and never read.
  // The longest range allowed spans 3660 days from start to end: 2016-01-01 to 2026-01-08 is
  // exactly that, and one day more fails. A plus sign decodes to a space, so market=+ is a blank
  // name and is refused, while an empty market means "all". With a repeated key the first value
  // counts, unknown keys are ignored, and a value runs on past a second equals sign.
  const Case cases[] = {
      {"", "", "2026-01-01", "2026-01-15", "all", std::nullopt},
      {"from=2026-01-10&to=2026-01-10", "", "2026-01-10", "2026-01-10", "all", std::nullopt},
      {"from=2026-01-10&to=2026-01-09", "the end date is before the start date"},
      {"from=2016-01-01&to=2026-01-08", "", "2016-01-01", "2026-01-08", "all", std::nullopt},
      {"from=2016-01-01&to=2026-01-09", "the range is longer than ten years"},
      {"from=2026-2-1", "dates are written YYYY-MM-DD"},
      {"from=2026-02-30", "dates are written YYYY-MM-DD"},
      {"to=2026-13-01", "dates are written YYYY-MM-DD"},
      {"to=2025-12-31", "the end date is before the start date"},
      {"market=NiceHash", "", "2026-01-01", "2026-01-15", "nicehash", std::nullopt},
      {"market=kraken", "unknown market"},
      {"market=%20", "unknown market"},
      {"market=+&market=mrr", "unknown market"},
      {"market=&from=2026-01-02", "", "2026-01-02", "2026-01-15", "all", std::nullopt},
      {"asof=+", "asof is a time in seconds"},
      {"asof=1.5", "asof is a time in seconds"},
      {"asof=12a", "asof is a time in seconds"},
      {"asof=99999999999999999999", "asof is a time in seconds"},
      {"asof=-5", "", "2026-01-01", "2026-01-15", "all", -5},
      {"asof=+1768435200", "", "2026-01-01", "2026-01-15", "all", 1768435200},
      {"asof=-9223372036854775808", "", "2026-01-01", "2026-01-15", "all", INT64_MIN},
      {"asof= 7 &x=1", "", "2026-01-01", "2026-01-15", "all", 7},
      {"from=2026-01-05=x", "dates are written YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    const auto q = parse_export_query(c.query, kJan15 + 3600);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, because error() may be read only when the result holds no
      // value.
      ASSERT_FALSE(q) << "query [" << c.query << "]";
      EXPECT_EQ(q.error(), c.error) << "query [" << c.query << "]";
      continue;
    }
    ASSERT_TRUE(q) << "query [" << c.query << "]: " << q.error();
    EXPECT_EQ(q->from, day_of(c.from)) << "query [" << c.query << "]";
    EXPECT_EQ(q->to, day_of(c.to)) << "query [" << c.query << "]";
    EXPECT_EQ(q->market, c.market) << "query [" << c.query << "]";
    EXPECT_EQ(q->asof, c.asof) << "query [" << c.query << "]";
  }
}

// The full role gets all four exports, finance gets all but the audit, and rigs gets none. An
// unknown export name is refused with the same words as a forbidden one. The sources are empty
// here, so an allowed export has to succeed even with nothing to list.
TEST(ExportRoles, Table) {
  struct Case {
    std::string name;
    DashboardRole role;
    bool allowed;
  };
  const Case cases[] = {
      {"audit", DashboardRole::kFull, true},      {"ledger", DashboardRole::kFull, true},
      {"rentals", DashboardRole::kFull, true},    {"payouts", DashboardRole::kFull, true},
      {"audit", DashboardRole::kFinance, false},  {"ledger", DashboardRole::kFinance, true},
      {"rentals", DashboardRole::kFinance, true}, {"payouts", DashboardRole::kFinance, true},
      {"audit", DashboardRole::kRigs, false},     {"ledger", DashboardRole::kRigs, false},
      {"rentals", DashboardRole::kRigs, false},   {"payouts", DashboardRole::kRigs, false},
      {"other", DashboardRole::kFull, false},
  };
  for (const auto& c : cases) {
    const auto csv = build_export(c.name, c.role, query("2026-01-01", "2026-01-31"), {});
    EXPECT_EQ(csv.has_value(), c.allowed) << c.name << " role " << int(c.role);
    if (!csv) {
      EXPECT_EQ(csv.error(), "not shared with your access") << c.name;
    }
  }
}

// Both records share one order id and fold into one row: the create gives start, limit, price and
// note, the cancel gives the end, and the why text "Outbid" becomes "interrupted". The money cells
// stay empty because no record carries an amount. For finance the row ends in a bare comma, which
// is the empty note.
TEST(ExportRentals, FinanceGetsAnEmptyNoteFullGetsTheMessage) {
  Chain chain;
  chain.add("ORDER_CREATE",
            Json{{"venue", "nicehash"},
                 {"order", "abc-1"},
                 {"limit_ths", 1000},
                 {"price", 0.4567},
                 {"message", "created, fills fast"}},
            "2026-01-15T10:00:00+00:00");
  chain.add("ORDER_CANCEL", Json{{"venue", "nicehash"}, {"order", "abc-1"}, {"why", "Outbid"}},
            "2026-01-15T12:00:00+00:00");
  ExportSources s;
  s.audit = chain.text();
  const auto full = csv_lines(export_text("rentals", query("2026-01-15", "2026-01-15"), s));
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0],
            "start_utc,start_local,end_utc,end_local,market,id,what,price,charged_sats,"
            "paid_credited_sats,net_sats,ended,records,note");
  EXPECT_EQ(full[1],
            "2026-01-15T10:00:00Z,2026-01-15 10:00:00 +00:00,2026-01-15T12:00:00Z,2026-01-15 "
            "12:00:00 +00:00,nicehash,abc-1,1000 TH/s,0.4567,,,,interrupted,2,"
            "\"created, fills fast\"");
  const auto finance = csv_lines(
      export_text("rentals", query("2026-01-15", "2026-01-15"), s, DashboardRole::kFinance));
  ASSERT_EQ(finance.size(), 2u);
  EXPECT_TRUE(finance[1].ends_with(",interrupted,2,")) << finance[1];
}

// Rows are built per order or rental, and the range check leaves out the rental that starts on the
// 16th.
TEST(ExportRentals, GroupsEndsAndSkips) {
  Chain chain;
  // No time at all: no row.
  chain.add("ORDER_PRICE", Json{{"venue", "nicehash"}, {"order", "untimed"}}, "not a time");
  // Settled with no why/status: ran out; cost from the latest integer cost_sats.
  chain.add("ORDER_LIMIT", Json{{"venue", "nicehash"}, {"order", "o2"}, {"cost_sats", 10}},
            "2026-01-15T01:00:00+00:00");
  // An intent does not count as a step of the rental. Its 99 must not become the cost, and the row
  // below reports 2 records, not 3. The 1.5 in the settle record is no integer and is passed over
  // too, so the cost stays 10.
  chain.add("ORDER_INTENT", Json{{"venue", "nicehash"}, {"order", "o2"}, {"cost_sats", 99}},
            "2026-01-15T01:30:00+00:00");
  chain.add("ORDER_SETTLED", Json{{"venue", "nicehash"}, {"order", "o2"}, {"cost_sats", 1.5}},
            "2026-01-15T02:00:00+00:00");
  // A rental by server, killed.
  chain.add("ORDER_CREATE",
            Json{{"venue", "Clore"}, {"rental", "r9"}, {"server", 77}, {"status", "KILL switch"}},
            "2026-01-15T03:00:00+00:00");
  // Outside the range.
  chain.add("ORDER_CREATE", Json{{"venue", "vast"}, {"instance", "v1"}},
            "2026-01-16T03:00:00+00:00");
  ExportSources s;
  s.audit = chain.text();
  const auto lines = csv_lines(export_text("rentals", query("2026-01-15", "2026-01-15"), s));
  // The header, o2 and r9. The untimed order and the one on the 16th give no row.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "2026-01-15T01:00:00Z,2026-01-15 01:00:00 +00:00,2026-01-15T02:00:00Z,2026-01-15 "
            "02:00:00 +00:00,nicehash,o2,,,10,,,ran out,2,");
  // The status "KILL switch" is matched without regard to case and sets the ended cell, but with
  // no closing record the two end cells stay empty. The venue is written in lower case, and the
  // server number fills the what column.
  EXPECT_EQ(lines[2],
            "2026-01-15T03:00:00Z,2026-01-15 03:00:00 +00:00,,,clore,r9,server 77,,,,,kill "
            "switch,1,");
}

// Both sources describe 14 January with different amounts, and the row must come from the audit
// chain. Its fees are the sum of that day's settled orders, 300 + 200 = 500; a row from the ledger
// file has no fees.
TEST(ExportLedger, AuditChainWinsOverTheLedgerFileAndFeesAndClose) {
  Chain chain;
  chain.add("ORDER_SETTLED", Json{{"venue", "nicehash"}, {"order", "o1"}, {"fee_sats", 300}},
            "2026-01-14T08:00:00+00:00");
  chain.add("ORDER_SETTLED", Json{{"venue", "nicehash"}, {"order", "o2"}, {"fee_sats", 200}},
            "2026-01-14T09:00:00+00:00");
  chain.add("LEDGER_DAY",
            Json{{"venue", "nicehash"},
                 {"date", "2026-01-14"},
                 {"billed_sats", 1000},
                 {"credited_sats", 900},
                 {"verified_sats", -100}},
            "2026-01-15T00:00:01+00:00");
  ExportSources s;
  s.audit = chain.text();
  // Amounts are in BTC here and in sats in the export: 0.00002 becomes 2000. The row for the 12th
  // has "x" where the hours belong and is dropped without failing the export.
  s.ledger =
      "date,hours,spent_btc,billed_btc,credited_btc,verified_pnl_btc,model_pnl_btc,eh_days,"
      "avg_paid_price,avg_clearing_price,avg_hashprice,kill_events\n"
      "2026-01-14,24,0.1,0.1,0.1,0.1,0,0.5,,,,0\n"
      "2026-01-13,24,0.00002,0.00002,0.00001,-0.00001001,0,0.5,0.45,,,1\n"
      "2026-01-12,x,0,0,0,0,0,0,,,,0\n";
  // 23:00:00 closes the 13th; 00:00:00 of the 14th belongs to the 14th.
  s.btc_watch =
      R"({"samples":[[1768345200,40000.5],[1768348800,60000],[1768345300,0],[1768431600,50000]]})";
  const auto lines = csv_lines(export_text("ledger", query("2026-01-01", "2026-01-31"), s));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "date,market,spent_sats,credited_sats,fees_sats,net_sats,btc_usd_close,net_usd,source");
  // The net is the verified figure, -1001, and not credited minus spent, which would be -1000. In
  // dollars it is -1001 / 100000000 * 40000.5, or about -0.40. The sample 100 seconds later has a
  // price of 0 and does not replace the close.
  EXPECT_EQ(lines[1], "2026-01-13,nicehash,2000,1000,,-1001,40000.50,-0.40,zorv_ledger.csv");
  EXPECT_EQ(lines[2], "2026-01-14,nicehash,1000,900,500,-100,50000.00,-0.05,audit chain");
}

// The ledger text has no header row and ends in CRLF, and both must be accepted. With no price
// samples the close and the dollar net stay empty instead of showing 0.
TEST(ExportLedger, NoAuditFileStillListsTheLedgerFileDays) {
  ExportSources s;
  s.ledger = "2026-01-14,24,0.1,0.1,0.2,0.1,0,0.5,,,,0\r\n";
  const auto lines = csv_lines(export_text("ledger", query("2026-01-01", "2026-01-31"), s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "2026-01-14,nicehash,10000000,20000000,,10000000,,,zorv_ledger.csv");
  // An empty audit is not an error: the export is the byte order mark and the header row.
  EXPECT_EQ(export_text("audit", query("2026-01-01", "2026-01-31"), s),
            kBom + "seq,ts_utc,ts_local,action,market,id,details,hash,prev_hash,record\r\n");
}

// One row is kept per date and market, so the second nicehash record for the 14th replaces the
// first: 5 and 3 are shown, and nothing is added up. Without a verified figure the net is credited
// minus billed, 3 - 5 = -2. Only the day part of a date such as 2026-01-14T00:00 is used, and on
// the same day mrr is listed before nicehash although it was recorded later.
TEST(ExportLedger, LaterLedgerDayRecordReplacesTheEarlierAndMarketFilter) {
  Chain chain;
  chain.add(
      "LEDGER_DAY",
      Json{{"venue", "nicehash"}, {"date", "2026-01-14"}, {"billed_sats", 1}, {"credited_sats", 2}},
      "2026-01-15T00:00:01+00:00");
  chain.add(
      "LEDGER_DAY",
      Json{{"venue", "nicehash"}, {"date", "2026-01-14"}, {"billed_sats", 5}, {"credited_sats", 3}},
      "2026-01-15T00:00:02+00:00");
  chain.add(
      "LEDGER_DAY",
      Json{
          {"venue", "mrr"}, {"date", "2026-01-14T00:00"}, {"billed_sats", 7}, {"credited_sats", 0}},
      "2026-01-15T00:00:03+00:00");
  ExportSources s;
  s.audit = chain.text();
  auto lines = csv_lines(export_text("ledger", query("2026-01-01", "2026-01-31"), s));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "2026-01-14,mrr,7,0,,-7,,,audit chain");
  EXPECT_EQ(lines[2], "2026-01-14,nicehash,5,3,,-2,,,audit chain");
  lines = csv_lines(export_text("ledger", query("2026-01-01", "2026-01-31", "mrr"), s));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "2026-01-14,mrr,7,0,,-7,,,audit chain");
}

// A day with a credit of 0 gives no row, but a negative credit is a correction that has to show,
// so the test is for non-zero and not for positive. The date comes from the record's own field and
// the recorded times from its ts. BTC is written with eight decimals, so -5 sats is -0.00000005.
TEST(ExportPayouts, CreditedDaysOnly) {
  Chain chain;
  chain.add("LEDGER_DAY",
            Json{{"venue", "nicehash"},
                 {"date", "2026-01-14"},
                 {"billed_sats", 1},
                 {"credited_sats", 123456789}},
            "2026-01-15T00:00:01+00:00");
  chain.add(
      "LEDGER_DAY",
      Json{{"venue", "nicehash"}, {"date", "2026-01-13"}, {"billed_sats", 1}, {"credited_sats", 0}},
      "2026-01-15T00:00:02+00:00");
  chain.add("LEDGER_DAY", Json{{"venue", "mrr"}, {"date", "2026-01-12"}, {"credited_sats", -5}},
            "2026-01-15T00:00:03+00:00");
  ExportSources s;
  s.audit = chain.text();
  const auto lines = csv_lines(export_text("payouts", query("2026-01-01", "2026-01-31"), s));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "date,recorded_utc,recorded_local,market,amount_sats,amount_btc,tx_id,source");
  EXPECT_EQ(lines[1],
            "2026-01-14,2026-01-15T00:00:01Z,2026-01-15 00:00:01 +00:00,nicehash,123456789,"
            "1.23456789,,pool credit for the day (Kryptex)");
  EXPECT_EQ(lines[2],
            "2026-01-12,2026-01-15T00:00:03Z,2026-01-15 00:00:03 +00:00,mrr,-5,-0.00000005,,"
            "pool credit for the day (Kryptex)");
}

// A record without a venue is listed under "system", and its details stay empty if it has neither
// a reason nor a message.
TEST(ExportAudit, RowsAsofAndHead) {
  Chain chain;
  const Json first = chain.add("START", Json{{"mode", "dry-run"}}, "2026-01-15T00:00:00+00:00");
  const Json second = chain.add(
      "ORDER_PRICE", Json{{"venue", "NiceHash"}, {"order", "o1"}, {"why", "=cut"}, {"to", 0.45}},
      "2026-01-15T00:00:10.500+00:00");
  ExportSources s;
  // A line that is not JSON and an empty line must be skipped without hiding the good records
  // before them.
  s.audit = chain.text() + "not json\n\n";
  auto lines = csv_lines(export_text("audit", query("2026-01-15", "2026-01-15"), s));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[1].starts_with("1,2026-01-15T00:00:00Z,2026-01-15 00:00:00 +00:00,START,"
                           "system,,,"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(
      "2,2026-01-15T00:00:10Z,2026-01-15 00:00:10 +00:00,"
      "ORDER_PRICE,nicehash,o1,'=cut," +
      second["hash"].get<std::string>() + "," + first["hash"].get<std::string>() + ","))
      << lines[2];
  auto q = query("2026-01-15", "2026-01-15");
  // The ts_utc column shows this second record as 00:00:10, the very second asked for, so the cut
  // has to compare the time with its fraction and not the time as displayed.
  q.asof = 1768435210;  // half a second before the second record
  lines = csv_lines(export_text("audit", q, s));
  EXPECT_EQ(lines.size(), 2u);
  // The head is the seq and hash of the last record up to asof, so it names the record that ends
  // the export made with the same asof.
  EXPECT_EQ(export_audit_head(s.audit, q.asof),
            fmt::format("1 {}", first["hash"].get<std::string>()));
  EXPECT_EQ(export_audit_head(s.audit, std::nullopt),
            fmt::format("2 {}", second["hash"].get<std::string>()));
  EXPECT_EQ(export_audit_head("", std::nullopt), "0 " + std::string(64, '0'));
  // Zero is a real moment in 1970 and not "unset": every record is later, so only the header is
  // left.
  q.asof = 0;
  EXPECT_EQ(csv_lines(export_text("audit", q, s)).size(), 1u);
}

// The market is part of the name only when it narrows the export. The sidecar uses the sha256sum
// layout, the digest, two spaces and the file name; the digest here is the well-known test value
// for "abc".
TEST(ExportNames, FileNameAndSidecar) {
  EXPECT_EQ(export_file_name("ledger", query("2026-01-01", "2026-01-15")),
            "zorv-ledger-2026-01-01-2026-01-15.csv");
  EXPECT_EQ(export_file_name("audit", query("2026-01-01", "2026-01-15", "nicehash")),
            "zorv-audit-nicehash-2026-01-01-2026-01-15.csv");
  EXPECT_EQ(sha256_sidecar_text("abc", "f.csv"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  f.csv\n");
}

// A missing source reads as empty text, so an export still works before that file has been
// written. A byte that is not valid UTF-8 becomes the replacement character U+FFFD.
TEST(ExportSource, ReadsUpToTheLimitAndRepairsUtf8) {
  test::TempDir dir;
  EXPECT_EQ(read_export_source(dir.file("missing")).value(), "");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  test::write_text(dir.file("bad"),
                   "a\xff"
                   "b");
  EXPECT_EQ(read_export_source(dir.file("bad")).value(),
            "a\xEF\xBF\xBD"
            "b");
  // The limit is inclusive: a file of exactly kExportSourceMaxBytes is read in full and one byte
  // more is refused, not cut short.
  std::string big(kExportSourceMaxBytes, 'x');
  test::write_text(dir.file("big"), big);
  auto text = read_export_source(dir.file("big"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), kExportSourceMaxBytes);
  big += 'x';
  test::write_text(dir.file("big"), big);
  text = read_export_source(dir.file("big"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "a record file is too large to export from PELKAT; use the file on the PC");
  // A directory exists but cannot be read as a file, so it must give an error and not the empty
  // text of a missing file.
  EXPECT_EQ(read_export_source(dir.path()).error(), "a record file could not be read");
}

// Strings come back without JSON quotes. A null, an array and an absent field all give empty text,
// so a caller cannot tell them apart.
TEST(ExportPieces, FieldTexts) {
  const Json r = Json::parse(R"({"a":"x","b":12,"c":0.5,"d":true,"e":null,"f":[1],"g":-3})");
  EXPECT_EQ(json_field_text(r, "a"), "x");
  EXPECT_EQ(json_field_text(r, "b"), "12");
  EXPECT_EQ(json_field_text(r, "c"), "0.5");
  EXPECT_EQ(json_field_text(r, "d"), "true");
  EXPECT_EQ(json_field_text(r, "e"), "");
  EXPECT_EQ(json_field_text(r, "f"), "");
  EXPECT_EQ(json_field_text(r, "g"), "-3");
  EXPECT_EQ(json_field_text(r, "zz"), "");
}

// The sample at end itself is outside the window, so the 8 is not taken. Among samples with the
// same time the later one in the list wins, 7 over 6. The entry with a fractional time and the one
// with price -1 come after the 7 and would win that tie if they were not ignored.
TEST(ExportPieces, LatestPriceInWindow) {
  const int64_t end = 1768435200;
  const Json samples = Json::parse(
      fmt::format(R"([[{0},5],[{1},6],[{1},7],[{2},8],[{3},9],["x",1],[{1}.0,3],[{1},-1]])",
                  end - 3600, end - 60, end, end - 3601));
  const auto best = latest_price_in_window(samples, end);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, end - 60);
  EXPECT_EQ(best->second, 7);
  EXPECT_FALSE(latest_price_in_window(Json::parse("[]"), end));
}

// --- Verifier -------------------------------------------------------------------------------

class VerifyExport : public ::testing::Test {
 protected:
  // Every call writes the same f.csv. Passing false does not delete a sidecar left by an earlier
  // call in the same test.
  std::string write_export(const std::string& csv, bool sidecar) {
    const std::string path = dir_.file("f.csv");
    test::write_text(path, csv);
    if (sidecar) test::write_text(path + ".sha256", sha256_sidecar_text(csv, "f.csv"));
    return path;
  }
  // Builds the export with the default full role, the only one that may have the audit. Hidden
  // values are used in the order given, so list longer ones first.
  std::string audit_csv(const std::string& audit_text, ExportQuery q,
                        std::vector<std::string> hidden = {}) {
    ExportSources s;
    s.audit = audit_text;
    s.hidden = std::move(hidden);
    return export_text("audit", q, s);
  }
  test::TempDir dir_;
};

// Four linked records on 14 and 15 January. Numbers 2 and 4 are nicehash, 3 is mrr and 1 has no
// venue, so a nicehash filter leaves a hole in the middle of the chain.
Chain three_days() {
  Chain c;
  c.add("START", Json{{"mode", "dry-run"}}, "2026-01-14T00:00:00+00:00");
  c.add("ORDER_PRICE", Json{{"venue", "nicehash"}, {"order", "o1"}, {"to", 0.45}},
        "2026-01-14T01:00:00+00:00");
  c.add("EVENT", Json{{"venue", "mrr"}, {"message", "mrr note"}}, "2026-01-15T00:00:00+00:00");
  c.add("ORDER_PRICE", Json{{"venue", "nicehash"}, {"order", "o1"}, {"to", 0.44}},
        "2026-01-15T01:00:00+00:00");
  return c;
}

TEST_F(VerifyExport, RoundTripWithSidecar) {
  const Chain c = three_days();
  const std::string path =
      write_export(audit_csv(c.text(), query("2026-01-01", "2026-01-31")), true);
  const auto report = verify_export(path);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->size(), 2u);
  // The digest covers the file as it lies on disk, byte order mark included.
  const std::string digest = sha256_hex(test::read_text(path));
  EXPECT_EQ((*report)[0], fmt::format("SHA-256 matches {}.sha256 ({})", path, digest));
  const auto last = parse_json(test::lines_of(c.text()).back());
  EXPECT_EQ((*report)[1], fmt::format("AUDIT EXPORT OK · 4 records, 4 hash(es) recomputed · last "
                                      "record 4 {}",
                                      (*last)["hash"].get<std::string>()));
}

// Only the digest at the start of the sidecar matters: spaces before it, upper case, a missing
// name or a missing newline are all accepted. An empty sidecar is a failure and is not treated
// like an absent one.
TEST_F(VerifyExport, SidecarForms) {
  const std::string csv = audit_csv(three_days().text(), query("2026-01-01", "2026-01-31"));
  const std::string path = write_export(csv, false);
  const std::string digest = sha256_hex(csv);
  struct Case {
    std::string sidecar;
    bool ok;
  };
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {digest + "  f.csv\n", true},
      {"  " + upper + "\n", true},
      {digest, true},
      {std::string(64, '0') + "  f.csv\n", false},
      {"", false},
  };
  for (const auto& ca : cases) {
    test::write_text(path + ".sha256", ca.sidecar);
    const auto report = verify_export(path);
    EXPECT_EQ(report.has_value(), ca.ok) << "sidecar [" << ca.sidecar << "]";
    if (!report) {
      EXPECT_TRUE(report.error().starts_with("the file's SHA-256 is " + digest + " but "))
          << report.error();
    }
  }
}

// The change from 0.44 to 0.45 keeps the JSON valid and the length the same, so nothing but a hash
// can reveal it. With a sidecar the SHA-256 comparison fails first and the rows are not reported
// on.
TEST_F(VerifyExport, ChangedByteFailsWithTheShaTextOrTheRecordText) {
  const Chain c = three_days();
  std::string csv = audit_csv(c.text(), query("2026-01-01", "2026-01-31"));
  const std::string path = write_export(csv, true);
  const size_t at = csv.find("0.44");
  ASSERT_NE(at, std::string::npos);
  std::string changed = csv;
  changed[at + 3] = '5';
  test::write_text(path, changed);
  auto report = verify_export(path);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            fmt::format("the file's SHA-256 is {} but {}.sha256 says {} - the file was changed "
                        "after it was downloaded",
                        sha256_hex(changed), path, sha256_hex(csv)));
  // Without the sidecar the check gets as far as the records. Row 5 is record 4, since the header
  // counts as row 1.
  remove_file(path + ".sha256");
  report = verify_export(path);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            "row 5: record 4 was changed after ZORV wrote it (its hash no longer matches)");
}

// A missing sidecar is no failure: the digest is only stated, for comparing by hand, and the
// records are still checked in full.
TEST_F(VerifyExport, WithoutSidecarTheChainIsStillChecked) {
  const std::string path =
      write_export(audit_csv(three_days().text(), query("2026-01-01", "2026-01-31")), false);
  const auto report = verify_export(path);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->size(), 2u);
  EXPECT_EQ((*report)[0], fmt::format("SHA-256 {} (no {}.sha256 next to it to compare with)",
                                      sha256_hex(test::read_text(path)), path));
  EXPECT_TRUE(
      (*report)[1].starts_with("AUDIT EXPORT OK · 4 records, 4 hash(es) recomputed · last"));
}

// Records 2 and 4 are left. The jump over 3 counts as one gap, while the missing record 1 before
// the first row does not count.
TEST_F(VerifyExport, MarketFilterCountsGaps) {
  const std::string path = write_export(
      audit_csv(three_days().text(), query("2026-01-01", "2026-01-31", "nicehash")), false);
  const auto report = verify_export(path);
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE((*report)[1].find("AUDIT EXPORT OK · 2 records, 2 hash(es) recomputed · 1 gap(s) "
                              "where the export's filter left records out · last record 4 "),
            std::string::npos)
      << (*report)[1];
}

// Masking changes the record text of 1 and 3, so their hashes cannot match and must not be
// reported as tampering. All 3 records are counted but only 1 hash is recomputed, and the notice
// stands before the closing line.
TEST_F(VerifyExport, HiddenRecordsAreCountedNotRecomputed) {
  Chain c;
  c.add("EVENT", Json{{"message", "key abcdef123"}}, "2026-01-14T00:00:00+00:00");
  c.add("EVENT", Json{{"message", "plain"}}, "2026-01-14T00:00:01+00:00");
  c.add("EVENT", Json{{"message", "again abcdef123"}}, "2026-01-14T00:00:02+00:00");
  const std::string path =
      write_export(audit_csv(c.text(), query("2026-01-01", "2026-01-31"), {"abcdef123"}), true);
  const auto report = verify_export(path);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->size(), 3u);
  EXPECT_EQ((*report)[1],
            "NOT CHECKED · 2 record(s) had a key-like value hidden by ZORV, so their own hash "
            "can't be recomputed (their links to the records around them were checked); use zorv "
            "--verify-audit on the PC for those");
  EXPECT_TRUE(
      (*report)[2].starts_with("AUDIT EXPORT OK · 3 records, 1 hash(es) recomputed · last "
                               "record 3 "))
      << (*report)[2];
}

TEST_F(VerifyExport, RowEdges) {
  const std::string header =
      kBom + "seq,ts_utc,ts_local,action,market,id,details,hash,prev_hash,record\r\n";
  const Chain c = three_days();
  const auto lines = csv_lines(audit_csv(c.text(), query("2026-01-01", "2026-01-31")));
  ASSERT_EQ(lines.size(), 5u);
  // csv_lines took the CRLF off, so it is put back to make rows that can be joined in any order.
  const std::string r1 = lines[1] + "\r\n", r2 = lines[2] + "\r\n", r3 = lines[3] + "\r\n";
  std::string seq_changed = r2;
  // The row starts with its seq, so this turns the cell from 2 into 7 while the JSON in the record
  // column still says 2.
  seq_changed[0] = '7';
  struct Case {
    std::string name;
    std::string csv;
    std::string want;  // failure text, or the last report line
  };
  // Row numbers count the header as row 1, and a blank line is a row too. Each seq must be greater
  // than the one before, so an equal one fails as well. In the chain break case going from 1 to 3
  // passes as a gap, and the later 2 is what fails. The handmade rows put h in the eighth column,
  // the hash, and the JSON in the tenth.
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"bom only", kBom, "the file is empty"},
      {"header only", header, "AUDIT EXPORT OK · 0 records, 0 hash(es) recomputed"},
      {"not audit", kBom + "date,market\r\n1,2\r\n",
       "not an audit export: only the file's SHA-256 was checked"},
      {"repeated seq", header + r1 + r1, "row 3: record 1 is out of order"},
      {"lower seq", header + r2 + r1, "row 3: record 1 is out of order"},
      {"blank line", header + r1 + "\r\n" + r2, "row 3: no record column"},
      {"chain break", header + r1 + r3 + r2, "row 4: record 2 is out of order"},
      {"bad json", header + "1,,,,,,,h,,{nope\r\n", "row 2: the record is not valid JSON"},
      {"no hash", header + "1,,,,,,,h,,\"{\"\"seq\"\":1}\"\r\n", "row 2: no hash"},
      {"no seq", header + "1,,,,,,,h,,\"{\"\"hash\"\":\"\"h\"\",\"\"seq\"\":-1}\"\r\n",
       "row 2: no sequence number"},
      {"seq column", header + seq_changed,
       "row 2: the seq or hash column does not match the record"},
  };
  for (const auto& ca : cases) {
    const std::string path = write_export(ca.csv, false);
    const auto report = verify_export(path);
    // The first line of a good report is about the SHA-256, so the result for the rows is taken
    // from the last one.
    const std::string got = report ? report->back() : report.error();
    EXPECT_EQ(got, ca.want) << ca.name;
  }
}

// Each record's own hash is right and the numbers run 1, 2, so only the comparison of prev_hash
// with the hash of the row before can find the break.
TEST_F(VerifyExport, ChainBreakBetweenFollowingRecords) {
  Chain a;
  a.add("START", Json::object(), "2026-01-14T00:00:00+00:00");
  Chain b;  // seq 1 and 2 of another chain: record 2 does not link to a's record 1
  b.add("START", Json{{"other", true}}, "2026-01-14T00:00:00+00:00");
  b.add("START", Json::object(), "2026-01-14T00:00:01+00:00");
  const auto la = csv_lines(audit_csv(a.text(), query("2026-01-01", "2026-01-31")));
  const auto lb = csv_lines(audit_csv(b.text(), query("2026-01-01", "2026-01-31")));
  // The header from csv_lines has lost its byte order mark, so it is added again to give the file
  // the form of a real export.
  const std::string csv = kBom + la[0] + "\r\n" + la[1] + "\r\n" + lb[2] + "\r\n";
  const auto report = verify_export(write_export(csv, false));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "row 3: record 2 does not follow record 1 (chain break)");
}

// Here a missing file is an error, unlike a missing source in read_export_source. Only the start
// of the text is compared, as the rest of the system's message can differ.
TEST_F(VerifyExport, UnreadableFile) {
  const auto report = verify_export(dir_.file("nope.csv"));
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("cannot read " + dir_.file("nope.csv") + ": No such file"))
      << report.error();
}

}  // namespace
}  // namespace zorv
