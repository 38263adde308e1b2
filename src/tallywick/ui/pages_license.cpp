/*
 * Supplies register_license_page as a no-op; its Router argument stays unused.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_license_page(Router&) {}

}  // namespace tallywick::ui
