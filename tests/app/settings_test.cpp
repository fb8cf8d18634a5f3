// The settings file: its reading rules, its exact written form, where it lives, and what happens
// when the folder cannot be written. This binary runs with the session bus pointing nowhere, so the
// keyring is unreachable throughout.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keyring.hpp"
#include "log/log.hpp"
#include "settings.hpp"
#include "temp_home.hpp"

namespace quillon_gui {
namespace {

using testing::TempHome;

namespace fs = std::filesystem;

SavedSettings all_fields() {
  return SavedSettings{"wss://relay/ws", std::nullopt, "ws", "quic://relay:4433", 25, "quic://tunnel:4433",
                       "gw:4002"};
}

TEST(SettingsText, ReadingRules) {
  SavedSettings depth_only;
  depth_only.depth = 25;
  const SavedSettings full = all_fields();
  SavedSettings with_key = full;
  with_key.api_key = "K";

  struct Case {
    const char* name;
    std::string text;
    std::optional<SavedSettings> expected;  // nullopt: unreadable
  };
  const Case cases[] = {
      {"empty object", "{}", SavedSettings{}},
      {"depth alone", R"({"depth":25})", depth_only},
      {"any order, white space around",
       " \n{\"tunnel_ibkr_host\":\"gw:4002\",\"depth\":25,\"remote\":\"wss://relay/ws\",\"protocol\":\"ws\","
       "\"quic_url\":\"quic://relay:4433\",\"tunnel_quic_url\":\"quic://tunnel:4433\"}\n\n",
       full},
      {"unknown keys ignored", R"({"theme":"dark","depth":25,"nested":{"a":[1,2]}})", depth_only},
      {"null is absent", R"({"remote":null,"depth":25,"api_key":null})", depth_only},
      {"legacy key read", R"({"api_key":"K","remote":"wss://relay/ws","protocol":"ws","quic_url":"quic://relay:4433",)"
                          R"("depth":25,"tunnel_quic_url":"quic://tunnel:4433","tunnel_ibkr_host":"gw:4002"})",
       with_key},
      {"seven-element array",
       R"(["wss://relay/ws","K","ws","quic://relay:4433",25,"quic://tunnel:4433","gw:4002"])", with_key},
      {"array with nulls", R"([null,null,null,null,25,null,null])", depth_only},
      {"array of six", R"([null,null,null,null,25,null])", std::nullopt},
      {"array of eight", R"([null,null,null,null,25,null,null,null])", std::nullopt},
      {"negative depth", R"({"depth":-3})", std::nullopt},
      {"fractional depth", R"({"depth":2.5})", std::nullopt},
      {"depth written as a float", R"({"depth":25.0})", std::nullopt},
      {"depth as text", R"({"depth":"25"})", std::nullopt},
      {"depth past 64 bits", R"({"depth":18446744073709551616})", std::nullopt},
      {"text field as number", R"({"remote":5})", std::nullopt},
      {"repeated key", R"({"depth":10,"depth":20})", std::nullopt},
      {"repeated unknown key", R"({"x":1,"x":2,"depth":25})", std::nullopt},
      {"text after the value", R"({"depth":25} x)", std::nullopt},
      {"second value", R"({"depth":25}{})", std::nullopt},
      {"not UTF-8", "{\"remote\":\"\xFF\"}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"depth\":25}", std::nullopt},
      {"comment", "{/* c */\"depth\":25}", std::nullopt},
      {"not an object", R"("settings")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"nested to the bound", "{\"depth\":25,\"x\":" + std::string(kMaxSettingsNesting - 1, '[') +
                                  std::string(kMaxSettingsNesting - 1, ']') + "}",
       depth_only},
      {"nested past the bound", "{\"depth\":25,\"x\":" + std::string(kMaxSettingsNesting, '[') +
                                    std::string(kMaxSettingsNesting, ']') + "}",
       std::nullopt},
      {"brackets inside texts do not nest", "{\"depth\":25,\"x\":\"" + std::string(100, '[') + "\\\"{{{\"}",
       depth_only},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_saved_settings(c.text), c.expected) << c.name;
}

TEST(SettingsText, WrittenFormIsExactAndReadsBack) {
  SavedSettings s = all_fields();
  s.remote = "wss://relay/ws?a=\"b\"";
  EXPECT_EQ(write_saved_settings(s),
            "{\n"
            "  \"remote\": \"wss://relay/ws?a=\\\"b\\\"\",\n"
            "  \"api_key\": null,\n"
            "  \"protocol\": \"ws\",\n"
            "  \"quic_url\": \"quic://relay:4433\",\n"
            "  \"depth\": 25,\n"
            "  \"tunnel_quic_url\": \"quic://tunnel:4433\",\n"
            "  \"tunnel_ibkr_host\": \"gw:4002\"\n"
            "}");
  EXPECT_EQ(parse_saved_settings(write_saved_settings(s)), s);
  EXPECT_EQ(write_saved_settings(SavedSettings{}),
            "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n  \"quic_url\": null,\n"
            "  \"depth\": null,\n  \"tunnel_quic_url\": null,\n  \"tunnel_ibkr_host\": null\n}");
}

TEST(SettingsLocation, XdgWhenAbsoluteElseHomeConfig) {
  TempHome env;
  env.set_home("/home/trader");
  EXPECT_EQ(SavedSettings::config_path(), "/home/trader/.config/quillon-gui/settings.json");
  env.set_xdg("/xdg/conf");
  EXPECT_EQ(SavedSettings::config_path(), "/xdg/conf/quillon-gui/settings.json");
  env.set_xdg("relative/conf");
  EXPECT_EQ(SavedSettings::config_path(), "/home/trader/.config/quillon-gui/settings.json");
  env.set_xdg("");
  EXPECT_EQ(SavedSettings::config_path(), "/home/trader/.config/quillon-gui/settings.json");
  EXPECT_EQ(legacy_settings_path(), "/home/trader/.config/zenthra/quillon-gui.json");

  // Without HOME the account's home directory serves, but the legacy file needs HOME itself.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (bool empty : {false, true}) {
    if (empty) {
      env.set_home("");
    } else {
      env.unset_home();
    }
    EXPECT_EQ(SavedSettings::config_path(), std::filesystem::path(pw->pw_dir) / ".config/quillon-gui/settings.json");
    EXPECT_EQ(legacy_settings_path(), std::nullopt);
  }
}

TEST(SettingsFile, NothingStoredGivesAllAbsentAndWritesNothing) {
  TempHome env;
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  EXPECT_FALSE(std::filesystem::exists(env.root() / ".config"));
}

TEST(SettingsFile, SaveCreatesTheFolderAndWritesModeSixHundred) {
  TempHome env;
  ::umask(022);
  ASSERT_TRUE(SavedSettings::save(all_fields()));
  EXPECT_EQ(TempHome::read(env.settings_file()), write_saved_settings(all_fields()));
  EXPECT_EQ(TempHome::mode(env.settings_file()), 0600u);
  EXPECT_EQ(SavedSettings::load(), all_fields());

  // An existing file is replaced whole, and loosened permissions are tightened again.
  ::chmod(env.settings_file().c_str(), 0644);
  SavedSettings depth_only;
  depth_only.depth = 10;
  ASSERT_TRUE(SavedSettings::save(depth_only));
  EXPECT_EQ(SavedSettings::load(), depth_only);
  EXPECT_EQ(TempHome::mode(env.settings_file()), 0600u);
}

TEST(SettingsFile, SaveHonoursXdgConfigHome) {
  TempHome env;
  env.set_xdg((env.root() / "xdg").string());
  ASSERT_TRUE(SavedSettings::save(all_fields()));
  EXPECT_TRUE(std::filesystem::exists(env.root() / "xdg" / "quillon-gui" / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
}

TEST(SettingsFile, UnreadableFileIsLeftUntouchedAndLegacyNotConsulted) {
  TempHome env;
  TempHome::write(env.legacy_file(), R"({"depth":30})");
  const std::string bad_texts[] = {R"({"depth":-3})", R"({"depth":1,"depth":2})", R"({"depth":25} trailing)",
                                   "{\"remote\":\"\xC3\"}"};
  for (const std::string& bad : bad_texts) {
    TempHome::write(env.settings_file(), bad);
    EXPECT_EQ(SavedSettings::load(), SavedSettings{}) << bad;
    EXPECT_EQ(TempHome::read(env.settings_file()), bad);
  }
  // Something that is not a readable file at the path counts as existing too.
  std::filesystem::remove(env.settings_file());
  std::filesystem::create_directory(env.settings_file());
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

// A file padded past the size a settings file may take is unreadable whatever it holds, and said
// once at WARN; one at the size is read. A file of nothing but nesting (the JSON reader takes many
// times its size in memory for it) is unreadable too. The file is left as it is.
TEST(SettingsFile, AFileOverTheSizeOrTooDeeplyNestedIsReadAsNoSettings) {
  TempHome env;
  qlog::Capture capture;
  const fs::path file = env.settings_file();
  const auto padded_to = [](std::size_t size) {
    std::string text = R"({"depth":25})";
    text.insert(1, size - text.size(), ' ');
    return text;
  };
  TempHome::write(file, padded_to(kMaxSettingsBytes));
  SavedSettings depth_only;
  depth_only.depth = 25;
  EXPECT_EQ(SavedSettings::load(), depth_only);
  EXPECT_TRUE(capture.lines().empty());

  const std::string too_large = padded_to(kMaxSettingsBytes + 1);
  TempHome::write(file, too_large);
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  EXPECT_EQ(TempHome::read(file), too_large);
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui",
                               "Settings file " + file.string() + " is larger than 1048576 bytes; read as no settings"));
  EXPECT_EQ(capture.lines().size(), 1u);

  capture.clear();
  TempHome::write(file, std::string(2 * kMaxSettingsBytes, '['));
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  EXPECT_EQ(capture.lines().size(), 1u);

  capture.clear();
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  TempHome::write(file, deep);
  EXPECT_EQ(SavedSettings::load(), SavedSettings{});
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui",
                               "Settings file " + file.string() + " nests deeper than 32 levels; read as no settings"));
  EXPECT_EQ(TempHome::read(file), deep);
}

TEST(SettingsFile, LegacyFileIsReadWhileTheNewOneIsMissing) {
  TempHome env;
  TempHome::write(env.legacy_file(), R"({"protocol":"ws","depth":30,"extra":true})");
  SavedSettings expected;
  expected.protocol = "ws";
  expected.depth = 30;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));

