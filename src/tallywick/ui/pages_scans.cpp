/*
 * Registers nothing: the unnamed router parameter is never read or changed.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_scan_pages(Router&) {}

}  // namespace tallywick::ui
