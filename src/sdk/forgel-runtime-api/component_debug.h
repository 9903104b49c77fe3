#pragma once
// Forwarding header for this wave: the debug form of every object with its own `fmt_debug`
// (pluggable components among them) is in base/debug.h.
#include "sdk/forgel-types/debug.h"
