/*
 * Follows one tar member from a stream offset and reports its name, type, size and end, fetching
 * blocks through the caller's callback. scan_tar_member() checks each header block with
 * is_tar_header_block(), steps over extension headers while keeping what 'x' and 'L' say, and
 * stops at the first header of another type. What was kept then takes precedence over that
 * header's own fields. No state survives between calls, so after a whole member the caller goes on
 * by passing its end as the next offset.
 */
#include "backup_core/archive/tar_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vdr::internal {

namespace {

// Rounds up to whole blocks: 0 stays 0, 1 gives 512, 512 stays 512 and 513 gives 1024.
std::uint64_t padded(std::uint64_t n) {
    return (n + kTarBlock - 1) / kTarBlock * kTarBlock;
}

// An octal field (spaces and NULs around), or base-256 when its first byte has
// the high bit. Absent when malformed.
bool parse_number(const std::uint8_t* f, std::size_t len, std::uint64_t& out) {
    if (len == 0) return false;
    if (f[0] & 0x80) {
        if (f[0] & 0x40) return false;  // negative
        std::uint64_t v = f[0] & 0x3f;
        for (std::size_t i = 1; i < len; ++i) {
            // A bit set in the top byte would be lost by the next shift, so the number is refused
            // instead.
            if (v >> 56) return false;
            v = (v << 8) | f[i];
        }
        out = v;
        return true;
    }
    std::size_t i = 0;
    while (i < len && (f[i] == ' ' || f[i] == 0)) ++i;
    std::uint64_t v = 0;
    bool digits = false;
    for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
        // Below 2^60, v * 8 + 7 stays under 2^63, so the sum cannot wrap.
        if (v >> 60) return false;
        v = v * 8 + (f[i] - '0');
        digits = true;
    }
    for (; i < len; ++i)
        if (f[i] != ' ' && f[i] != 0) return false;
    // A field of blanks alone counts as 0 and is accepted; "12a" was refused by the loop above.
    out = digits ? v : 0;
    return true;
}

// The text ends at the first NUL, or fills the whole field when there is none.
std::string field(const std::uint8_t* f, std::size_t len) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(f, 0, len));
    return std::string(reinterpret_cast<const char*>(f),
                       end ? static_cast<std::size_t>(end - f) : len);
}

// The "path" and "size" records of a pax extended header.
void parse_pax(const std::vector<std::uint8_t>& data, std::string& path, bool& has_size,
               std::uint64_t& size) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t len = 0;
        std::size_t i = pos;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9') {
            len = len * 10 + (data[i] - '0');
            // Stops before more digits could overflow len. Values taken from earlier records are
            // kept.
            if (len > data.size()) return;
            ++i;
        }
        if (i >= data.size() || data[i] != ' ' || len == 0 || pos + len > data.size()) return;
        // The length counts the whole record, its own digits included. For "11 path=ab\n" at pos
        // 0, i is 2 and the record is the 8 bytes "path=ab\n"; '=' is at 4, so the value has 8 - 4
        // - 2 = 2 bytes, "ab".
        const std::string record(reinterpret_cast<const char*>(data.data()) + i + 1,
                                 pos + len - i - 1);
        // Advanced before the checks below, so that a record they skip does not hold up the next
        // one.
        pos += len;
        const auto eq = record.find('=');
        if (eq == std::string::npos || record.empty() || record.back() != '\n') continue;
        const std::string key = record.substr(0, eq);
        const std::string value = record.substr(eq + 1, record.size() - eq - 2);
        if (key == "path") {
            path = value;
        } else if (key == "size") {
            std::uint64_t v = 0;
            bool ok = !value.empty();
            for (char c : value) {
                // Below 2^58, v * 10 + 9 fits in 64 bits. A refused value leaves the size of an
                // earlier record in force.
                if (c < '0' || c > '9' || (v >> 58)) {
                    ok = false;
                    break;
                }
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (ok) {
                has_size = true;
                size = v;
            }
        }
    }
}

}  // namespace

