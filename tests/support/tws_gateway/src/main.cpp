// The fake gateway as a program. Prints "listening <port>" once it accepts connections, then
// "frame <field>|<field>|..." for every frame a client sends; ends when its standard input closes.
//   --scripted     fixed answers (scripted_answers) and one company for contract details
//   --simulate     a small live market for the demo
//   --depth-list   depth requests answered with depth_list_feed (with or without --scripted)
#include "fake_tws/gateway.hpp"

#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
  fake_tws::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scripted") {
      opt.scripted = true;
      opt.companies = {fake_tws::Company{"AAPL", "APPLE INC", "Technology", "Computers", 265598}};
    } else if (a == "--depth-list") {
      opt.depth_list_feed = true;
    } else if (a == "--simulate") {
      opt.simulate = true;
    } else {
      std::cerr << "usage: fake_tws_gateway [--scripted] [--depth-list] | --simulate\n";
      return 2;
    }
  }
  std::mutex out;
  fake_tws::Gateway gw(opt, [&](const fake_tws::Received& r) {
    std::string line = "frame";
    for (std::size_t k = 0; k < r.fields.size(); ++k) line += (k ? "|" : " ") + r.fields[k];
    std::lock_guard lk(out);
    std::cout << line << std::endl;
  });
  {
    std::lock_guard lk(out);
    std::cout << "listening " << gw.port() << std::endl;
  }
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
