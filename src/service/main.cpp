// Entry point of loomcore-dpk: everything happens in runService, which
// returns only when start-up or the listener fails. The saved state is
// loaded from the data directory: the directory is tried for writing first
// (one that cannot be written ends start-up with one line), then temporary
// files that a crash left behind are removed, then the legacy status and the
// records are loaded.
#include "records/legacy.h"
#include "records/store.h"
#include "service/startup.h"

int main() {
  loomcore::StartupHooks hooks;
  hooks.loadRecords = [](loomcore::PipelineEnv& srv) {
    // A data directory that cannot be written would refuse every
    // deployment later, one by one; it is refused now, once.
    if (loomcore::Status s = loomcore::checkDataDirectory(*srv.store); !s.ok()) return s;
    loomcore::removeStaleTemporaries(*srv.store);
    loomcore::loadStatus(*srv.store);
    return loomcore::loadRecords(*srv.store);
  };
  return loomcore::runService(hooks);
}
