#include "keyring.hpp"

#include <libsecret/secret.h>

namespace quillon_gui {
namespace {

// Matched by its two attributes alone, whatever schema name stored the item.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.zenthra.quillon-gui.ApiKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "username";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Keyring errors are never shown or logged: none of them is the user's to act on here.
void drop(GError* error) {
  if (error != nullptr) g_error_free(error);
}

}  // namespace

bool keyring_store(const std::string& key) {
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT,
                                               "Quillon relay API key", key.c_str(), nullptr, &error,
                                               "service", kKeyringService, "username", kKeyringUser, nullptr);
  bool ok = stored && error == nullptr;
  drop(error);
  return ok;
}

void keyring_set(const std::string& key) { (void)keyring_store(key); }

std::optional<std::string> keyring_get() {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(api_key_schema(), nullptr, &error, "service", kKeyringService,
                                             "username", kKeyringUser, nullptr);
  drop(error);
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  secret_password_free(value);  // wipes the copy libsecret handed out
  return key;
}

void keyring_delete() {
  GError* error = nullptr;
  (void)secret_password_clear_sync(api_key_schema(), nullptr, &error, "service", kKeyringService, "username",
                                   kKeyringUser, nullptr);
  drop(error);
}

}  // namespace quillon_gui
