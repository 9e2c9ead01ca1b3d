// The miners a rented machine downloads: names, release archives, download addresses, pool
// endpoints and the expected SHA-256 digest of each archive. The operator sets each digest in
// zorv.env after checking the archive; a script is built only against a digest of 64 hex
// digits, so an unset one builds no script and leaves PeakMiner unavailable.
#pragma once
#include <string_view>

#include "core/hosts.hpp"

namespace zorv {

struct MinerDigests {
  std::string_view onezerominer;  // onezerominer-linux-1.7.6.tar.gz
  std::string_view srbminer;      // SRBMiner-Multi-3-9-0-Linux.tar.gz
  std::string_view peakminer;     // peakminer-2.21.0-linux-x86_64
};

inline constexpr std::string_view kOneZeroMinerDigestSetting = "ZORV_ONEZEROMINER_SHA256";
inline constexpr std::string_view kSrbMinerDigestSetting = "ZORV_SRBMINER_SHA256";
inline constexpr std::string_view kPeakMinerDigestSetting = "ZORV_PEAKMINER_SHA256";

// The digests from those settings, read once at first use (a change takes a restart), each
// trimmed and lower-cased; anything but 64 hex digits reads as unset. Tests pass their own.
const MinerDigests& miner_digests();

inline constexpr std::string_view kOneZeroMinerLabel = "OneZeroMiner 1.7.6";
inline constexpr std::string_view kSrbMinerLabel = "SRBMiner-MULTI 3.9.0";
inline constexpr std::string_view kPeakMinerLabel = "PeakMiner 2.21.0";

inline constexpr std::string_view kOneZeroMinerArchive = "onezerominer-linux-1.7.6.tar.gz";
inline constexpr std::string_view kSrbMinerArchive = "SRBMiner-Multi-3-9-0-Linux.tar.gz";
inline constexpr std::string_view kPeakMinerProgram = "peakminer-2.21.0-linux-x86_64";

inline constexpr std::string_view kOneZeroMinerUrl =
    "https://github.com/OneZeroMiner/onezerominer/releases/download/v1.7.6/"
    "onezerominer-linux-1.7.6.tar.gz";
inline constexpr std::string_view kSrbMinerUrl =
    "https://github.com/doktor83/SRBMiner-Multi/releases/download/3.9.0/"
    "SRBMiner-Multi-3-9-0-Linux.tar.gz";

inline constexpr int kPearlPlainPort = 7048;
inline constexpr int kPearlTlsPort = 8048;
inline constexpr int kMoneroPlainPort = 7029;

// 64 characters, each 0-9 or a-f.
constexpr bool is_sha256_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace zorv
