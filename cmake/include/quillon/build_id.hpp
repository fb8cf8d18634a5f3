#pragma once

namespace quillon {
// Eight hexadecimal digits fixed when the program was built.
const char* build_id() noexcept;
}
