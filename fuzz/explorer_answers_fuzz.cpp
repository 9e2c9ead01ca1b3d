// The block explorer's four answers (hash rate, reward statistics, recent blocks, difficulty
// adjustment), given as one input with a form feed between them.
#include <vector>

#include "fuzz_support.hpp"
#include "nicehash/reading.hpp"
#include "platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  std::string_view rest = fuzz::bytes_of(data, size);
  std::vector<std::optional<Json>> answers;
  while (answers.size() < 4) {
    const size_t cut = rest.find('\f');
    answers.push_back(parse_json(rest.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  answers.resize(4);
  if (answers[1]) {
    (void)parse_reward_stats(*answers[1]);
  }
  if (answers[2]) {
    (void)block_rewards(*answers[2]);
    (void)recent_block_reward(*answers[2]);
  }
  if (answers[0] && answers[1])
    (void)network_numbers_from(*answers[0], *answers[1], answers[2], answers[3]);
  return 0;
}
