#include "core/hosts.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zorv {
namespace {

// Each outside host as its service publishes it. The stand-ins route on the same constants, so
// only this table notices when one drifts from what the real service answers on.
TEST(Hosts, EachIsTheOneItsServicePublishes) {
  struct Case {
    std::string_view constant;
    std::string_view documented;
    std::string_view source;
  } cases[] = {
      {kNiceHashApiHost, "api2.nicehash.com", "https://www.nicehash.com/docs/rest"},
      {kBlockExplorerHost, "mempool.space", "https://mempool.space/docs/api/rest"},
      {kBraiinsApiHost, "hashpower.braiins.com",
       "https://academy.braiins.com/braiins-hashpower/api.md"},
      {kBraiinsWebHost, "hashpower.braiins.com", "https://hashpower.braiins.com"},
      {kCloreApiHost, "api.clore.ai", "https://docs.clore.ai/developers/cli-sdk"},
      {kCloreWebHost, "clore.ai", "https://docs.clore.ai/for-hosts/api"},
      {kMrrApiHost, "www.miningrigrentals.com", "https://www.miningrigrentals.com/apidocv2"},
      {kMrrWebHost, "www.miningrigrentals.com", "https://www.miningrigrentals.com/apidocv2"},
      {kSaladApiHost, "api.salad.com", "https://docs.salad.com/api-reference"},
      {kOctaSpaceApiHost, "api.octa.space", "https://octa.space/docs/development/http_rest_api/"},
      {kVastApiHost, "console.vast.ai", "https://docs.vast.ai/api-reference/search/search-offers"},
      {kVastConsoleInstances, "https://cloud.vast.ai/instances/", "https://vast.ai/developers/api"},
      {kAkashApiHost, "console-api.akash.network",
       "https://akash.network/docs/api-documentation/console-api/api-reference/"},
      {kPacketApiHost, "dash.packet.ai", "https://tenants.packet.ai/docs/bare-metal-api"},
      {kXmrTickerHost, "api.kraken.com",
       "https://docs.kraken.com/api/docs/rest-api/get-ticker-information"},
      {kNtfyHost, "ntfy.sh", "https://docs.ntfy.sh/publish/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.constant, c.documented) << c.source;
}

}  // namespace
}  // namespace zorv
