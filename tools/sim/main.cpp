// msgproxy-sim: the message-server simulator. See tools/sim/README.md.
#include <iostream>

#include "tools/sim/sim_program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return msgproxy::sim::RunSimProgram(args, std::cout, std::cerr);
}
