// The report's day bars and table rows.
#include "records/report_charts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv {
namespace {

ChartGeometry chart(double min, double max, size_t days) {
  ChartGeometry c;
  c.min = min;
  c.max = max;
  c.days = days;
  c.points = days;
  return c;
}

TEST(ReportCharts, NoRowsGiveNothing) {
  EXPECT_EQ(pnl_bar_rects({}, chart(0, 1, 0)), "");
  EXPECT_EQ(day_table_rows({}), "");
}

TEST(ReportCharts, OneDayIsCentredAndAZeroDayIsGreenOnTheZeroLine) {
  ReportDayRow day;
  day.verified = 0;
  // The zero line of [0, 1] is y = 172.
  EXPECT_EQ(pnl_bar_rects({day}, chart(0, 1, 1)),
            "<rect x=\"160.8\" y=\"172.0\" width=\"398.4\" height=\"0.5\" fill=\"#4fbf7a\" "
            "opacity=\".35\"/>");
}

TEST(ReportCharts, FourHundredDaysAreTwoWide) {
  std::vector<ReportDayRow> rows(400);
  const std::string bars = pnl_bar_rects(rows, chart(0, 1, 400));
  EXPECT_NE(bars.find("<rect x=\"27.0\" y=\"172.0\" width=\"2.0\""), std::string::npos)
      << bars.substr(0, 200);
  EXPECT_NE(bars.find("<rect x=\"691.0\" "), std::string::npos);
}

TEST(ReportCharts, ALossReachesDownFromTheZeroLine) {
  ReportDayRow loss;
  loss.verified = -0.0001;  // 10,000 sats
  // Range [-20000, 1]: zero at y = 172 - 20000 * 144 / 20001.
  const double y0 = 172 - 20000.0 * 144 / 20001;
  const double h = 10000.0 * 144 / 20001;
  EXPECT_EQ(pnl_bar_rects({loss}, chart(-20000, 1, 1)),
            fmt::format("<rect x=\"160.8\" y=\"{:.1f}\" width=\"398.4\" height=\"{:.1f}\" "
                        "fill=\"#c8625a\" opacity=\".35\"/>",
                        y0, h));
}

TEST(ReportCharts, AGainRisesAboveTheZeroLine) {
  ReportDayRow gain;
  gain.verified = 0.00005;  // 5,000 sats of a 10,000 range: 72 units up
  EXPECT_EQ(pnl_bar_rects({gain}, chart(0, 10000, 1)),
            "<rect x=\"160.8\" y=\"100.0\" width=\"398.4\" height=\"72.0\" fill=\"#4fbf7a\" "
            "opacity=\".35\"/>");
}

TEST(ReportTable, RowCells) {
  ReportDayRow r;
  r.date = "2026-01-14 <a&b>";
  r.hours = 23.96;
  r.billed = 0.5;
  r.credited = 0.00001;
  r.verified = -0.00012345;
  r.model = 0.00000001;
  r.paid_price = 0.45678;
  r.kills = 2;
  EXPECT_EQ(day_table_rows({r}),
            "<tr><td>2026-01-14 &lt;a&amp;b&gt;</td><td>24.0</td><td>50,000,000</td>"
            "<td>1,000</td><td class=\"dn\">\u221212,345</td><td>+1</td><td>0.4568</td>"
            "<td>\u2014</td><td>2</td></tr>");
  r.verified = 0;
  EXPECT_NE(day_table_rows({r}).find("<td class=\"up\">0</td>"), std::string::npos);
}

TEST(ReportTable, SatsText) {
  struct Case {
    double btc;
    std::string want;
  };
  const Case cases[] = {{0, "0"},
                        {0.00000001, "+1"},
                        {-0.00012345, "\u221212,345"},
                        {1.23456789, "+123,456,789"},
                        {-0.001, "\u2212100,000"}};
  for (const auto& c : cases) EXPECT_EQ(sats_text(c.btc), c.want) << c.btc;
  EXPECT_EQ(html_escape("a&b<c>d"), "a&amp;b&lt;c&gt;d");
}

}  // namespace
}  // namespace zorv
