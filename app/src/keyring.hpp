#pragma once
// The relay API key in the desktop keyring (freedesktop Secret Service over the session bus).
#include <optional>
#include <string>

namespace quillon_gui {

inline constexpr const char* kKeyringService = "zenthra-quillon-gui";
inline constexpr const char* kKeyringUser = "api-key";

// Stores the key; every failure is ignored.
void keyring_set(const std::string& key);
// As keyring_set, but tells whether the keyring now holds the key.
bool keyring_store(const std::string& key);
// The stored key (the empty text counts as a key); nullopt when there is no entry or no keyring.
std::optional<std::string> keyring_get();
// Removes the entry; a missing entry or an unreachable keyring is not an error.
void keyring_delete();

}  // namespace quillon_gui
