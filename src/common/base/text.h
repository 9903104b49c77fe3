#pragma once
// Forwarding header for this wave: debug quoting lives in base/debug.h, number and duration texts
// in base/number_text.h.
#include "base/debug.h"
#include "base/number_text.h"
namespace keystead {
using base::debug_list, base::debug_quoted, base::duration_text, base::number_debug_text,
    base::number_text, base::number_text_with_point;
}  // namespace keystead
