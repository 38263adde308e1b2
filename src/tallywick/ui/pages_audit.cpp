/*
 * Defines a registration function that leaves the Router it gets untouched.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_audit_pages(Router&) {}

}  // namespace tallywick::ui
