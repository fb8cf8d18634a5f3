#pragma once
// A relay's "ws://" or "wss://" URL taken apart for the connection to it.
#include "quillon/error.hpp"

#include <string>
#include <string_view>

namespace quillon::ws_client::detail {

struct RelayUrl {
  bool tls = false;
  std::string host;         // without brackets, for resolution, SNI and verification
  std::string port;
  std::string host_header;  // as written in the URL, brackets and port included
  std::string target;       // path and query
};

// The error texts never quote the URL: it may carry the API key.
Result<RelayUrl> parse_url(std::string_view url);

}  // namespace quillon::ws_client::detail
