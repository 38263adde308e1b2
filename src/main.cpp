// Entry point of `tallywick`.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "launcher/launcher.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = tallywick::launcher::main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tallywick: error: %s\n", e.what());
  }
  std::cout.flush();
  std::fflush(nullptr);
  // The server thread and request threads are detached and may still be
  // running: end here without tearing down objects they use.
  std::_Exit(status);
}
