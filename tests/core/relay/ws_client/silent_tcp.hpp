#pragma once
// A TCP listener on loopback that accepts connections and holds them without a byte either way:
// a relay that stalls TLS or the upgrade.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::testing {

// Accepts connections and keeps them open without reading or writing a byte.
class SilentTcp {
 public:
  SilentTcp() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentTcp() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::chrono::steady_clock::time_point> accepts() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
        held_.push_back(std::move(socket));
      }
      accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

}  // namespace quillon::testing