bool is_tar_header_block(std::span<const std::uint8_t> b) noexcept {
    if (b.size() < kTarBlock) return false;
    if (std::memcmp(b.data() + 257, "ustar", 5) != 0) return false;
    std::uint64_t stored = 0;
    if (!parse_number(b.data() + 148, 8, stored)) return false;
    std::uint64_t sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
        // The checksum is defined with its own eight bytes taken as spaces.
        const std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
        sum += c;
        // Some old writers summed the bytes as signed, which differs once a byte is 0x80 or more;
        // either sum is accepted.
        signed_sum += static_cast<std::int8_t>(c);
    }
    return stored == sum || static_cast<std::int64_t>(stored) == signed_sum;
}

ScannedMember scan_tar_member(const TarReadAt& read, std::uint64_t offset, std::uint64_t limit,
                              std::uint64_t max_extension) {
    ScannedMember m;
    m.start = offset;
    std::uint64_t pos = offset;
    std::string long_name;
    std::string pax_path;
    bool pax_has_size = false;
    std::uint64_t pax_size = 0;
    std::array<std::uint8_t, kTarBlock> block{};
    // The bound keeps a chain of extension headers from going on for ever: up to 15 may come
    // before the member's header, and a sixteenth makes the result Invalid.
    for (int headers = 0; headers < 16; ++headers) {
        if (pos + kTarBlock > limit) {
            m.stop = ScannedMember::Stop::Cut;
            return m;
        }
        read(pos, block);
        if (std::all_of(block.begin(), block.end(), [](std::uint8_t c) { return c == 0; })) {
            // An extension header must be followed by its member, so zeros mean the end only where
            // the scan began.
            m.stop = pos == offset ? ScannedMember::Stop::End : ScannedMember::Stop::Invalid;
            return m;
        }
        if (!is_tar_header_block(block)) {
            m.stop = ScannedMember::Stop::Invalid;
            return m;
        }
        std::uint64_t size = 0;
        if (!parse_number(block.data() + 124, 12, size)) {
            m.stop = ScannedMember::Stop::Invalid;
            return m;
        }
        const char type = static_cast<char>(block[156]);
        const std::uint64_t content = pos + kTarBlock;
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            // Checked before the buffer is allocated, so max_extension also bounds the memory
            // used.
            if (size > max_extension) {
                m.stop = ScannedMember::Stop::Invalid;
                return m;
            }
            if (content + padded(size) > limit) {
                m.stop = ScannedMember::Stop::Cut;
                return m;
            }
            std::vector<std::uint8_t> data(size);
            if (size > 0) read(content, data);
            if (type == 'x') {
                parse_pax(data, pax_path, pax_has_size, pax_size);
            } else if (type == 'L') {
                long_name = field(data.data(), data.size());
            }
            pos = content + padded(size);
            continue;
        }
        // The pax size wins because eleven octal digits stop just short of 8 GiB, and larger
        // members carry their real size there.
        if (pax_has_size) size = pax_size;
        if (!pax_path.empty()) {
            m.name = pax_path;
        } else if (!long_name.empty()) {
            m.name = long_name;
        } else {
            m.name = field(block.data(), 100);
            // GNU headers have "ustar" followed by a space and use the bytes at 345 for other
            // things, so only the POSIX magic gives a prefix. Prefix "a/b" and name "c" make
            // "a/b/c".
            const bool posix = std::memcmp(block.data() + 257, "ustar\0", 6) == 0;
            const std::string prefix = posix ? field(block.data() + 345, 155) : std::string();
            if (!prefix.empty()) m.name = prefix + "/" + m.name;
        }
        m.type = type;
        m.size = size;
        m.header_known = true;
        m.end = content + padded(size);
        // A Cut from here still carries name, size and end, unlike the Cut results above.
        m.stop = m.end > limit ? ScannedMember::Stop::Cut : ScannedMember::Stop::Member;
        return m;
    }
    m.stop = ScannedMember::Stop::Invalid;
    return m;
}

}  // namespace vdr::internal
