/*
 * Supplies register_ip_detail_page, which returns at once and registers nothing.
 */
#include "tallywick/ui/page.h"

namespace tallywick::ui {

void register_ip_detail_page(Router&) {}

}  // namespace tallywick::ui
