// Refused: a front end reaching into the engine.
#include "backup_core/crypto/crypto.hpp"
