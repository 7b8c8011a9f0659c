// (being written)
#include "pipeline/runner.h"
