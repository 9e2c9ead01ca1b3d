// Verifying the audit chain against plain SHA-256 over the same bytes, so the ratio shows what
// parsing and re-canonicalising cost on top of hashing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "records/audit.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

constexpr int kRecords = 1000000;

const std::string& chain_text() {
  static const std::string text = [] {
    std::string out;
    out.reserve(static_cast<size_t>(kRecords) * 220);
    std::string prev(64, '0');
    for (int i = 1; i <= kRecords; ++i) {
      zorv::Json rec = {{"seq", i},
                        {"ts", "2026-01-01T00:00:00+00:00"},
                        {"event_type", "ORDER_PRICE"},
                        {"prev_hash", prev},
                        {"id", "a1b2c3d4-0000-0000-0000-000000000000"},
                        {"price", 0.4512 + i * 1e-7},
                        {"message", "price moved"}};
      const std::string hash = zorv::audit_hash(rec);
      rec["hash"] = hash;
      zorv::canonical_json(rec, out);
      out.push_back('\n');
      prev = hash;
    }
    return out;
  }();
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One digest per line, as the verifier hashes each record once.
void hash_every_line(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    benchmark::DoNotOptimize(zorv::sha256(std::string_view(text).substr(pos, nl - pos)));
    pos = nl + 1;
  }
}

void BM_VerifyAuditChain(benchmark::State& state) {
  const std::string& text = chain_text();
  double verify_s = 0, sha_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto verdict = zorv::verify_audit_text(text);
    verify_s += seconds_since(t0);
    if (!verdict) state.SkipWithError(verdict.error().c_str());
    benchmark::DoNotOptimize(verdict);
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    hash_every_line(text);
    sha_s += seconds_since(t0);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(kRecords) * static_cast<double>(state.iterations());
  state.counters["records_per_s"] = n / verify_s;
  state.counters["sha256_records_per_s"] = n / sha_s;
  state.counters["ratio_to_sha256"] = verify_s / sha_s;
}

BENCHMARK(BM_VerifyAuditChain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
