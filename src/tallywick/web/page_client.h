#pragma once
#include <memory>

#include "tallywick/sc/client.h"

namespace tallywick::web {

using sc::TenableScClient;

// A client for the stored settings (30 s time-out), or nothing when no complete
// settings are stored. Data-directory errors escape.
std::unique_ptr<TenableScClient> _get_client();

}  // namespace tallywick::web
