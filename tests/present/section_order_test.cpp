// Where MARKETS and PROFIT RADAR sit on the painted screen.
#include <gtest/gtest.h>

#include <string>

#include "present/painter.hpp"
#include "present/screen_lines.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

class SectionOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Console text is dropped; the test reads the screen from the file that painting leaves.
    set_console_sink([](std::string_view) {});
    view_.now = 1'800'000'000;
    view_.local_now = LocalTime{UtcTime{view_.now, 0}, 0};
    view_.modes = default_market_modes();
  }
  void TearDown() override { set_console_sink(nullptr); }
  // The figures are filled again on every call, so a change to view_ between two paints reaches
  // the second one.
  std::string paint() {
    fill_view_figures(view_);
    paint_screen_and_snapshot(view_);
    return test::read_text(dir_.file("zorv_screen.txt"));
  }
  PresentView view_;
  test::TempDir dir_;
  // Declared after dir_, whose path it needs, and therefore destroyed before it. It makes the
  // relative name of the screen file land in the temporary directory.
  test::ScopedChdir cd_{dir_.path()};
};

TEST_F(SectionOrder, RadarFollowsMarketsBeforeRisk) {
  std::string screen = paint();
  EXPECT_EQ(screen.find("hot-switch: zorv --market"),
            std::string::npos);  // every market of the section off
  const size_t radar = screen.find("PROFIT RADAR");
  const size_t risk = screen.find("RISK & PROTECTION");
  ASSERT_NE(radar, std::string::npos);
  EXPECT_LT(radar, risk);
  EXPECT_NE(screen.find("watch only · ZORV reads these prices and rents nothing\r\n"),
            std::string::npos);

  // One market on Watch is enough to bring the MARKETS lines back, now between QUANT DESK and the
  // radar.
  view_.modes.modes["braiins"] = MarketMode::Watch;
  screen = paint();
  const size_t markets = screen.find("hot-switch: zorv --market");
  ASSERT_NE(markets, std::string::npos);
  EXPECT_LT(screen.find("QUANT DESK"), markets);
  EXPECT_LT(markets, screen.find("PROFIT RADAR"));
}

}  // namespace
}  // namespace zorv
