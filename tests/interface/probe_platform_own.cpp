// Compiles: the platform layer with its own headers and the public ones.
#include "backup_core/platform/errors.hpp"
#include "veldran/cancellation.hpp"
