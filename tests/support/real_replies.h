#pragma once
// Reply bodies recorded from a real Tenable.sc 5.8 server (real_replies/,
// see its README): served unedited by stand-ins, byte for byte.
#include <string>

#include "support/test_env.h"

namespace twtest {

// The body kept in real_replies/`name`, e.g. "status.json".
inline std::string real_reply(const std::string& name) {
  return read_file(std::filesystem::path(TALLYWICK_SOURCE_DIR) / "tests" / "support" / "real_replies" / name);
}

}  // namespace twtest
