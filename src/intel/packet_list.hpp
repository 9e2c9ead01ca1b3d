// Packet's GPU price list, read with the operator's API key at most once per 600 s and never
// acted on. The readers are pure; fetch_packet_prices runs on the price-watch task alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr int64_t kPacketSpacingSeconds = 600;
inline constexpr std::string_view kPacketKeySetting = "ZORV_PACKET_API_KEY";

// One product of the price list.
struct PacketProduct {
  std::optional<double> vram_gb;
  std::string name;
  std::string model;
  double usd_hour = 0;
  double usd_gpu_hour = 0;
  uint32_t gpus = 1;
  uint32_t available = 0;
  bool dynamic = true;
  bool operator==(const PacketProduct&) const = default;
};

// Field-by-field equality of two product lists (a price that is not a number never equals).
bool offer_rows_equal(const std::vector<PacketProduct>& a, const std::vector<PacketProduct>& b);

struct PacketWatch {
  std::vector<PacketProduct> products;
  std::string status;
  std::optional<std::string> key;  // never logged, never in a status text
  int64_t last_try = 0;
  int64_t read_at = 0;
};

// The key of ZORV_PACKET_API_KEY, trimmed, read as every venue key is: none when unset, blank,
// a stored-secret reference ("dpapi:", "cred:") or holding a control character.
std::optional<std::string> packet_api_key();

PacketWatch packet_watch_status(std::optional<std::string> key);

// The parsed answer, or the failure text.
std::variant<Json, std::string> check_packet_answer(std::string_view text);
std::optional<std::vector<PacketProduct>> parse_packet_list(const Json& answer);
std::optional<PacketProduct> parse_packet_product(const Json& product,
                                                  const std::optional<std::string>& category);
std::string packet_model_text(std::string_view text);
bool is_model_word(std::string_view word);

// Refreshes the list in place when due; failures become the status text and keep the last
// good products and read_at.
Task<void> fetch_packet_prices(PacketWatch& watch, const HttpClient& client, int64_t now);

}  // namespace zorv
