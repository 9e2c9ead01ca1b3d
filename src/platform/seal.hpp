// Per-account secret sealing, the Linux stand-in for the system's data protection: AES-256-GCM
// under a 32-byte key kept in the account's home ("~/.zorv/seal.key", folder 0700, file 0600).
// Only the same account on the same machine (the same key file) opens a blob, and only with the
// same associated text. Stateless apart from the key file; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The account's home: HOME when set and not empty, else the password database entry.
std::optional<std::string> account_home_dir();
// "{home}/.zorv/seal.key"; none when no home can be found.
std::optional<std::string> account_seal_key_path();

// Why nothing can be sealed for this account: no home folder, a key folder or key that other
// accounts could reach (refused), a damaged key; none when sealing can work.
std::optional<std::string> account_seal_problem();

// Seals bytes under the account key (created on first use); none when the key cannot be read
// or created. The blob is opaque: version byte, nonce, cipher text, tag.
std::optional<std::string> seal_for_account(std::string_view plain, std::string_view associated);
// Opens a blob of seal_for_account; none when there is no key, the blob is damaged, or it was
// sealed under another key or associated text. Never creates a key.
std::optional<std::string> open_for_account(std::string_view blob, std::string_view associated);
// seal_for_account, then the blob opened again under the key it was sealed with: the blob only
// when that gives back exactly plain.
std::optional<std::string> seal_checked_for_account(std::string_view plain,
                                                    std::string_view associated);

}  // namespace zorv
