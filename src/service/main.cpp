// Entry point of loomcore-dpk: everything happens in runService, which
// returns only when start-up or the listener fails. The saved state is
// loaded from the data directory: temporary files that a crash left behind
// are removed first, then the legacy status and the records are loaded.
#include "records/legacy.h"
#include "records/store.h"
#include "service/startup.h"

int main() {
  loomcore::StartupHooks hooks;
  hooks.loadStatus = [](loomcore::server& srv) {
    loomcore::removeStaleTemporaries(*srv.store);
    loomcore::loadStatus(*srv.store);
  };
  hooks.loadRecords = [](loomcore::server& srv) { return loomcore::loadRecords(*srv.store); };
  return loomcore::runService(hooks);
}
