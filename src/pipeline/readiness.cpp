// (being written)
#include "pipeline/readiness.h"
