#pragma once
#include <string>

namespace quillon::test_ca {

// The folder of this build tree's throw-away CA: ca.pem, server.pem, server-key.pem, other-ca.pem.
std::string dir();

}  // namespace quillon::test_ca
