// The dashboard's embedded files: compression choice, the gzip copy, the worker and manifests.
#include "platform/assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "core/sim.hpp"
#include "pelkat/pelkat_assets.hpp"
#include "platform/json.hpp"
#include "platform/version.hpp"

namespace zorv {
namespace {

// Each value becomes a header entry of its own, so a list of two stands for a request that repeats
// Accept-Encoding, and an empty list for one that doesn't send it.
RequestHead with_encoding(std::vector<std::string> values) {
  RequestHead h;
  h.method = "GET";
  for (auto& v : values) h.headers.emplace_back("accept-encoding", v);
  return h;
}

TEST(DashboardAssets, CompressionChoice) {
  // Each row holds the header values and whether gzip may be sent. One acceptable member is enough
  // ("gzip;q=0, gzip"), and an unreadable weight such as q=abc counts as acceptance, while zero or
  // negative weights refuse. A bare "*" does not select gzip, and a repeated header refuses it
  // even though either value alone would pass.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"gzip"}, true},
      {{"GZIP;Q=0.5"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=-1"}, false},
      {{"br, x-gzip"}, true},
      {{"gzip;q=0, gzip"}, true},
      {{"gzip;q=abc"}, true},
      {{"*"}, false},
      {{"deflate"}, false},
      {{"gzip", "gzip"}, false},
      {{}, false},
      {{"gzip;q=0.000"}, false},
      {{" gzip ; q=1"}, true},
      {{"gzip;level=9;q=0"}, false},
  };
  for (const auto& [values, want] : cases) {
    std::string name;
    for (auto& v : values) name += "[" + v + "]";
    EXPECT_EQ(accepts_gzip(with_encoding(values)), want) << name;
    // The served reply has to agree with accepts_gzip. Vary is expected in both cases, because a
    // cache must keep the plain and the compressed answer apart even when it saw the plain one
    // first.
    const DashboardReply r = serve_page(with_encoding(values), DashboardPage::kMain);
    EXPECT_EQ(r.extra, want ? "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
                            : "Vary: Accept-Encoding\r\n")
        << name;
  }
}

// Unpacks a complete gzip stream; damaged or cut-off input gives "(broken)", so a comparison with
// the page text fails instead of passing on a partial result.
std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // 15 is zlib's largest window, and the added 16 makes it accept a gzip wrapper only, so a bare
  // zlib stream would be reported as broken.
  inflateInit2(&zs, 15 + 16);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused: with 65536 bytes offered and 65000 left, 536 bytes
    // are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("(broken)");
}

TEST(DashboardAssets, GzipCopyIsBuiltOnceUnderConcurrentFirstRequests) {
  std::vector<std::thread> threads;
  std::vector<const char*> bodies(16);
  // No earlier test in this file asks for the fleet page, so these sixteen requests compete to be
  // its first. Each thread writes only its own slot, which needs no lock.
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      bodies[i] = serve_page(with_encoding({"gzip"}), DashboardPage::kFleet).body().data();
    });
  for (auto& t : threads) t.join();
  // For const char* this compares addresses, not text: separately built copies with equal bytes
  // would still fail.
  for (const char* b : bodies) EXPECT_EQ(b, bodies[0]);
  const DashboardReply main = serve_page(with_encoding({"gzip"}), DashboardPage::kMain);
  EXPECT_EQ(gunzip(main.body()), dashboard_page());
  const DashboardReply fleet = serve_page(with_encoding({"gzip"}), DashboardPage::kFleet);
  EXPECT_EQ(gunzip(fleet.body()), *find_asset("fleet.html"));
  EXPECT_EQ(serve_page(with_encoding({}), DashboardPage::kMain).body(), dashboard_page());
}

