// The API key in a real Secret Service (a private bus and keyring from the desktop test bed): the
// entry's read, set and delete, the migration of a key out of a settings file, and "save_settings".
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "keyring.hpp"
#include "log/log.hpp"
#include "settings.hpp"
#include "temp_home.hpp"

namespace quillon_gui {
namespace {

using testing::AppFixture;
using testing::TempHome;

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override { keyring_delete(); }
  void TearDown() override { keyring_delete(); }
};

TEST_F(Keyring, SetReadAndDeleteOneEntry) {
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_TRUE(keyring_store("first&key#1"));
  EXPECT_EQ(keyring_get(), "first&key#1");
  keyring_set("second");  // replaces the value of the one entry
  EXPECT_EQ(keyring_get(), "second");
  keyring_set("");  // an empty text is a value, not the absence of one
  EXPECT_EQ(keyring_get(), "");
  keyring_delete();
  EXPECT_EQ(keyring_get(), std::nullopt);
  keyring_delete();  // nothing there: not an error
  EXPECT_EQ(keyring_get(), std::nullopt);
}

TEST_F(Keyring, LegacyKeyMovesToTheKeyringAndTheNewFileHoldsNone) {
  TempHome env;
  const std::string legacy = R"({"api_key":"legacy-key","remote":"wss://legacy/ws","depth":30})";
  TempHome::write(env.legacy_file(), legacy);

  SavedSettings expected;
  expected.remote = "wss://legacy/ws";
  expected.depth = 30;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(keyring_get(), "legacy-key");
  EXPECT_EQ(TempHome::read(env.settings_file()), write_saved_settings(expected));
  EXPECT_EQ(TempHome::mode(env.settings_file()), 0600u);
  EXPECT_EQ(TempHome::read(env.legacy_file()), legacy);  // only ever read
}

TEST_F(Keyring, KeyInTheSettingsFileIsMovedAndTheFileRewritten) {
  TempHome env;
  TempHome::write(env.settings_file(), R"({"depth":25,"api_key":"file-key"})");
  SavedSettings expected;
  expected.depth = 25;
  EXPECT_EQ(SavedSettings::load(), expected);
  EXPECT_EQ(keyring_get(), "file-key");
  EXPECT_EQ(TempHome::read(env.settings_file()), write_saved_settings(expected));
}

Json settings_args(const std::string& api_key) {
  return Json{{"remote", "wss://relay/ws"}, {"apiKey", api_key},          {"protocol", "ws"},
              {"quicUrl", "quic://relay:4433"}, {"tunnelQuicUrl", "quic://tunnel:4433"}, {"tunnelIbkrHost", "gw:4002"}};
}

TEST_F(Keyring, SaveSettingsStoresTheKeyInTheKeyringOnly) {
  TempHome env;
  qlog::Capture capture;
  AppFixture fx;
  ASSERT_TRUE(fx.run("save_settings", settings_args("pa$$word&1")));
  EXPECT_EQ(keyring_get(), "pa$$word&1");
  EXPECT_EQ(fx.run("get_settings").value()["api_key"], "pa$$word&1");
  auto file = TempHome::read(env.settings_file());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("pa$$word"), std::string::npos);
  EXPECT_NE(file->find("\"api_key\": null"), std::string::npos);
  EXPECT_FALSE(capture.any_contains("pa$$word"));

  // An empty key deletes the entry; the settings in force then hold none.
  ASSERT_TRUE(fx.run("save_settings", settings_args("")));
  EXPECT_EQ(keyring_get(), std::nullopt);
  EXPECT_EQ(fx.run("get_settings").value()["api_key"], "");
  EXPECT_EQ(fx.read(fx.state->settings).api_key, std::nullopt);
}

// A key the keyring once refused is still in the file when the user saves a new key or clears it.
TEST_F(Keyring, SaveSettingsKeyIsWhatTheKeyringAndTheNextStartSeeOverAKeyLeftInTheFile) {
  struct Case {
    const char* name;
    std::string api_key;
    std::optional<std::string> in_keyring;
  };
  const Case cases[] = {{"new key", "NEW", "NEW"}, {"cleared key", "", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome env;
    keyring_delete();
    TempHome::write(env.settings_file(), R"({"depth":25,"api_key":"OLD"})");
    {
      AppFixture fx;
      ASSERT_TRUE(fx.run("save_settings", settings_args(c.api_key)));
      EXPECT_EQ(fx.read(fx.state->settings).api_key, c.in_keyring);
    }
    EXPECT_EQ(keyring_get(), c.in_keyring);
    auto file = TempHome::read(env.settings_file());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("OLD"), std::string::npos) << *file;
    EXPECT_NE(file->find("\"depth\": 25"), std::string::npos) << *file;

    // The next start-up: load (with its migration), then the keyring.
    SavedSettings next = SavedSettings::load();
    EXPECT_EQ(next.api_key, std::nullopt);
    EXPECT_EQ(next.depth, 25u);
    EXPECT_EQ(keyring_get(), c.in_keyring);
  }
}

}  // namespace
}  // namespace quillon_gui
