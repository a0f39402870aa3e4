// SPDX-License-Identifier: MIT
// Forwarding header for modules not yet moved to core/log_fn.h; include that one instead.
#pragma once

#include "core/log_fn.h"
