// Entry point of loomcore-dpk: everything happens in runService, which
// returns only when start-up or the listener fails. The saved state is
// loaded by the records subsystem: the legacy status first, then the records.
#include "core/service/startup.h"
#include "records/legacy.h"
#include "records/store.h"

int main() {
  loomcore::StartupHooks hooks;
  hooks.loadStatus = [](loomcore::server& srv) { loomcore::loadStatus(srv); };
  hooks.loadRecords = [](loomcore::server& srv) { return loomcore::loadRecords(srv); };
  return loomcore::runService(hooks);
}
