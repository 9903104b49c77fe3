#pragma once
// Forwarding header for this wave: the UTF-8 module lives in base/utf8.h.
#include "base/utf8.h"
namespace keystead {
using base::append_utf8, base::decode_utf8_at, base::from_utf8_lossy, base::is_valid_utf8,
    base::valid_utf8_prefix;
}  // namespace keystead
