// The progress writers of a run: they move the record of the running
// deployment, in the attempt that run works on, through its stages (see
// bands.h) and do nothing when no run is going or its record no longer
// deploys or starts. Each call is one change of the record, committed in
// the background when the store has a runner for that, so that a run (an
// upload's read callback among others) never waits for the disk. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/artifact_job.h"
#include "pipeline/bands.h"
#include "records/store.h"

namespace loomcore {

// Moves the record into `stage` with overall progress base + span * phase
// / 100 of its band (never falling) and `message`, logged; a new stage
// starts without the figures of the one before. `edit`, when given, is
// applied in the same change after that (the figures of the step).
void progress(RecordStore& store, const RunStage& stage, std::int64_t phase,
              std::string_view message, const RecordChange& edit = {});
// `progress` with `note` logged first, in the same change: a step that
// says what it chose before what it does.
void progressAfterNote(RecordStore& store, std::string_view note, const RunStage& stage,
                       std::int64_t phase, std::string_view message);
// `progress` with a job's progress as the phase, together with the job's
// transfer figures, in one change, so that no reader sees the new progress
// beside the old figures. The figures follow the job whatever the status.
void progressJob(RecordStore& store, const RunStage& stage, std::string_view message,
                 const artifactJob& job);
// Sets the message (and logs it) while the record is deploying or starting.
void setMessage(RecordStore& store, std::string_view message);

}  // namespace loomcore
