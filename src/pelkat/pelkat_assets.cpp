#include "pelkat/pelkat_assets.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/sim.hpp"
#include "platform/assets.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"

namespace zorv {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

std::string_view page_bytes(DashboardPage page) {
  if (page == DashboardPage::kMain) return dashboard_page();
  static const std::string_view fleet = find_asset("fleet.html").value_or(std::string_view());
  return fleet;
}

const std::optional<std::string>& page_gzip(DashboardPage page) {
  if (page == DashboardPage::kMain) return gzip_dashboard_page();
  static const std::optional<std::string> fleet = gzip_bytes(page_bytes(DashboardPage::kFleet));
  return fleet;
}

// A weight of "q=" followed by a decimal number at or below 0 refuses the item.
bool refuses(std::string_view param) {
  const std::string p = ascii_lower(trim_ws(param));
  if (p.size() < 2 || !p.starts_with("q=")) return false;
  const std::string rest = p.substr(2);
  if (rest.empty()) return false;
  char* end = nullptr;
  const double q = std::strtod(rest.c_str(), &end);
  if (end != rest.c_str() + rest.size()) return false;
  // strtod reads "inf" and "nan" too; only decimal numbers count.
  if (rest.find_first_not_of("0123456789.+-eE") != std::string::npos) return false;
  return q <= 0;
}

}  // namespace

bool accepts_gzip(const RequestHead& head) {
  const auto lines = head.values("accept-encoding");
  if (lines.size() != 1) return false;
  const std::string_view value = lines[0];
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view item = value.substr(start, end - start);
    start = end + 1;
    size_t semi = item.find(';');
    const std::string name = ascii_lower(trim_ws(item.substr(0, semi)));
    if (name != "gzip" && name != "x-gzip") continue;
    bool refused = false;
    while (semi != std::string_view::npos) {
      const size_t next = item.find(';', semi + 1);
      if (refuses(
              item.substr(semi + 1, next == std::string_view::npos ? item.npos : next - semi - 1)))
        refused = true;
      semi = next;
    }
    if (!refused) return true;
  }
  return false;
}

DashboardReply serve_page(const RequestHead& head, DashboardPage page) {
  static constexpr std::string_view kVary = "Vary: Accept-Encoding\r\n";
  if (accepts_gzip(head)) {
    if (const auto& gz = page_gzip(page))
      return constant_reply("200 OK", std::string(kHtml), *gz,
                            "Content-Encoding: gzip\r\n" + std::string(kVary));
  }
  return constant_reply("200 OK", std::string(kHtml), page_bytes(page), std::string(kVary));
}

std::string_view service_worker_text() {
  static const std::string text = [] {
    const std::string stamp = fmt::format("{}-{}", kVersion, dashboard_page_tag());
    std::string filled(find_asset("sw.js").value_or(std::string_view()));
    auto replace_all = [&](std::string_view from, std::string_view to) {
      for (size_t at = filled.find(from); at != std::string::npos;
           at = filled.find(from, at + to.size()))
        filled.replace(at, from.size(), to);
    };
    replace_all("__PELKAT_BUILD__", stamp);
    replace_all("__ZORV_VERSION__", kVersion);
    return filled;
  }();
  return text;
}

std::string encode_key_for_url(std::string_view key) {
  static constexpr std::string_view kKept = "!'()*-._~";
  std::string out;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
        kKept.find(c) != std::string_view::npos)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

std::string build_manifest(bool fleet, const std::optional<std::string>& key) {
  const std::string base = fleet ? "/fleet" : "/";
  const std::string icon = fleet ? "fleet" : "pelkat";
  auto icon_entry = [&](std::string_view file, std::string_view sizes, std::string_view purpose) {
    return Json{{"src", fmt::format("/{}.png?v={}", file, kVersion)},
                {"sizes", std::string(sizes)},
                {"type", "image/png"},
                {"purpose", std::string(purpose)}};
  };
  Json manifest{
      {"id", base},
      {"name", fleet ? "PELKAT Fleet \u00b7 ZORV Raduz" : "PELKAT \u00b7 ZORV Raduz"},
      {"short_name", fleet ? "Fleet" : "PELKAT"},
      {"description", fleet ? "Read-only live view of every ZORV in your fleet"
                            : "Read-only live view of ZORV on your mining PC"},
      {"start_url", key ? fmt::format("{}?k={}", base, encode_key_for_url(*key)) : base},
      {"scope", "/"},
      {"display", "standalone"},
      {"orientation", "any"},
      {"background_color", "#0A0C0D"},
      {"theme_color", "#0A0C0D"},
      {"icons", Json::array({icon_entry(icon + "-192", "192x192", "any"),
                             icon_entry(icon + "-512", "512x512", "any"),
                             icon_entry(icon + "-maskable-512", "512x512", "maskable")})},
  };
  return write_json(manifest);
}

std::string_view plain_manifest(bool fleet) {
  static const std::string main = build_manifest(false, std::nullopt);
  static const std::string fleet_manifest = build_manifest(true, std::nullopt);
  return fleet ? fleet_manifest : main;
}

std::optional<DashboardReply> stored_asset_reply(std::string_view path) {
  struct Stored {
    std::string_view path, file, type;
  };
  static constexpr Stored kStored[] = {
      {"/icon.svg", "icon.svg", "image/svg+xml"},
      {"/exchange", "exchange.html", "text/html; charset=utf-8"},
      {"/pelkat-192.png", "pelkat-192.png", "image/png"},
      {"/pelkat-512.png", "pelkat-512.png", "image/png"},
      {"/pelkat-maskable-512.png", "pelkat-maskable-512.png", "image/png"},
      {"/fleet-32.png", "fleet-32.png", "image/png"},
      {"/fleet-192.png", "fleet-192.png", "image/png"},
      {"/fleet-512.png", "fleet-512.png", "image/png"},
      {"/fleet-maskable-512.png", "fleet-maskable-512.png", "image/png"},
      {"/apple-touch-icon.png", "apple-touch-icon.png", "image/png"},
      {"/apple-touch-icon-precomposed.png", "apple-touch-icon.png", "image/png"},
  };
  for (const auto& s : kStored) {
    if (s.path != path) continue;
    auto bytes = find_asset(s.file);
    if (!bytes) return std::nullopt;
    return constant_reply("200 OK", std::string(s.type), *bytes);
  }
  return std::nullopt;
}

}  // namespace zorv
