/*
 * Adds no routes, so calling it at any point changes nothing.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_settings_pages(Router&) {}

}  // namespace tallywick::ui
