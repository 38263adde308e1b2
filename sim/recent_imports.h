#pragma once
// Recent arrivals (--recent-imports): a CMDB import four days ago and an
// accidental wide sweep two days ago, both into repository 1, each bringing
// addresses no earlier result held, the sweep by far the most.
#include "estate.h"
#include "queries.h"

namespace sim {

// Appends the two results and the hosts they brought. Call once, on a fresh estate.
void add_recent_imports(Estate& e);

// For every stored result: the addresses it holds that no stored result of its
// repository finished before it holds ({"results": [{id, name, finish,
// held, new_addresses}]}, largest first).
ojson arrivals_of(const Estate& e);

}  // namespace sim
