#include "backup_core/platform/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace vdr::internal {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() noexcept {
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

std::size_t round_up(std::size_t n, std::size_t unit) noexcept {
    return (n + unit - 1) / unit * unit;
}

#if defined(__SANITIZE_ADDRESS__)
#define VDR_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VDR_HEAP_ONLY 1
#endif
#endif

// Below this a buffer comes from the heap: no whole huge page would fit.
// Under a sanitizer every buffer does, so that its bounds stay checked.
bool mapped(std::size_t bytes) noexcept {
#ifdef VDR_HEAP_ONLY
    (void)bytes;
    return false;
#else
    return bytes >= kHugePage;
#endif
}

}  // namespace

void* large_allocate(std::size_t bytes) {
    if (!mapped(bytes)) return ::operator new(bytes);
    const std::size_t length = round_up(bytes, page_size());
    // Over-map by one huge page less a page, then keep the 2 MiB-aligned part.
    const std::size_t over = length + kHugePage - page_size();
    void* m = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(m);
    const auto addr = reinterpret_cast<std::uintptr_t>(base);
    auto* start = base + (round_up(addr, kHugePage) - addr);
    if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
    std::uint8_t* end = start + length;
    if (end < base + over) ::munmap(end, static_cast<std::size_t>(base + over - end));
#ifdef MADV_HUGEPAGE
    // Only whole huge pages: a partial tail stays in small pages, so a few
    // bytes past the last 2 MiB never hold a whole huge page in memory.
    (void)::madvise(start, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // a hint only
#endif
    return start;
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE) && !defined(VDR_HEAP_ONLY)
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = round_up(begin, kHugePage);
    const std::uintptr_t last = (begin + bytes) / kHugePage * kHugePage;
    if (p == nullptr || last <= first) return;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address came from a pointer
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (!mapped(bytes)) {
        ::operator delete(p);
        return;
    }
    (void)::munmap(p, round_up(bytes, page_size()));
}

}  // namespace vdr::internal
