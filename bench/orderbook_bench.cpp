// Parsing a 100-page order book (three markets of 100 orders a page) into levels, in pages per
// second, next to the JSON reading alone of the same pages as the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "nicehash/orderbook.hpp"
#include "platform/json.hpp"

namespace {

constexpr int kPages = 100;

std::vector<std::string> make_pages() {
  std::vector<std::string> pages;
  pages.reserve(kPages);
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int p = 0; p < kPages; ++p) {
    std::string page = R"({"stats":{)";
    const char* markets[] = {"EU", "EU_N", "USA"};
    for (int m = 0; m < 3; ++m) {
      if (m) page += ',';
      page += fmt::format(R"("{}":{{"orders":[)", markets[m]);
      for (int i = 0; i < 100; ++i) {
        if (i) page += ',';
        const double price = 0.40 + double(next() % 2000) / 10000.0 + double(next() % 10) / 1e5;
        page += fmt::format(
            R"({{"id":"{:08x}-0000-4000-8000-000000000000","type":{{"code":"STANDARD"}},)"
            R"("price":"{:.5f}","limit":"{:.4f}","payingSpeed":"{:.8f}",)"
            R"("acceptedCurrentSpeed":"{:.8f}","rigsCount":{},"alive":true}})",
            next(), price, double(next() % 50) / 1000.0, double(next() % 5000) / 1e6,
            double(next() % 5000) / 1e6, next() % 40);
      }
      page += "]}";
    }
    page += fmt::format(R"(}},"pagination":{{"totalPageCount":{},"page":{}}}}})", kPages, p);
    pages.push_back(std::move(page));
  }
  return pages;
}

const std::vector<std::string>& pages() {
  static const std::vector<std::string> built = make_pages();
  return built;
}

void BM_OrderBookParse100Pages(benchmark::State& state) {
  const auto& texts = pages();
  for (auto _ : state) {
    zorv::BookLevelMap levels;
    zorv::NhOrderBook book;
    for (uint64_t i = 0; i < texts.size(); ++i) {
      auto json = zorv::parse_json(texts[i]);
      auto largest = zorv::parse_order_book(*json, i, std::nullopt, levels, book);
      benchmark::DoNotOptimize(largest);
    }
    zorv::finish_order_book(std::move(levels), book);
    benchmark::DoNotOptimize(book.levels.data());
  }
  state.counters["pages"] =
      benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrderBookParse100Pages)->Unit(benchmark::kMillisecond);

void BM_JsonReadOnly100Pages(benchmark::State& state) {
  const auto& texts = pages();
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto json = zorv::parse_json(text);
      benchmark::DoNotOptimize(json);
    }
  }
  state.counters["pages"] =
      benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JsonReadOnly100Pages)->Unit(benchmark::kMillisecond);

}  // namespace
