#include "backup_core/archive/tar_header.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace vdr::internal {
namespace {

// Field offsets of a ustar header.
constexpr std::size_t kName = 0;
constexpr std::size_t kMode = 100;
constexpr std::size_t kUid = 108;
constexpr std::size_t kGid = 116;
constexpr std::size_t kSize = 124;
constexpr std::size_t kMtime = 136;
constexpr std::size_t kChecksum = 148;
constexpr std::size_t kTypeflag = 156;
constexpr std::size_t kMagic = 257;
constexpr std::size_t kUname = 265;
constexpr std::size_t kGname = 297;
constexpr std::size_t kDevmajor = 329;
constexpr std::size_t kDevminor = 337;

constexpr std::size_t kMaxName = 99;               // and a NUL after it
constexpr std::size_t kMaxPaxBase = 88;            // longer last components are cut
constexpr std::size_t kMaxOwnerName = 31;          // and a NUL after it
constexpr std::uint64_t kMaxId = (1U << 18);       // six octal digits
constexpr std::int64_t kMaxNumber = 1LL << 33;     // eleven octal digits
constexpr std::int64_t kMaxPaxMtime = 0x7fffffff;  // the extended header's own time
constexpr std::string_view kPaxDir = "PaxHeader/";
constexpr std::string_view kCharsetRecord = "21 hdrcharset=BINARY\n";

bool printable(std::string_view s, char lowest) noexcept {
    return std::all_of(s.begin(), s.end(), [lowest](char c) { return c >= lowest && c <= '~'; });
}

// `digits` octal digits, then `tail` (a space, or a space and a NUL).
void octal(std::uint8_t* field, std::uint64_t value, std::size_t digits,
           std::string_view tail) noexcept {
    for (std::size_t i = digits; i-- > 0;) {
        field[i] = static_cast<std::uint8_t>('0' + (value & 7U));
        value >>= 3U;
    }
    std::memcpy(field + digits, tail.data(), tail.size());
}

void text(std::uint8_t* field, std::string_view s) noexcept {
    std::memcpy(field, s.data(), s.size());
}

// One ustar header: everything but the name and the type is the member's.
// The name comes in pieces that are laid end to end.
void ustar(std::uint8_t* h, std::initializer_list<std::string_view> name, mode_t mode,
           const RegularMemberFields& f, std::int64_t size, std::int64_t mtime,
           char typeflag) noexcept {
    std::memset(h, 0, TAR_BLOCK);
    std::size_t at = kName;
    for (const std::string_view piece : name) {
        text(h + at, piece);
        at += piece.size();
    }
    octal(h + kMode, mode, 6, std::string_view(" \0", 2));
    octal(h + kUid, f.uid, 6, std::string_view(" \0", 2));
    octal(h + kGid, f.gid, 6, std::string_view(" \0", 2));
    octal(h + kSize, static_cast<std::uint64_t>(size), 11, " ");
    octal(h + kMtime, static_cast<std::uint64_t>(mtime), 11, " ");
    h[kTypeflag] = static_cast<std::uint8_t>(typeflag);
    text(h + kMagic, std::string_view("ustar\0"
                                      "00",
                                      8));
    text(h + kUname, f.uname);
    text(h + kGname, f.gname);
    octal(h + kDevmajor, 0, 6, std::string_view(" \0", 2));
    octal(h + kDevminor, 0, 6, std::string_view(" \0", 2));
    std::memset(h + kChecksum, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < TAR_BLOCK; ++i) sum += h[i];
    octal(h + kChecksum, sum, 6, std::string_view("\0 ", 2));
}

// "mtime=<seconds>.<fraction without trailing zeros>" as a pax record.
std::size_t mtime_record(char* out, std::int64_t seconds, long nsec) noexcept {
    char value[48];
    std::size_t n = 0;
    char digits[24];
    std::size_t d = 0;
    auto s = static_cast<std::uint64_t>(seconds);
    do {
        digits[d++] = static_cast<char>('0' + s % 10);
        s /= 10;
    } while (s != 0);
    const std::string_view key = "mtime=";
    std::memcpy(value, key.data(), key.size());
    n = key.size();
    while (d > 0) value[n++] = digits[--d];
    value[n++] = '.';
    char fraction[9];
    auto ns = static_cast<unsigned long>(nsec);
    for (std::size_t i = 9; i-- > 0;) {
        fraction[i] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    }
    std::size_t keep = 9;
    while (keep > 1 && fraction[keep - 1] == '0') --keep;
    std::memcpy(value + n, fraction, keep);
    n += keep;
    // The record's length counts its own digits: "<len> <value>\n".
    std::size_t len = n + 2;
    std::size_t len_digits = 1;
    while (true) {
        std::size_t total = len + len_digits;
        std::size_t width = 1;
        for (std::size_t t = total; t >= 10; t /= 10) ++width;
        if (width == len_digits) break;
        len_digits = width;
    }
    const std::size_t total = len + len_digits;
    std::size_t t = total;
    for (std::size_t i = len_digits; i-- > 0;) {
        out[i] = static_cast<char>('0' + t % 10);
        t /= 10;
    }
    out[len_digits] = ' ';
    std::memcpy(out + len_digits + 1, value, n);
    out[total - 1] = '\n';
    return total;
}

}  // namespace

std::size_t format_regular_header(const RegularMemberFields& f, RegularHeaderBlocks& out) noexcept {
    const std::string_view name = f.name;
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // The extended header's name is the member's with "PaxHeader/" before its
    // last component; both must fit the name field whole.
    if (name.empty() || name.size() + kPaxDir.size() > kMaxName || base.empty() ||
        base.size() > kMaxPaxBase || base == "." || base == ".." || name.front() == '/' ||
        !printable(name, ' '))
        return 0;
    if (f.uname.size() > kMaxOwnerName || f.gname.size() > kMaxOwnerName ||
        !printable(f.uname, '!') || !printable(f.gname, '!'))
        return 0;
    if (f.uid >= kMaxId || f.gid >= kMaxId || f.size < 0 || f.size >= kMaxNumber || f.mtime < 0 ||
        f.mtime >= kMaxPaxMtime || f.mtime_nsec < 0 || f.mtime_nsec > 999999999 ||
        (f.mode & ~07777U) != 0)
        return 0;

    std::uint8_t* const records = out.data() + TAR_BLOCK;
    std::memset(records, 0, TAR_BLOCK);
    std::memcpy(records, kCharsetRecord.data(), kCharsetRecord.size());
    std::size_t records_size = kCharsetRecord.size();
    if (f.mtime_nsec != 0)
        records_size +=
            mtime_record(reinterpret_cast<char*>(records) + records_size, f.mtime, f.mtime_nsec);

    const std::string_view folder = name.substr(0, name.size() - base.size());
    ustar(out.data(), {folder, kPaxDir, base}, f.mode & 0777U, f,
          static_cast<std::int64_t>(records_size), f.mtime, 'x');
    ustar(out.data() + 2 * TAR_BLOCK, {name}, f.mode, f, f.size, f.mtime, '0');
    return 3 * TAR_BLOCK;
}

}  // namespace vdr::internal
