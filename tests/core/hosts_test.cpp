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
      // Base https://hashpower.braiins.com/v1, the key in "apikey", reasons in "grpc-message":
      // Braiins' Hashpower OpenAPI 3.1 document (archived verbatim in the public repository
      // api-evangelist/braiins-academy, openapi/_original/braiins-academy-braiins-hashpower-
      // openapi.yml, its error conventions beside it).
      {kBraiinsApiHost, "hashpower.braiins.com", "https://hashpower.braiins.com/api/openapi.yml"},
      {kBraiinsWebHost, "hashpower.braiins.com", "https://hashpower.braiins.com"},
      {kCloreApiHost, "api.clore.ai", "https://docs.clore.ai/developers/cli-sdk"},
      {kCloreWebHost, "clore.ai", "https://docs.clore.ai/for-hosts/api"},
      // API v2; the rig list's sort parameter is kept as it was, the page's rig-list section
      // not being at hand.
      {kMrrApiHost, "www.miningrigrentals.com", "https://www.miningrigrentals.com/apidocv2"},
      {kMrrWebHost, "www.miningrigrentals.com", "https://www.miningrigrentals.com/apidocv2"},
      {kSaladApiHost, "api.salad.com", "https://docs.salad.com/api-reference"},
      {kOctaSpaceApiHost, "api.octa.space", "https://octa.space/docs/development/http_rest_api/"},
      // The offer search, POST /api/v0/bundles/ with the filters as the body: the API reference's
      // search_offers.yaml (repository vast-ai/docs, api-reference/openapi/yaml/).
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
