#include "test_support/test_ca.hpp"

namespace quillon::test_ca {

std::string dir() { return QUILLON_TEST_CA_DIR; }

}  // namespace quillon::test_ca
