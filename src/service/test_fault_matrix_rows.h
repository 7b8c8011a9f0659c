// The rows of the fault matrix (fault_matrix_sim_test.cpp): which host
// endpoint, at which place of a deployment or action, meets which fault,
// and what the service must then show. Constant data built once; safe to
// read from any thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace loomcore::faultmatrix {

// The images of the small test documents: the runtime and its base.
inline const std::string kRuntime =
    "cr.tidewell.cloud/forgebay/pellix38-brisknova-loomcore:test-thor";
inline const std::string kBase = "cr.tidewell.cloud/forgebay/loomcore-runtime:test-thor";

// The kinds of host fault a row meets.
enum class Kind { k500, k404, kHang, kCutBefore, kCutAfter, kGarbage, kWrongImageID, kWrongJobID };

// In test names, and as the table in docs/reliability.md words it.
const char* kindName(Kind k);
const char* kindLabel(Kind k);
// The fault, meeting one request.
sim::Fault faultOf(Kind k);

// One place where an endpoint is used.
struct Place {
  const char* id;        // in the test name
  const char* endpoint;  // in the table
  const char* where;     // the stage of the run, "preflight" (the POST) or the action
  sim::Endpoint target;
  sim::Fault (*narrow)(sim::Fault);  // which of the endpoint's requests the fault meets
  bool otherService;  // the device runs another model service, confirmed for stopping
};

// What the row does: a deployment that meets the fault (waiting out a hang
// or cancelling during it), or an action on a deployed record.
enum class Act { kDeploy, kCancelInHang, kStop, kDelete, kCancel };

// One row: a place, a fault, what the row does and what it must see.
struct Row {
  const Place* place;
  Kind kind;
  Act act;
  // A run's final status ("failed", "canceled", "succeeded"), or the answer
  // code of a refused POST or of the action.
  const char* outcome;
  // The record's error (or message, when canceled) or the answer's error. A
  // trailing "..." makes it a prefix; "{host}" stands for the simulator's URL.
  const char* text;
  // Actions and cancels: the state-changing requests they send.
  std::vector<std::string> sent = {};
};

std::string rowName(const Row& row);
void PrintTo(const Row& row, std::ostream* os);

// Every row, in the order of the table.
std::vector<Row> rows();

}  // namespace loomcore::faultmatrix
