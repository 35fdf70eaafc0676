/*
 * Keeps a password in one heap string that is wiped before it is released or replaced.
 */
#include "cli/secret.hpp"

#include <openssl/crypto.h>

#include "backup_core/operations/front_end.hpp"

namespace vdr::cli {

std::size_t utf8_code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Takes the text over and wipes source, even when allocation fails.
Secret::Secret(std::string& source) {
    auto held = std::make_unique<std::string>();
    try {
        held->reserve(source.size());
        held->assign(source);
    } catch (...) {
        vdr::wipe_secret(source);
        throw;
    }
    vdr::wipe_secret(source);
    value_ = std::move(held);
}

Secret::~Secret() {
    wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        // Only the pointer moves, so the characters are not duplicated.
        value_ = std::move(other.value_);
    }
    return *this;
}

void Secret::wipe() noexcept {
    if (value_) vdr::wipe_secret(*value_);
}

std::size_t Secret::characters() const noexcept {
    return utf8_code_points(view());
}

bool Secret::equals(const Secret& other) const noexcept {
    const std::string_view a = view();
    const std::string_view b = other.view();
    // Sizes must match first, as the comparison reads a.size() bytes from both; its duration
    // doesn't reveal where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vdr::cli
