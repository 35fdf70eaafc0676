/*
 * Allocates, fills and frees buffers on both sides of the size where the allocation method
 * changes, then uses LargeBytes as an ordinary byte vector to check reservation, zeroing, swap,
 * clear and move.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "backup_core/platform/large_buffer.hpp"

namespace vdr {
namespace {

using internal::LargeBytes;

TEST(LargeBuffer, EverySizeIsWholeWritableAndGivenBack) {
    // Around the 2 MiB point where buffers leave the heap, and a frame's size.
    constexpr std::size_t MiB = std::size_t{1} << 20;
    for (std::size_t size : {std::size_t{1}, std::size_t{4095}, 2 * MiB - 1, 2 * MiB, 2 * MiB + 1,
                             4 * MiB + 20, 9 * MiB + 4097}) {
        SCOPED_TRACE(size);
        void* p = internal::large_allocate(size);
        ASSERT_NE(p, nullptr);
        // Touches the whole range, so a block shorter than asked for is likely to fault here.
        std::memset(p, 0xa5, size);
        const auto* bytes = static_cast<const std::uint8_t*>(p);
        EXPECT_EQ(bytes[0], 0xa5);
        EXPECT_EQ(bytes[size - 1], 0xa5);
        internal::large_deallocate(p, size);
    }
    internal::large_deallocate(nullptr, 4 * MiB);  // nothing to give back
}

TEST(LargeBuffer, BehavesAsAByteVector) {
    constexpr std::size_t chunk = std::size_t{4} << 20;
    LargeBytes a;
    a.reserve(chunk);
    const std::uint8_t* storage = a.data();
    for (std::size_t i = 0; i < chunk; ++i) a.push_back(static_cast<std::uint8_t>(i * 7));
    EXPECT_EQ(a.data(), storage);  // filled within its reservation
    LargeBytes b(chunk + 16);
    EXPECT_EQ(b[chunk + 15], 0);  // value-initialised
    a.swap(b);
    EXPECT_EQ(b.size(), chunk);
    // b now holds the bytes pushed into a: 12345 * 7 = 86415, which is 143 as a byte.
    EXPECT_EQ(b[12345], static_cast<std::uint8_t>(12345 * 7));
    a.clear();
    // After the swap a owns the storage of chunk + 16 bytes; clear drops its contents but not that
    // storage.
    EXPECT_GE(a.capacity(), chunk + 16);  // kept for reuse
    LargeBytes c = std::move(b);
    EXPECT_EQ(c.size(), chunk);
    EXPECT_EQ(c.back(), static_cast<std::uint8_t>((chunk - 1) * 7));
}

}  // namespace
}  // namespace vdr
