// The Hive OS start-up every rented Clore server runs: built from the operator's rig settings,
// or taken from a plain template file (sealed, then deleted), or from the sealed file, or
// learned once from a Clore order that already runs the Hive OS image. At rest it is only ever
// sealed, in an owner-only file; its values never reach a status, event, record or log.
// Runs in the task that owns the Clore record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/clore/clore_client.hpp"
#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kCloreTemplatePlainFile = "zorv_clore_template.json";
inline constexpr std::string_view kCloreTemplateSealedFile = "zorv_clore_template.sealed";
inline constexpr std::string_view kCloreOrderFieldsFile = "zorv_clore_order_fields.txt";
inline constexpr std::string_view kDefaultHiveImage = "cloreai/hiveos:0.4";

// "init.sh -i {id} -p {password} -u clore && firstrun -f {hive api} {farm hash}".
std::string hive_start_command(std::string_view rig_id, std::string_view password,
                               std::string_view farm_hash);

// The template of the rig settings when all three are set and valid (id: 1 to 64 digits;
// password and farm hash: 1 to 64 ASCII letters or digits); none otherwise.
std::optional<Json> hive_template_from_rig_settings();

// The template step of the settings load: the rig settings, else the plain file (sealed, and
// deleted only when this call wrote the sealed file), else the sealed file. Touches no file
// when the rig settings are valid. Failures give none without a message.
std::optional<Json> load_hive_template();

// The plain template file's text: a JSON object with a text "image"; none otherwise.
std::optional<Json> read_plain_hive_template(std::string_view text);
// The same of a text already parsed.
std::optional<Json> plain_hive_template_from(std::optional<Json> doc);
// The sealed file's bytes (blanks around them trimmed): "dpapi:" and the sealed template in hex,
// or a plain JSON template; none when it does not open or read.
std::optional<Json> read_sealed_hive_template(std::string_view bytes);
// The sealed file's text of the template; none when it cannot be sealed.
std::optional<std::string> sealed_hive_template_text(const Json& hive_template);

// Seals the template into the sealed file (written owner-only through a side file, then
// renamed). False when sealing or the write failed; nothing is then written.
bool seal_hive_template(const Json& hive_template);

// What the agent keeps of the template and its learning.
struct HiveTemplateSlot {
  std::optional<Json> hive_template;
  std::optional<int64_t> learned_from;  // the order it was learned from
  bool order_fields_written = false;    // the order-fields file is written once a run
};

// Learns the template from a Hive OS order whose "env" has members, while none is held; the
// event text to push (naming the env keys only), or none when nothing was learned.
std::optional<std::string> learn_hive_template(HiveTemplateSlot& slot, const CloreOrderRow& row);

// Once a run, the shape of the first Hive OS order into the order-fields file (owner-only):
// the dump_json_tree lines joined by CR LF, with every text under "env" and "command" shown by
// its length alone. A failed write is ignored.
void write_order_fields(HiveTemplateSlot& slot, const CloreOrderRow& row);

}  // namespace zorv
