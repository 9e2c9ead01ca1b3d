// Nothing fills the new-version text in this build; delete this file when the upgrader does.
#include "engine/engine.hpp"

namespace zorv {

std::optional<std::string> take_update_notice() { return std::nullopt; }

}  // namespace zorv