TEST(DashboardAssets, ServiceWorkerIsFilledIn) {
  const std::string sw(service_worker_text());
  // The worker joins the cache name from BUILD when it runs, so the text keeps the expression, and
  // the next check looks for the value that was filled in.
  EXPECT_NE(sw.find(std::string("\"pelkat-shell-\" + BUILD")), std::string::npos);
  EXPECT_NE(sw.find(fmt::format("var BUILD = \"{}-{}\"", kVersion, dashboard_page_tag())),
            std::string::npos);
  EXPECT_EQ(sw.find("__PELKAT_BUILD__"), std::string::npos);
  EXPECT_EQ(sw.find("__ZORV_VERSION__"), std::string::npos);
}

TEST(DashboardAssets, Manifests) {
  auto m = parse_json(build_manifest(false, std::nullopt));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["start_url"], "/");
  EXPECT_EQ((*m)["name"], "PELKAT \u00b7 ZORV Raduz");
  EXPECT_EQ((*m)["icons"][0]["src"], fmt::format("/pelkat-192.png?v={}", kVersion));
  EXPECT_EQ((*m)["icons"][2]["purpose"], "maskable");
  auto f = parse_json(build_manifest(true, std::string("a b/c-_~x")));
  ASSERT_TRUE(f);
  // The key travels in start_url, percent-encoded: the space becomes %20 and the slash %2F, while
  // - _ ~ stay. The id below carries no key, so the installed app keeps its identity when the key
  // changes.
  EXPECT_EQ((*f)["start_url"], "/fleet?k=a%20b%2Fc-_~x");
  EXPECT_EQ((*f)["id"], "/fleet");
  EXPECT_EQ((*f)["icons"][1]["src"], fmt::format("/fleet-512.png?v={}", kVersion));
  // The characters left as they are match those of JavaScript's encodeURIComponent.
  EXPECT_EQ(encode_key_for_url("AZaz09!'()*-._~ /+%"), "AZaz09!'()*-._~%20%2F%2B%25");
}

TEST(DashboardAssets, StoredFilesAndTheirTypes) {
  for (const char* path :
       {"/pelkat-192.png", "/pelkat-512.png", "/pelkat-maskable-512.png", "/fleet-32.png",
        "/fleet-192.png", "/fleet-512.png", "/fleet-maskable-512.png", "/apple-touch-icon.png",
        "/apple-touch-icon-precomposed.png"}) {
    auto r = stored_asset_reply(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->content_type, "image/png") << path;
    // These eight bytes are the PNG signature, so a file of another kind behind a .png path fails
    // here even with the right content type.
    EXPECT_TRUE(r->body().starts_with("\x89PNG\r\n\x1a\n")) << path;
  }
  EXPECT_EQ(stored_asset_reply("/icon.svg")->content_type, "image/svg+xml");
  EXPECT_EQ(stored_asset_reply("/exchange")->content_type, "text/html; charset=utf-8");
  // The worker is not answered as a stored file; its text comes from service_worker_text, with the
  // build filled in.
  EXPECT_FALSE(stored_asset_reply("/sw.js"));
  EXPECT_FALSE(stored_asset_reply("/nothing.png"));
}

TEST(DashboardAssets, FleetPageKnowsAnInstallationWithoutAFleet) {
  // The fleet page itself is not served without a fleet; an installed copy still says why.
  EXPECT_NE(find_asset("fleet.html")
                ->find("PELKAT Fleet is not switched on on this PC (no "
                       "zorv_fleet.json, or ZORV_FLEET=0)."),
            std::string_view::npos);
}

TEST(DashboardAssets, PagesCarryTheSandboxMarkerBeforeTheirScript) {
  for (const char* page : {"index.html", "fleet.html"}) {
    const std::string_view p = *find_asset(page);
    const size_t marker = p.find("<script>window.ZORV_SANDBOX = true;</script>");
    ASSERT_NE(marker, std::string_view::npos) << page;
    // The marker must be the first script tag of the page, so the flag is already set when later
    // scripts run.
    EXPECT_EQ(p.find("<script", 0), marker) << page;
    EXPECT_EQ(p.find("innerHTML"), std::string_view::npos) << page;
  }
}

}  // namespace
}  // namespace zorv
