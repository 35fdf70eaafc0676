// A password held in memory: the engine's SecretString, wiped when it goes
// away or moves, never copied.
#pragma once

#include "veldran/front_end.hpp"

namespace vdr::cli {

using Secret = vdr::SecretString;
using vdr::utf8_code_points;

}  // namespace vdr::cli
