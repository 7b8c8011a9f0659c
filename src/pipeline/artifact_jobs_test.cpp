// (being written)
#include "pipeline/artifact_jobs.h"
