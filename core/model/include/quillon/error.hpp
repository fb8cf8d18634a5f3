#pragma once
// The market-data library's error values: the shared error and result under the library's own names.
#include "err/error.hpp"

namespace quillon {

using Error = err::Error;
template <class T>
using Result = err::Result<T>;

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace quillon
