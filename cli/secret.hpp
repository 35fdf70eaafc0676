// A password held in memory: wiped when it goes away or moves, never copied.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vdr::cli {

class Secret {
  public:
    Secret() = default;
    // Takes the text and wipes the source string.
    explicit Secret(std::string& source);
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // Moves hand over the storage itself; no byte of the text is copied.
    Secret(Secret&& other) noexcept = default;
    Secret& operator=(Secret&& other) noexcept;

    [[nodiscard]] std::string_view view() const noexcept {
        return value_ ? std::string_view(*value_) : std::string_view();
    }
    [[nodiscard]] bool empty() const noexcept { return view().empty(); }
    // Characters as a person counts them: UTF-8 code points.
    [[nodiscard]] std::size_t characters() const noexcept;
    [[nodiscard]] bool equals(const Secret& other) const noexcept;

  private:
    void wipe() noexcept;
    std::unique_ptr<std::string> value_;
};

// Number of UTF-8 code points (bytes that do not continue a sequence).
[[nodiscard]] std::size_t utf8_code_points(std::string_view text) noexcept;

}  // namespace vdr::cli
