#pragma once
// The server's scan definitions as the reclaim plan takes them, read once per
// plan by every page that makes one, so their plans agree.
#include "tallywick/sc/client.h"
#include "tallywick/scans/reclaim_plan.h"

namespace tallywick::pages {

// Never fails the plan: without the definitions no lone result is offered,
// and the page says why.
scans::ScanDefinitions read_scan_definitions(sc::TenableScClient& client);

}  // namespace tallywick::pages
