// Parsing a 100-page order book (three markets of 100 orders a page) into levels, in pages per
// second, next to the JSON reading alone of the same pages as the baseline; and the streamed
// reading of one book page (the stand-in market's and a generated one) against parse_json and
// parse_order_book of the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "nicehash/orderbook.hpp"
#include "platform/json.hpp"
#include "standin.hpp"

namespace {

// Sets how many pages are built, the page count written into each page and the factor in both
// pages-per-second counters, so these stay in step when it changes.
constexpr int kPages = 100;

// The fixed seed keeps the pages the same from run to run of one build, so timings can be
// compared.
std::vector<std::string> make_pages() {
  std::vector<std::string> pages;
  pages.reserve(kPages);
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so they are dropped; the 31
    // bits left fit the eight hex digits of an order id.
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
        // Prices run from 0.40000 to 0.59999: draws of 1234 and 7 give 0.4 + 0.1234 + 0.00007 =
        // 0.52347, which the five printed decimals hold in full.
        const double price = 0.40 + double(next() % 2000) / 10000.0 + double(next() % 10) / 1e5;
        // In fmt strings a doubled brace prints one brace and {} takes a value; the plain literals
        // appended around them need no doubling.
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
  // Built on the first call and then shared; the benchmarks call this ahead of their loops, so
  // building is not timed.
  static const std::vector<std::string> built = make_pages();
  return built;
}

void BM_OrderBookParse100Pages(benchmark::State& state) {
  const auto& texts = pages();
  for (auto _ : state) {
    // Levels gather over all the pages of one iteration and start empty in the next;
    // finish_order_book comes once, after the last page, because it is handed the map by move.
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
  // Each iteration reads 100 pages, so 20 iterations in 2 s of measured time count as 1000 pages
  // per second.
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

// Both readings of the same page, alternately, so a busy machine slows both alike.
void page_readings(benchmark::State& state, const std::string& text) {
  constexpr int kRounds = 200;
  double streamed_s = 0, document_s = 0;
  for (auto _ : state) {
    // The two readings are timed by hand, since the library's own time for an iteration covers
    // both blocks of 200.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      zorv::BookLevelMap levels;
      zorv::NhOrderBook book;
      auto page = zorv::read_order_book_page(text, 0, std::nullopt, levels, book);
      benchmark::DoNotOptimize(page);
      zorv::finish_order_book(std::move(levels), book);
      benchmark::DoNotOptimize(book);
    }
    streamed_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto json = zorv::parse_json(text);
      zorv::BookLevelMap levels;
      zorv::NhOrderBook book;
      benchmark::DoNotOptimize(zorv::parse_order_book(*json, 0, std::nullopt, levels, book));
      benchmark::DoNotOptimize(zorv::order_book_wants_page(*json, 1, 1));
      zorv::finish_order_book(std::move(levels), book);
      benchmark::DoNotOptimize(book);
    }
    document_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  {
    // One untimed reading with fresh containers: if it returns false, the run is marked as an
    // error and not reported as a comparison.
    zorv::BookLevelMap levels;
    zorv::NhOrderBook book;
    if (!zorv::stream_order_book_page(text, 0, std::nullopt, levels, book))
      state.SkipWithError("the page does not take the streamed reading");
  }
  // Five iterations make 1000 readings each way, so 0.25 s in total is 0.25 ms a page; a ratio
  // below 1 means the streamed reading was faster.
  const double n = kRounds * static_cast<double>(state.iterations());
  state.counters["streamed_ms"] = 1000 * streamed_s / n;
  state.counters["document_ms"] = 1000 * document_s / n;
  state.counters["streamed_to_document"] = streamed_s / document_s;
  state.counters["page_kib"] = static_cast<double>(text.size()) / 1024;
}

void BM_BookPageStreamedAgainstDocumentStandIn(benchmark::State& state) {
  page_readings(state, zorv::demo::builtin_order_book_text());
}
BENCHMARK(BM_BookPageStreamedAgainstDocumentStandIn)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BookPageStreamedAgainstDocumentThreeMarkets(benchmark::State& state) {
  // Only the first generated page is read, with 300 orders over three markets.
  page_readings(state, pages().front());
}
BENCHMARK(BM_BookPageStreamedAgainstDocumentThreeMarkets)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
