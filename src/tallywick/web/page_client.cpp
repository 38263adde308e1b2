#include "tallywick/web/page_client.h"

namespace tallywick::ui {

std::unique_ptr<TenableScClient> _get_client() {
  auto stored = creds::load();
  if (!stored || !stored->is_configured()) return nullptr;
  return std::make_unique<TenableScClient>(*stored);
}

}  // namespace tallywick::ui
