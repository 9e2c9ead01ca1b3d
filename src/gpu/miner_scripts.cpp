#include "gpu/miner_scripts.hpp"

#include <fmt/format.h>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/rental_margin.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kInstallLine =
    "apt-get update -qq && apt-get install -y -qq wget ca-certificates >/dev/null\n";

std::expected<void, std::string> check_logins(std::string_view account, std::string_view worker) {
  if (!is_pool_login_name(account))
    return std::unexpected(
        "the Kryptex account name may hold only letters, digits, \"_\" and \"-\" (1 to 64), so "
        "ZORV builds no start script");
  if (!is_pool_login_name(worker))
    return std::unexpected(
        "the worker name may hold only letters, digits, \"_\" and \"-\" (1 to 64), so ZORV "
        "builds no start script");
  return {};
}

std::expected<std::string_view, std::string> checked_digest(std::string_view digest,
                                                            std::string_view label,
                                                            std::string_view setting) {
  if (!is_sha256_hex(digest))
    return std::unexpected(fmt::format(
        "no checked SHA-256 digest of {} is set ({} in zorv.env), so it starts no rental with it",
        label, setting));
  return digest;
}

// Download into $F, check it, and end the whole script on a mismatch.
std::string checked_download(std::string_view archive, std::string_view url,
                             std::string_view digest) {
  return fmt::format(
      "cd /root\n"
      "F={0}\n"
      "rm -f \"$F\"\n"
      "wget -q -O \"$F\" {1}\n"
      "echo \"{2}  $F\" | sha256sum -c - >/dev/null || {{ echo \"CHECKSUM FAILED - not "
      "running\" > /root/miner.log; exit 1; }}\n",
      archive, url, digest);
}

}  // namespace

bool is_pool_login_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool card_takes_onezerominer(std::string_view card) {
  const std::string n = normalize_gpu_name(card);
  const std::string_view v = n;
  if (!v.starts_with("RTX") || v.find("ADA") != std::string_view::npos) return false;
  const std::string_view d = leading_digits(v.substr(3));
  return d.size() == 4 && d[0] >= '2' && d[0] <= '4' && d[2] >= '5' && d[2] <= '9' && d[3] == '0';
}

bool rental_cpu_xmr_enabled() {
  const std::optional<std::string> value = env_get("ZORV_RENTAL_CPU_XMR");
  return !(value && trim_ws(*value) == "0");
}

std::expected<std::string, std::string> fill_miner_script(std::string_view account,
                                                          std::string_view worker,
                                                          const MinerDigests& digests) {
  if (auto ok = check_logins(account, worker); !ok) return std::unexpected(ok.error());
  auto digest = checked_digest(digests.srbminer, kSrbMinerLabel, kSrbMinerDigestSetting);
  if (!digest) return std::unexpected(digest.error());
  return fmt::format(
      "{0}{1}"
      "tar xzf \"$F\" && cd SRBMiner-Multi-*/ || exit 1\n"
      "nohup ./SRBMiner-MULTI --disable-cpu --algorithm pearlhash --pool {2}:{3} --tls true "
      "--wallet {4}.{5} > /root/miner.log 2>&1 &\n",
      kInstallLine, checked_download(kSrbMinerArchive, kSrbMinerUrl, *digest),
      kKryptexPearlStratumHost, kPearlTlsPort, account, worker);
}

std::expected<std::string, std::string> cpu_miner_script_part(std::string_view account,
                                                              std::string_view worker,
                                                              const MinerDigests& digests) {
  if (auto ok = check_logins(account, worker); !ok) return std::unexpected(ok.error());
  if (!rental_cpu_xmr_enabled()) return std::string();
  auto digest = checked_digest(digests.srbminer, kSrbMinerLabel, kSrbMinerDigestSetting);
  if (!digest) return std::unexpected(digest.error());
  // One chain: a failed download or check starts nothing, and a folder kept from an earlier
  // start is removed rather than run unchecked.
  return fmt::format(
      "\n"
      "cd /root\n"
      "C={0}\n"
      "T=$(( $(nproc) - 1 )); [ \"$T\" -lt 1 ] && T=1\n"
      "rm -rf /root/srbcpu && rm -f \"$C\" && wget -q -O \"$C\" {1} && "
      "echo \"{2}  $C\" | sha256sum -c - >/dev/null && mkdir /root/srbcpu && "
      "tar xzf \"$C\" -C /root/srbcpu && cd /root/srbcpu/SRBMiner-Multi-*/ && "
      "{{ nohup nice -n 19 ./SRBMiner-MULTI --disable-gpu --algorithm randomx --pool {3}:{4} "
      "--wallet {5}/{6} --cpu-threads \"$T\" > /root/cpu.log 2>&1 & }}\n",
      kSrbMinerArchive, kSrbMinerUrl, *digest, kKryptexMoneroStratumHost, kMoneroPlainPort, account,
      worker);
}

std::expected<MinerScript, std::string> container_start_script(std::string_view card,
                                                               std::string_view account,
                                                               std::string_view worker,
                                                               const MinerDigests& digests) {
  if (auto ok = check_logins(account, worker); !ok) return std::unexpected(ok.error());
  MinerScript out;
  if (card_takes_onezerominer(card)) {
    auto digest =
        checked_digest(digests.onezerominer, kOneZeroMinerLabel, kOneZeroMinerDigestSetting);
    if (!digest) return std::unexpected(digest.error());
    out.label = kOneZeroMinerLabel;
    out.script = fmt::format(
        "{0}{1}"
        "tar xzf \"$F\" && cd onezerominer-linux || exit 1\n"
        "nohup ./onezerominer -a pearl -w {2}/{3} -o stratum+tcp://{4}:{5} > /root/miner.log "
        "2>&1 &\n",
        kInstallLine, checked_download(kOneZeroMinerArchive, kOneZeroMinerUrl, *digest), account,
        worker, kKryptexPearlStratumHost, kPearlPlainPort);
  } else {
    auto gpu = fill_miner_script(account, worker, digests);
    if (!gpu) return std::unexpected(gpu.error());
    out.label = kSrbMinerLabel;
    out.script = std::move(*gpu);
  }
  auto cpu = cpu_miner_script_part(account, worker, digests);
  if (!cpu) return std::unexpected(cpu.error());
  out.script += *cpu;
  return out;
}

bool miner_rate_check(std::string_view card, bool after_fork, const MinerDigests& digests) {
  if (!is_sha256_hex(digests.peakminer)) return false;
  const std::optional<double> p = builtin_miner_rate(card, PearlMiner::PeakMiner, after_fork);
  const std::optional<double> s = builtin_miner_rate(card, PearlMiner::SrbMiner, after_fork);
  if (after_fork) return p && (!s || *p * kMinerFeeFactor > *s * kMinerFeeFactor);
  return p && s && *p * kMinerFeeFactor > *s * kMinerFeeFactor;
}

}  // namespace zorv
