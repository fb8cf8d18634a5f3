#pragma once
// What start-up hands to the setup hook: the command line, the saved settings and the keyring,
// merged. A saved value wins over the same option on the command line.
#include <cstdint>
#include <optional>
#include <string>

#include "quillon/config.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace quillon_gui {

struct StartValues {
  AppSettings settings;
  std::optional<std::string> symbol;  // as given; the setup hook normalises it
  std::uint64_t depth = 10;           // unchanged, no lower bound
  std::int32_t ibkr_rows = 10;
  bool luld_enabled = false;

  bool operator==(const StartValues&) const = default;
};

// `keyring_key`: the keyring entry's value when it could be read (the empty text included).
StartValues merge_start_values(const quillon::Args& args, const SavedSettings& saved,
                               const std::optional<std::string>& keyring_key);

// The start symbol trimmed and upper-cased, or nothing when that leaves it empty (or it is absent):
// then nothing connects at start.
std::optional<std::string> auto_connect_symbol(const std::optional<std::string>& start_symbol);

}  // namespace quillon_gui
