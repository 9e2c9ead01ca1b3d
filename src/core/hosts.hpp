// Host names of the outside services. The engine builds its URLs from these and the demo's
// stand-in market matches request paths against them, so the two always agree.
#pragma once
#include <string_view>

namespace zorv {

// NiceHash API v2 (order book, account, orders, pools).
inline constexpr std::string_view kNiceHashApiHost = "api2.nicehash.com";
// Bitcoin block explorer for the network numbers and the BTC price ("/api/v1/...").
inline constexpr std::string_view kBlockExplorerHost = "mempool.space";
// Kryptex pool API: the workers of a coin ("/{coin}/api/v3/miner/workers/{account}") and the
// per-card revenue tables ("/api/v1/device/gpu/{model key}").
inline constexpr std::string_view kKryptexPoolApiHost = "pool.kryptex.com";
// Kryptex Bitcoin stratum host that NiceHash orders point their hash at.
inline constexpr std::string_view kKryptexStratumHost = "btc.kryptex.network";
// Kryptex Pearl and Monero stratum hosts that rented GPU machines mine to.
inline constexpr std::string_view kKryptexPearlStratumHost = "prl.kryptex.network";
inline constexpr std::string_view kKryptexMoneroStratumHost = "xmr.kryptex.network";

// Braiins Hashpower: its API (the public market reads and the account both under "/v1") and its
// web site, which the operator's instructions name. Both are the one host the venue documents.
inline constexpr std::string_view kBraiinsApiHost = "hashpower.braiins.com";
inline constexpr std::string_view kBraiinsWebHost = "hashpower.braiins.com";

// Clore's API ("/v1/...") for the Clore agent's reads and writes.
inline constexpr std::string_view kCloreApiHost = "api.clore.ai";
// The Hive OS API that a rented Clore server's start command joins (plain HTTP).
inline constexpr std::string_view kHiveOsApiAddress = "http://api.hiveos.farm";
// MiningRigRentals API v2 ("https://{}/api/v2" + path) and its web site, whose domain the rental
// notices and the MRR hot window name.
inline constexpr std::string_view kMrrApiHost = "www.miningrigrentals.com";
inline constexpr std::string_view kMrrWebHost = "www.miningrigrentals.com";

// Clore's web site, whose server pages the Clore hot window names.
inline constexpr std::string_view kCloreWebHost = "clore.ai";
inline constexpr std::string_view kPearlTickerHost = "safe.trade";

// SaladCloud's public API ("/api/public/...") and its web portal, where the operator stops a
// group by hand.
inline constexpr std::string_view kSaladApiHost = "api.salad.com";
inline constexpr std::string_view kSaladPortalHost = "portal.salad.com";
// OctaSpace's web console, where the operator stops a session by hand (its API host is
// kOctaSpaceApiHost below).
inline constexpr std::string_view kOctaConsoleHost = "cube.octa.space";
// The public ticker the XMR price is read from ("/0/public/Ticker?pair=XMRUSD").
inline constexpr std::string_view kXmrTickerHost = "api.kraken.com";

// Vast's API (offer search, instances, account) and its console, whose instances page the
// operator is sent to.
inline constexpr std::string_view kVastApiHost = "console.vast.ai";
inline constexpr std::string_view kVastConsoleInstances = "https://cloud.vast.ai/instances/";

// The GPU markets the price radar reads without a key: Akash's public GPU price list
// ("/v1/gpu-prices") and OctaSpace's API ("/services/compute" lists the rentable nodes).
inline constexpr std::string_view kAkashApiHost = "console-api.akash.network";
inline constexpr std::string_view kOctaSpaceApiHost = "api.octa.space";
// Packet's API, whose price list the price watch reads with the operator's key.
inline constexpr std::string_view kPacketApiHost = "dash.packet.ai";

// The maker's release download site (the upgrader's index, checksum lists and programs).
inline constexpr std::string_view kReleaseHost = "releases.zorv.app";
// The maker's support address (--support, the snapshot's support block).
inline constexpr std::string_view kSupportEmail = "support@zorv.app";

// The public ntfy service of the phone pushes.
inline constexpr std::string_view kNtfyHost = "ntfy.sh";

// The DNS domain under which Tailscale Serve publishes a machine's HTTPS address; fleet sites
// are reached only there.
inline constexpr std::string_view kTailscaleServeDomain = "ts.net";
// The example fleet site of the --fleet usage text.
inline constexpr std::string_view kFleetExampleAddress = "https://farm-a.tailnet-name.ts.net";
inline constexpr std::string_view kFleetExampleName = "Farm A";

}  // namespace zorv
