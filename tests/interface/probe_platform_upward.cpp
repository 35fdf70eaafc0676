// Refused: the platform layer reaching up into archive/.
#include "backup_core/archive/tar_writer.hpp"
