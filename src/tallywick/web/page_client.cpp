/*
 * Loads the settings on each call and gives the caller a newly built client.
 */
#include "tallywick/web/page_client.h"

namespace tallywick::web {

std::unique_ptr<TenableScClient> _get_client() {
  auto stored = sc::creds::load();
  if (!stored || !stored->is_configured()) return nullptr;
  return std::make_unique<TenableScClient>(*stored);
}

}  // namespace tallywick::web
