// (being written)
#include "pipeline/prepare.h"
