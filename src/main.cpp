// Entry point of `tallywick`.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "launcher/launcher.h"
#include "tallywick/console.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = tallywick::launcher::main(argc, argv);
  } catch (const std::exception& e) {
    tallywick::error_line(std::string("tallywick: error: ") + e.what());
  }
  std::cout.flush();
  std::fflush(nullptr);
  // The server thread and request threads are detached and may still be
  // running: end here without tearing down objects they use.
  std::_Exit(status);
}
