// A tmpfs of a given size mounted on a folder for the lifetime of the object
// (root only: mounted() tells whether the system allowed it).
#pragma once

#include <string>

namespace vdr::test {

class TmpfsMount {
  public:
    TmpfsMount(const std::string& dir, const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    [[nodiscard]] bool mounted() const noexcept { return mounted_; }
    [[nodiscard]] bool remount_read_only() const;

  private:
    std::string dir_;
    bool mounted_ = false;
};

}  // namespace vdr::test
