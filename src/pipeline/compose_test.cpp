// (being written)
#include "pipeline/compose.h"
