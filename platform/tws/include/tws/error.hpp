#pragma once
// Errors of the TWS API client: a readable message, in our own words or carrying the gateway's.
#include "err/error.hpp"

namespace tws {

using Error = err::Error;
template <class T>
using Result = err::Result<T>;

}  // namespace tws
