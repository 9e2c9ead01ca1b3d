#include "gpu/miners.hpp"

#include <string>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

std::string digest_setting(std::string_view name) {
  const std::string value = ascii_lower(trim_ws(env_get(name).value_or("")));
  return is_sha256_hex(value) ? value : std::string();
}

struct DigestTexts {
  std::string onezerominer = digest_setting(kOneZeroMinerDigestSetting);
  std::string srbminer = digest_setting(kSrbMinerDigestSetting);
  std::string peakminer = digest_setting(kPeakMinerDigestSetting);
  MinerDigests view{onezerominer, srbminer, peakminer};
};

}  // namespace

const MinerDigests& miner_digests() {
  static const DigestTexts texts;
  return texts.view;
}

}  // namespace zorv
