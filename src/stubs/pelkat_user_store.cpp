// Placeholder until the users file is built: only the shared owner key works. Delete this file
// when the users store lands.
#include "pelkat/pelkat_keycheck.hpp"
#include "pelkat/pelkat_keys.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

class OwnerKeyOnly final : public KeyChecker {
 public:
  explicit OwnerKeyOnly(std::optional<std::string> key) : key_(std::move(key)) {}
  KeyCheckOutcome check_presented_key(std::string_view key,
                                      const std::optional<std::string>&) override {
    if (key_ && key.size() == key_->size() && constant_time_equal(key, *key_))
      return KeyAccepted{owner_key_identity()};
    return KeyUnknown{};
  }
  std::optional<std::string> users_file_error() override { return std::nullopt; }

 private:
  std::optional<std::string> key_;
};

}  // namespace

std::shared_ptr<KeyChecker> open_dashboard_key_store(const std::string&,
                                                     std::optional<std::string> owner_key) {
  const auto shared = env_get("ZORV_PELKAT_SHARED");
  if (shared && trim_ws(*shared) == "0") owner_key.reset();
  if (owner_key && owner_key->empty()) owner_key.reset();
  return std::make_shared<OwnerKeyOnly>(std::move(owner_key));
}

}  // namespace zorv