  // The legacy lookup follows HOME only, never XDG_CONFIG_HOME.
  env.set_xdg((env.root() / "elsewhere").string());
  EXPECT_EQ(SavedSettings::load(), expected);

  // Once the new file exists, the legacy one is ignored.
  SavedSettings mine;
  mine.depth = 12;
  ASSERT_TRUE(SavedSettings::save(mine));
  EXPECT_EQ(SavedSettings::load(), mine);
}

TEST(SettingsFile, EmptyKeyIsDroppedWithoutRewriting) {
  TempHome env;
  const std::string text = R"({"api_key":"","depth":25})";
  TempHome::write(env.settings_file(), text);
  SavedSettings expected;
  expected.depth = 25;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(TempHome::read(env.settings_file()), text);
}

// Tests run as root, so a folder is made unwritable by putting a file where it must be.
TEST(SettingsFile, UnwritableFolderGivesTheSystemErrorText) {
  TempHome env;
  TempHome::write(env.root() / "blocker", "not a folder");
  env.set_xdg((env.root() / "blocker").string());
  quillon::Status st = SavedSettings::save(all_fields());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::strerror(ENOTDIR));

  // The folder exists but the file's place is taken by a folder.
  env.set_xdg((env.root() / "xdg").string());
  std::filesystem::create_directories(env.root() / "xdg" / "quillon-gui" / "settings.json");
  st = SavedSettings::save(all_fields());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::strerror(EISDIR));
}

