/*
 * Leaves the router it is given unchanged, adding no routes.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_repo_pages(Router&) {}

}  // namespace tallywick::ui
