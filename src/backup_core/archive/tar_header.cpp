#include "backup_core/archive/tar_header.hpp"

#include <algorithm>
#include <charconv>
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
    std::memset(h, 0, kTarBlock);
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
    for (std::size_t i = 0; i < kTarBlock; ++i) sum += h[i];
    octal(h + kChecksum, sum, 6, std::string_view("\0 ", 2));
}

std::size_t decimal_digits(std::size_t v) noexcept {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

// "<length> mtime=<seconds>.<fraction without trailing zeros>\n", the
// length counting the whole record, its own digits included.
std::size_t mtime_record(char* out, std::int64_t seconds, long nsec) noexcept {
    char value[48] = "mtime=";
    char* end = value + 6;
    end = std::to_chars(end, value + sizeof value, seconds).ptr;
    *end++ = '.';
    char fraction[9];
    long ns = nsec;
    for (std::size_t i = sizeof fraction; i-- > 0; ns /= 10)
        fraction[i] = static_cast<char>('0' + ns % 10);
    std::size_t keep = sizeof fraction;
    while (keep > 1 && fraction[keep - 1] == '0') --keep;
    std::memcpy(end, fraction, keep);
    end += keep;
    const auto value_size = static_cast<std::size_t>(end - value);
    const std::size_t rest = value_size + 2;  // the space and the newline
    std::size_t width = decimal_digits(rest + 1);
    if (decimal_digits(rest + width) != width) ++width;
    const std::size_t total = rest + width;
    char* p = std::to_chars(out, out + width, total).ptr;
    *p++ = ' ';
    std::memcpy(p, value, value_size);
    p[value_size] = '\n';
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

    std::uint8_t* const records = out.data() + kTarBlock;
    std::memset(records, 0, kTarBlock);
    std::memcpy(records, kCharsetRecord.data(), kCharsetRecord.size());
    std::size_t records_size = kCharsetRecord.size();
    if (f.mtime_nsec != 0)
        records_size +=
            mtime_record(reinterpret_cast<char*>(records) + records_size, f.mtime, f.mtime_nsec);

    const std::string_view folder = name.substr(0, name.size() - base.size());
    ustar(out.data(), {folder, kPaxDir, base}, f.mode & 0777U, f,
          static_cast<std::int64_t>(records_size), f.mtime, 'x');
    ustar(out.data() + 2 * kTarBlock, {name}, f.mode, f, f.size, f.mtime, '0');
    return 3 * kTarBlock;
}

}  // namespace vdr::internal