fs::path backup_of(const fs::path& file) { return file.parent_path() / "settings.json.bak"; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string kept_warning(const fs::path& file) {
  return "Settings file " + file.string() + " could not be read as settings; kept a copy of it as " +
         backup_of(file).string() + " before replacing it";
}

// The copy is made with 0600 from its creation, whatever the umask, and through a name of its own,
// so a link planted at the copy's name is replaced, never written through.
TEST(SettingsBackup, SaveOverAnUnreadableFileKeepsItsBytesFirst) {
  TempHome env;
  qlog::Capture capture;
  const fs::path file = env.settings_file();
  const std::string bad = R"({"remote":"wss://my.relay/l2","api_key":"legacy-k3y","depth":"abc"})";
  TempHome::write(file, bad);
  const fs::path victim = env.root() / "victim";
  TempHome::write(victim, "not to be touched");
  fs::create_symlink(victim, backup_of(file));

  const mode_t old_mask = ::umask(0277);
  quillon::Status st = SavedSettings::save(all_fields());
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(TempHome::read(file), write_saved_settings(all_fields()));
  EXPECT_EQ(TempHome::mode(file), 0600u);
  EXPECT_FALSE(fs::is_symlink(backup_of(file)));
  EXPECT_EQ(TempHome::read(backup_of(file)), bad);
  EXPECT_EQ(TempHome::mode(backup_of(file)), 0600u);
  EXPECT_EQ(TempHome::read(victim), "not to be touched");
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui", kept_warning(file)));
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_FALSE(capture.any_contains("legacy-k3y"));
}

// A file over the size is unreadable settings like any other: its bytes are copied whole before
// the save replaces it.
TEST(SettingsBackup, SaveOverAFileOverTheSizeKeepsAllOfItsBytes) {
  TempHome env;
  qlog::Capture capture;
  const fs::path file = env.settings_file();
  std::string big = R"({"depth":25,"pad":")" + std::string(2 * kMaxSettingsBytes, 'p') + R"("})";
  TempHome::write(file, big);
  quillon::Status st = SavedSettings::save(all_fields());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(TempHome::read(file), write_saved_settings(all_fields()));
  EXPECT_EQ(TempHome::read(backup_of(file)), big);
  EXPECT_EQ(TempHome::mode(backup_of(file)), 0600u);
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui", kept_warning(file)));
}

TEST(SettingsBackup, ReadableFileOrNoFileGetsNoCopy) {
  TempHome env;
  qlog::Capture capture;
  const fs::path file = env.settings_file();
  // Only the legacy file: it is read, never replaced, so there is nothing to keep, however bad it is.
  TempHome::write(env.legacy_file(), R"({"depth":-3})");
  ASSERT_TRUE(SavedSettings::save(all_fields()));
  EXPECT_EQ(TempHome::read(env.legacy_file()), R"({"depth":-3})");
  // A readable file, also one holding a legacy key, is replaced without a copy; an older copy stays.
  TempHome::write(backup_of(file), "older copy");
  TempHome::write(file, R"({"api_key":"K","depth":25})");
  ASSERT_TRUE(SavedSettings::save(all_fields()));
  EXPECT_EQ(TempHome::read(backup_of(file)), "older copy");
  fs::remove(backup_of(file));
  ASSERT_TRUE(SavedSettings::save(all_fields()));
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(names_in(env.legacy_file().parent_path()), std::vector<std::string>{"quillon-gui.json"});
  EXPECT_TRUE(capture.lines().empty());
}

// Losing the file is what the copy prevents: without a copy, the file stays as it is.
TEST(SettingsBackup, NoCopyNoReplace) {
  TempHome env;
  qlog::Capture capture;
  const fs::path file = env.settings_file();
  const std::string bad = R"({"depth":1,"depth":2})";
  TempHome::write(file, bad);
  fs::create_directories(backup_of(file) / "occupied");
  quillon::Status st = SavedSettings::save(all_fields());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::strerror(EISDIR));
  EXPECT_EQ(TempHome::read(file), bad);
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
  EXPECT_TRUE(capture.contains(spdlog::level::warn, "quillon_gui",
                               "Settings file " + file.string() + " could not be read as settings and could not be "
                               "copied to " + backup_of(file).string() + ": " + std::strerror(EISDIR) +
                               "; left it unchanged"));
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(KeyringUnreachable, ReadsNothingAndStoresNothing) {
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_FALSE(keyring_store("K3y"));
  keyring_set("K3y");
  keyring_delete();
}

// The file is the key's only copy while the keyring refuses it: it must survive every load and
// every writer that does not itself replace the key.
TEST(KeyringUnreachable, KeyInFileIsNeverLost) {
  TempHome env;
  const std::string text = R"({"api_key":"s3cret","depth":25})";
  TempHome::write(env.settings_file(), text);
  SavedSettings loaded = SavedSettings::load();
  EXPECT_EQ(loaded.depth, 25u);
  EXPECT_EQ(loaded.api_key, "s3cret");
  EXPECT_EQ(TempHome::read(env.settings_file()), text);

  // A writer that changes only the depth writes the key back.
  loaded.depth = 40;
  ASSERT_TRUE(SavedSettings::save(loaded));
  SavedSettings again = SavedSettings::load();
  EXPECT_EQ(again.api_key, "s3cret");
  EXPECT_EQ(again.depth, 40u);
}

TEST(KeyringUnreachable, LegacyKeyStaysInTheLegacyFile) {
  TempHome env;
  const std::string text = R"({"api_key":"old-key","remote":"wss://legacy/ws"})";
  TempHome::write(env.legacy_file(), text);
  SavedSettings loaded = SavedSettings::load();
  EXPECT_EQ(loaded.remote, "wss://legacy/ws");
  EXPECT_FALSE(std::filesystem::exists(env.settings_file()));
  EXPECT_EQ(TempHome::read(env.legacy_file()), text);
}

}  // namespace
}  // namespace quillon_gui
