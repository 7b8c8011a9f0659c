// The service's HTTP handlers, all of one shape: `Handler
// handleX(PipelineEnv&)` makes the handler of one resource from the
// service's one state once, when the route table is built. The handlers take
// the pipeline's environment because that is all the service holds: the
// pinned data, the settings, the host service, the record store, the tasks
// and the run lock. The handler holds a reference to it, which outlives it,
// and copies of whatever it computes ahead. Handlers run on many threads at
// once; each reads only the start-up fields or takes the record store's lock
// itself, and never holds it across a host request.
#pragma once

#include "core/router.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

// The signature every resource handler of the route table has.
using HandlerFactory = Handler (*)(PipelineEnv& srv);

// `/api/v1/health`, any method: the package, protocol version and status.
Handler handleHealth(PipelineEnv& srv);
// `/api/v1/profile`, `/api/v1/model-manifest`, `/api/v1/distribution`, any
// method: the pinned document as compact JSON.
Handler handleProfile(PipelineEnv& srv);
Handler handleModelManifest(PipelineEnv& srv);
Handler handleDistribution(PipelineEnv& srv);
// `/`: the landing page at exactly "/", the plain 404 for every other path.
Handler handleIndex(PipelineEnv& srv);

// GET `/api/v1/descriptor`: 200 with the descriptor document; 500
// {"error": text} when the catalogue refuses the manifest; 405 with no body
// for any other method (HEAD included).
Handler handleDescriptor(PipelineEnv& srv);

// `/api/v1/devices`, any method: the user's devices with modelReady, after
// the legacy import for that user. 401 without a user, 502 with the host's
// text when the device list cannot be read.
Handler handleDevices(PipelineEnv& srv);

// GET `/api/v1/deployments/requirements`: whether one device can take the
// model now (serialNumber and contextLength from the query).
Handler handleRequirements(PipelineEnv& srv);

// `/api/v1/deployments`: GET lists the user's records, latest first; POST
// checks a deployment request for one to eight devices and queues one record
// per device (202), or answers why not.
Handler handleDeployments(PipelineEnv& srv);

// `/api/v1/deployments/{id}` and `/api/v1/deployments/{id}/{action}`: one
// record of the user. GET shows it, PATCH renames, DELETE deletes; POST
// "cancel", "retry", "start", "stop" act on it; GET "pi-agent-config" gives
// the coding agent's configuration. 401 without a user, 404 for a bad path
// or a record the user does not have, 405 for a method the path does not
// serve, 404 for an unknown action with POST.
Handler handleDeployment(PipelineEnv& srv);
// The lane of a request of handleDeployment: reading a record runs on the
// I/O thread (the store's reads never wait for the disk); renaming it, its
// agent configuration and a cancel take the store's; the actions that wait
// on the host (delete, retry, start, stop) the host's.
Lane deploymentLane(PipelineEnv& srv, const Request& req);
// The lane of a request of handleDeployments: the list runs on the I/O
// thread once no legacy record waits to be imported (the import may ask the
// host), else on the store's; a POST the host's.
Lane deploymentsLane(PipelineEnv& srv, const Request& req);

}  // namespace loomcore
