// What the dashboard server asks of the key store, and what an accepted key resolves to. The
// users store (named keys from zorv_pelkat_users.json plus the shared owner key) implements
// KeyChecker; the server only ever calls through it. Implementations are thread-safe.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelkat/pelkat_roles.hpp"

namespace zorv {

inline constexpr std::string_view kOwnerKeyId = "owner";
inline constexpr std::string_view kOwnerKeyLabel = "owner (shared key)";

struct KeyIdentity {
  std::string key_id;  // "owner" for the shared owner key
  std::string label;
  DashboardRole role = DashboardRole::kFull;
  std::optional<std::vector<std::string>> sites;  // none: all sites
  std::optional<std::string> login;
  bool is_owner = false;
};

// The identity of the shared owner key.
KeyIdentity owner_key_identity();

struct KeyAccepted {
  KeyIdentity identity;
};
// A revoked key, or one the entry had before a rotation.
struct KeyRefused {
  std::string key_id;
  std::string label;
};
// A named key tied to another Tailscale login.
struct KeyLoginMismatch {
  std::string key_id;
};
struct KeyUnknown {};
using KeyCheckOutcome = std::variant<KeyAccepted, KeyRefused, KeyLoginMismatch, KeyUnknown>;

class KeyChecker {
 public:
  virtual ~KeyChecker() = default;
  // key: the raw text the request carried (possibly empty); login: the request's Tailscale
  // login when the server trusts the identity headers.
  virtual KeyCheckOutcome check_presented_key(std::string_view key,
                                              const std::optional<std::string>& login) = 0;
  // The fault of the users file's last read, re-reading it when it changed.
  virtual std::optional<std::string> users_file_error() = 0;
  // Whether the store should read its file again (a look at the file's metadata only).
  virtual bool reload_due() { return false; }
  // Reads the file again when it is due. May block on the file: never call it on the
  // runtime's threads.
  virtual void reload() {}
};

// The store of the run: named keys from path, plus the owner key as the shared key (absent
// or empty: none). Reads the file at once.
std::shared_ptr<KeyChecker> open_dashboard_key_store(const std::string& path,
                                                     std::optional<std::string> owner_key);

}  // namespace zorv
