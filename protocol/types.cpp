#include "protocol/types.h"
