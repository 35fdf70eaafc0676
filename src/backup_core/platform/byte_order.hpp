// Big-endian integers in byte buffers: the container's length fields, frame
// nonces and counters. Every such field is read and written here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vdr {

// The low `N` bytes of `v`, most significant first.
template <std::size_t N, class T>
constexpr void store_be(std::uint8_t* out, T v) noexcept {
    static_assert(N <= 8);
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * (N - 1 - i)));
}

// `N` bytes, most significant first.
template <std::size_t N>
[[nodiscard]] constexpr std::uint64_t load_be(const std::uint8_t* in) noexcept {
    static_assert(N <= 8);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) v = (v << 8) | in[i];
    return v;
}

inline void store_be16(std::uint8_t* out, std::uint16_t v) noexcept {
    store_be<2>(out, v);
}
inline void store_be32(std::uint8_t* out, std::uint32_t v) noexcept {
    store_be<4>(out, v);
}
inline void store_be64(std::uint8_t* out, std::uint64_t v) noexcept {
    store_be<8>(out, v);
}
[[nodiscard]] inline std::uint16_t load_be16(const std::uint8_t* in) noexcept {
    return static_cast<std::uint16_t>(load_be<2>(in));
}
[[nodiscard]] inline std::uint32_t load_be32(const std::uint8_t* in) noexcept {
    return static_cast<std::uint32_t>(load_be<4>(in));
}
[[nodiscard]] inline std::uint64_t load_be64(const std::uint8_t* in) noexcept {
    return load_be<8>(in);
}

}  // namespace vdr
