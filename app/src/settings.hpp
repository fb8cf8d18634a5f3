#pragma once
// The persisted settings: "settings.json" in the "quillon-gui" folder of the user's configuration
// directory, with a legacy file that is read while the new one does not exist. The API key lives in
// the keyring only; a key still found in a file is moved there on load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/error.hpp"

namespace quillon_gui {

struct SavedSettings {
  std::optional<std::string> remote;
  // Where older versions kept the API key. Always absent after a load, except while the keyring
  // refuses a key found in the file: then it holds that key, so that a writer that leaves the key
  // alone writes it back instead of dropping the only copy.
  std::optional<std::string> api_key;
  std::optional<std::string> protocol;
  std::optional<std::string> quic_url;
  std::optional<std::uint64_t> depth;
  std::optional<std::string> tunnel_quic_url;
  std::optional<std::string> tunnel_ibkr_host;

  bool operator==(const SavedSettings&) const = default;

  // Only looks the location up; creates and reads nothing.
  static std::optional<std::filesystem::path> config_path();
  // Never fails: anything unreadable gives a record with every field absent.
  static SavedSettings load();
  // As load, for a writer that has just put the user's own choice of key into the keyring (or
  // removed it): a key still in the file is stale then, so it is dropped instead of being moved
  // over the user's choice.
  static SavedSettings load_superseding_key();
  // Errors: "could not determine config directory", or the system's text of the failed step.
  // The file is replaced whole (a new file renamed over it), never rewritten in place. A file there
  // that is not readable settings is first copied to "settings.json.bak" (mode 0600, with a WARN
  // naming it); when that copy cannot be made, the file is left as it is and the copy's error is
  // returned.
  static quillon::Status save(const SavedSettings& settings);
};

// A settings file holds a few hundred bytes one level deep. A file larger than this, or nested
// deeper, is unreadable settings (and logged at WARN when loaded), since the JSON reader would
// take many times its size in memory.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSettingsNesting = 32;
// Whether arrays and objects in `text` nest deeper than `levels` (brackets inside strings are
// text); meaningful for well-formed JSON, and never wrong for it.
bool nested_deeper_than(std::string_view text, std::size_t levels);

// The reading rules of both files: one object with any subset of the keys (unknown keys ignored,
// null means absent) or an array of exactly seven values in key order; a repeated key, trailing
// text or a value of the wrong type makes the whole text unreadable (nullopt).
std::optional<SavedSettings> parse_saved_settings(std::string_view text);
// Two-space indent, every key written in order, absent values as null, no final line break.
std::string write_saved_settings(const SavedSettings& settings);

// HOME/.config/zenthra/quillon-gui.json, from HOME alone.
std::optional<std::filesystem::path> legacy_settings_path();

}  // namespace quillon_gui
