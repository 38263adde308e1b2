/*
 * Lists the server's scans and turns either kind of client error into text; `read` is set only
 * after the listing succeeds.
 */
#include "tallywick/pages/scan_definitions.h"

namespace tallywick::pages {

scans::ScanDefinitions read_scan_definitions(sc::TenableScClient& client) {
  scans::ScanDefinitions d;
  try {
    d.scans = client.list_scans();
    d.read = true;
  } catch (const sc::ScError& e) {
    d.error = e.what();
  } catch (const sc::ScReplyError& e) {
    d.error = e.what();
  }
  return d;
}

}  // namespace tallywick::pages
