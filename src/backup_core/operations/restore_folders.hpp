// Where a restore writes: the final folder it creates, and the private staging
// folder beside it that is renamed into place once everything is written.
#pragma once

#include <string>

namespace vdr {

// output_dir itself when its last name is the container's base name or begins
// with it and "_"; otherwise a subfolder named after the container.
[[nodiscard]] std::string final_restore_folder(const std::string& abs_backup,
                                               const std::string& abs_output);

// A new folder "<parent>/.veldran_restore_staging_<base>_<8 random>" with
// owner-only access; the name is drawn again while it is taken.
[[nodiscard]] std::string create_staging_folder(const std::string& parent, const std::string& base);

}  // namespace vdr
