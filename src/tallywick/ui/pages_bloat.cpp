/*
 * Supplies register_bloat_pages with an empty body, so calling it adds no routes.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_bloat_pages(Router&) {}

}  // namespace tallywick::ui
