// Clore's answers: a write's answer (accepted, refused or unclear, with its order id), the
// account's order list, and the shape lines of an order.
#include "fuzz_support.hpp"
#include "gpu/clore/clore_client.hpp"
#include "gpu/clore/json_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const ClorePostResult post = clore_post_result(200, bytes);
  (void)clore_answer_text(post.answer);
  if (const auto* accepted = std::get_if<CloreAccepted>(&post.answer))
    (void)clore_answer_order_id(accepted->answer);
  // The orders reader of the bytes is the parse the write's reader made and the orders reader
  // of its tree.
  if (const auto rows = read_clore_orders(200, post.body ? &*post.body : nullptr))
    for (const CloreOrderRow& row : *rows) {
      (void)row.is_ours_to_handle();
      (void)row.card_name();
      std::vector<std::string> lines;
      dump_json_tree(row.row, "", lines, JsonTreeOptions{{"env", "command"}});
    }
  return 0;
}
