/*
 * Small helpers on public types: a stock contract with exchange SMART and currency USD, and a
 * gateway message rendered as code: text.
 */
#include "tws/types.hpp"

#include <string>
#include <utility>

namespace tws {

Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

std::string GatewayMessage::describe() const { return std::to_string(code) + ": " + text; }

}  // namespace tws
