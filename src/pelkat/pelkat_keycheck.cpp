/*
 * Builds the identity for the shared owner key: full role, no site restriction, no login.
 */
#include "pelkat/pelkat_keycheck.hpp"

namespace zorv {

KeyIdentity owner_key_identity() {
  KeyIdentity id;
  id.key_id = std::string(kOwnerKeyId);
  id.label = std::string(kOwnerKeyLabel);
  id.role = DashboardRole::kFull;
  id.is_owner = true;
  return id;
}

}  // namespace zorv
