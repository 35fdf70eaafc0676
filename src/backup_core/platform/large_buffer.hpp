// Buffers of several MiB that live for a whole operation (frames, chunks).
//
// Memory is given to a process one 4 KiB page at a time, on first touch, and
// each first touch is a fault: a 4 MiB buffer costs 1024 of them, about as
// much as encrypting it on a virtual machine. Such buffers are mapped on
// their own, aligned to 2 MiB and offered to the kernel for transparent huge
// pages, so that they fault in a couple of steps. Smaller requests, and
// systems without huge pages, take the ordinary heap or a plain mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdr::internal {

// Storage for `bytes` bytes; throws std::bad_alloc when there is none.
[[nodiscard]] void* large_allocate(std::size_t bytes);
// Gives back what large_allocate(bytes) returned, with the same `bytes`.
void large_deallocate(void* p, std::size_t bytes) noexcept;
// Offers the whole huge pages inside storage that was reserved but not yet
// touched (a container's reserved capacity) for transparent huge pages; a
// hint only, and nothing for less than one huge page.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding
    [[nodiscard]] T* allocate(std::size_t n) {
        return static_cast<T*>(large_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { large_deallocate(p, n * sizeof(T)); }
    friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) noexcept {
        return true;
    }
};

using LargeBytes = std::vector<std::uint8_t, LargePageAllocator<std::uint8_t>>;

}  // namespace vdr::internal
