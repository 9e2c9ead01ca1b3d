#include "core/sim.hpp"

#include <zlib.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/clock.hpp"
#include "platform/assets.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {
std::atomic<uint64_t> g_cycles_done{0};
constexpr std::string_view kDiscard = "http://127.0.0.1:9/no-stand-in/";
constexpr std::string_view kStandinPrefix = "http://127.0.0.1:";
}  // namespace

bool sim_cycles_done() {
  const uint64_t done = g_cycles_done.fetch_add(1, std::memory_order_relaxed) + 1;
  return sim_limit_reached(done, env_get("ZORV_SIM_CYCLES"));
}

uint64_t sim_pace_from(const std::optional<std::string>& text) {
  if (!text) return 0;
  auto ms = parse_sim_unsigned(*text);
  if (!ms) return 0;
  return std::min<uint64_t>(*ms, 60000);
}

bool sim_limit_reached(uint64_t cycles_done, const std::optional<std::string>& text) {
  if (!text) return false;
  auto limit = parse_sim_unsigned(*text);
  return limit && cycles_done >= *limit;
}

uint64_t sim_pace_ms() {
  static const uint64_t pace = sim_pace_from(env_get("ZORV_SIM_PACE_MS"));
  return pace;
}

std::optional<std::string> sim_base_from(const std::optional<std::string>& text) {
  if (!text || !text->starts_with(kStandinPrefix)) return std::nullopt;
  return *text;
}

namespace {
// Published once. The reset for tests keeps the old value alive (readers may hold it), in a
// list that is never freed, so it is still reachable and no leak check reports it.
std::atomic<const std::optional<std::string>*> g_api_base{nullptr};
std::mutex g_api_base_mutex;
std::vector<const std::optional<std::string>*>& retired_api_bases() {
  static auto* retired = new std::vector<const std::optional<std::string>*>();
  return *retired;
}
}  // namespace

const std::optional<std::string>& sim_api_base() {
  if (auto* p = g_api_base.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g_api_base_mutex);
  if (auto* p = g_api_base.load(std::memory_order_acquire)) return *p;
  auto* built = new std::optional<std::string>(sim_base_from(env_get("ZORV_SIM_API")));
  g_api_base.store(built, std::memory_order_release);
  return *built;
}

void reset_sim_api_base_for_tests() {
  std::lock_guard lock(g_api_base_mutex);
  if (auto* old = g_api_base.exchange(nullptr, std::memory_order_acq_rel))
    retired_api_bases().push_back(old);
}

std::string rewrite_url_with_base(std::string_view url, const std::optional<std::string>& base) {
  std::string_view rest = url;
  const bool https = url.starts_with("https://");
  if (https)
    rest.remove_prefix(8);
  else if (url.starts_with("http://"))
    rest.remove_prefix(7);
  std::string out;
  if (https && base) {
    out.reserve(base->size() + 1 + rest.size());
    out += *base;
    out += '/';
    out += rest;
  } else {
    out.reserve(kDiscard.size() + rest.size());
    out += kDiscard;
    out += rest;
  }
  return out;
}

OutboundUrl rewrite_outbound_url(std::string_view url) {
  return OutboundUrl(rewrite_url_with_base(url, sim_api_base()));
}

std::string_view dashboard_page() {
  static const std::string_view page = find_asset("index.html").value_or(std::string_view());
  return page;
}

std::optional<std::string> gzip_bytes(std::string_view bytes) {
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for a gzip wrapper; its default header has no name or time.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  char buf[65536];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

uint64_t fnv1a_tag(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h >> 11;
}

const std::optional<std::string>& gzip_dashboard_page() {
  static const std::optional<std::string> gz = gzip_bytes(dashboard_page());
  return gz;
}

uint64_t dashboard_page_tag() {
  static const uint64_t tag = fnv1a_tag(dashboard_page());
  return tag;
}

std::string clean_zone_name(std::string_view output) {
  std::string_view name = trim_ws(output);
  constexpr std::string_view kDst = "_dstoff";
  while (name.ends_with(kDst)) name.remove_suffix(kDst.size());
  return std::string(name);
}

const std::string& windows_time_zone() {
#if defined(_WIN32)
  static const std::string zone = [] {
    ProcessOptions opts;
    opts.timeout = std::chrono::milliseconds(5000);
    auto r = run_process({"tzutil", "/g"}, opts);
    if (!r) return std::string();
    return clean_zone_name(utf8_lossy(r->out));
  }();
#else
  // tzutil is a Windows tool: here the clock reads the zone from the C library instead.
  static const std::string zone;
#endif
  return zone;
}

}  // namespace zorv
