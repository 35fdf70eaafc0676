/*
 * Checks the layout of a tar stream as it passes, in pieces of any size, counting members and
 * throwing ArchiveError on a bad header. feed() drives a state machine: a block gathered in block_
 * goes to on_block() and on_header(), which choose whether pax records, sparse extension blocks,
 * content or another header come next. Content is counted down without being looked at, so a
 * caller may ask skippable() and pass that many bytes to skip() instead of feeding them. A size
 * found in pax records waits in size_override_ for the next member's header.
 */
#include "backup_core/archive/tar_walk.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "backup_core/platform/errors.hpp"

namespace vdr::internal {

namespace {

constexpr std::uint64_t kBlock = 512;
// Larger sizes cannot be real and would overflow the padding arithmetic.
constexpr std::uint64_t kMaxMemberSize = std::uint64_t{1} << 62;

// Whole blocks: 700 gives (700 + 511) / 512 = 2 blocks, 1024 bytes.
std::uint64_t padded(std::uint64_t size) {
    return (size + kBlock - 1) / kBlock * kBlock;
}

// An octal field: leading blanks, then octal digits up to the first other byte.
bool parse_octal(const std::uint8_t* f, std::size_t n, std::uint64_t& out) {
    std::size_t i = 0;
    while (i < n && (f[i] == ' ' || f[i] == '\t')) ++i;
    std::uint64_t v = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
        // Past this bound the shift by three would drop the top bits. Bytes after the digits are
        // not examined, and a field without digits gives 0.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return false;
        v = (v << 3) | static_cast<std::uint64_t>(f[i] - '0');
    }
    out = v;
    return true;
}

// The size field: octal, or base-256 (first byte's high bit set).
bool parse_size(const std::uint8_t* f, std::uint64_t& out) {
    if ((f[0] & 0x80) == 0) return parse_octal(f, 12, out);
    if ((f[0] & 0x40) != 0) return false;  // negative
    std::uint64_t v = f[0] & 0x3F;
    for (std::size_t i = 1; i < 12; ++i) {
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return false;
        v = (v << 8) | f[i];
    }
    out = v;
    return true;
}

bool checksum_matches(const std::uint8_t* b) {
    std::uint64_t stored = 0;
    if (!parse_octal(b + 148, 8, stored)) return false;
    // Plain sums over the block (the compiler vectorises them), then the
    // checksum field counted as blanks.
    std::uint32_t sum = 0;
    std::int32_t signed_sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        sum += b[i];
        signed_sum += static_cast<signed char>(b[i]);
    }
    // Swaps the eight checksum bytes for spaces in both sums, as the format defines them; doing it
    // afterwards keeps the main loop free of a branch.
    for (std::size_t i = 148; i < 156; ++i) {
        sum = sum - b[i] + ' ';
        signed_sum = signed_sum - static_cast<signed char>(b[i]) + ' ';
    }
    return stored == sum || static_cast<std::int64_t>(stored) == signed_sum;
}

bool all_zero(const std::uint8_t* b) {
    // Compares the block with itself shifted by one: if the first byte is zero and each byte
    // equals the next, they are all zero.
    return b[0] == 0 && std::memcmp(b, b + 1, kBlock - 1) == 0;
}

bool parse_decimal(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        // Up to this bound v * 10 + 9 still fits in 64 bits, whatever the next digit is.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

}  // namespace

void TarStructureWalker::feed(std::span<const std::uint8_t> data) {
    // Data and Pax are entered only with bytes left to take, and block_fill_ is below 512 here, so
    // each turn consumes at least one byte and the loop ends.
    while (!data.empty()) {
        std::size_t n = 0;
        switch (state_) {
            case State::Ended:
                position_ += data.size();
                return;
            case State::Data:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, data.size()));
                skip(n);
                break;
            case State::Header:
            case State::SparseExt:
                n = std::min(kBlock - block_fill_, data.size());
                std::memcpy(block_ + block_fill_, data.data(), n);
                block_fill_ += n;
                position_ += n;
                if (block_fill_ == kBlock) {
                    // Only the count is reset: on_block() still reads the full block from block_,
                    // and the next block starts filling at byte 0.
                    block_fill_ = 0;
                    on_block();
                }
                break;
            case State::Pax:
                n = static_cast<std::size_t>(std::min<std::uint64_t>(pax_left_, data.size()));
                pax_.insert(pax_.end(), data.begin(),
                            data.begin() + static_cast<std::ptrdiff_t>(n));
                pax_left_ -= n;
                position_ += n;
                // Records are parsed only once complete, since one may straddle two pieces.
                if (pax_left_ == 0) on_pax_records();
                break;
        }
        data = data.subspan(n);
    }
}

std::uint64_t TarStructureWalker::skippable() const noexcept {
    if (state_ == State::Data) return data_left_;
    if (state_ == State::Ended) return std::numeric_limits<std::uint64_t>::max();
    return 0;
}

// `n` must not exceed skippable(): anything more moves position_ but passes over headers without
// reading them, and the walk loses its place.
void TarStructureWalker::skip(std::uint64_t n) noexcept {
    position_ += n;
    if (state_ != State::Data) return;
    data_left_ -= std::min(n, data_left_);
    if (data_left_ == 0) state_ = State::Header;
}

// Bytes still missing before the next decision, for instance 412 when 100 bytes of a header are
// held. It is 0 where skippable() applies.
std::uint64_t TarStructureWalker::wanted() const noexcept {
    switch (state_) {
        case State::Header:
        case State::SparseExt:
            return kBlock - block_fill_;
        case State::Pax:
            return pax_left_;
        default:
            return 0;
    }
}

void TarStructureWalker::after_content(std::uint64_t size) {
    // The padding is counted with the content, so the next state starts on a block boundary. With
    // nothing to pass, Data is left out altogether.
    data_left_ = padded(size);
    state_ = data_left_ > 0 ? State::Data : State::Header;
}

void TarStructureWalker::on_block() {
    if (state_ == State::SparseExt) {
        // Byte 504 of an extension block tells whether another follows. The content begins after
        // the last one, with the size on_header() put aside.
        if (block_[504] == 0) after_content(sparse_data_);  // the last extension block
        return;
    }
    if (all_zero(block_)) {
        // Two zero blocks close the archive.
        if (zero_block_seen_) state_ = State::Ended;
        zero_block_seen_ = true;
        return;
    }
    if (zero_block_seen_) {
        // Readers stop at the first zero block: what follows it is never read.
        state_ = State::Ended;
        return;
    }
    on_header();
}

void TarStructureWalker::on_header() {
    // feed() has already counted this block, so its start lies 512 bytes back.
    const std::uint64_t at = position_ - kBlock;
    if (!checksum_matches(block_))
        throw ArchiveError("en-tete tar invalide a l'octet " + std::to_string(at));
    std::uint64_t size = 0;
    if (!parse_size(block_ + 124, size) || size > kMaxMemberSize)
        throw ArchiveError("taille de membre tar invalide a l'octet " + std::to_string(at));
    const char type = static_cast<char>(block_[156]);
    switch (type) {
        case 'x':
            pax_seen_ = true;
            // Refused before anything is gathered, which bounds the memory pax_ can take.
            if (size > kMaxPaxRecords)
                throw ArchiveError("en-tete pax trop long a l'octet " + std::to_string(at));
            pax_.clear();
            pax_left_ = size;
            pax_padding_ = padded(size) - size;
            state_ = State::Pax;
            // With no record bytes to come, feed() would never reach the call that leaves Pax, so
            // it is made here.
            if (size == 0) on_pax_records();
            return;
        case 'g':
            pax_seen_ = true;
            // Global records are passed over unread; a size among them has no effect.
            after_content(size);
            return;
        case 'L':  // GNU long name and long link name: records for the next member
        case 'K':
            // Returning here leaves size_override_ as it is, so a pax size still reaches its
            // member when a GNU name header stands between them.
            after_content(size);
            return;
        default:
            break;
    }
    // Extension headers have returned by now, so only real members are counted.
    ++members_;
    std::uint64_t content = size_override_ ? override_size_ : size;
    switch (type) {
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
            content = 0;  // links, devices, folders, FIFOs carry no content
            break;
        case '1':
            // A hard link carries content only in a pax archive.
            if (!size_override_ && !pax_seen_) content = 0;
            break;
        default:
            break;
    }
    // Cleared only after the hard link test above has used it, and before the next member, which
    // must go by its own size field.
    size_override_ = false;
    // The pax size may be any 64-bit number, so it needs the same limit before padded() rounds it
    // up.
    if (content > kMaxMemberSize)
        throw ArchiveError("taille de membre tar invalide a l'octet " + std::to_string(at));
    if (type == 'S' && block_[482] != 0) {  // old GNU sparse: extension blocks follow
        sparse_data_ = content;
        state_ = State::SparseExt;
        return;
    }
    after_content(content);
}

void TarStructureWalker::on_pax_records() {
    // Records "<length> <key>=<value>\n"; only "size" matters for the structure.
    const std::string_view text(reinterpret_cast<const char*>(pax_.data()), pax_.size());
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t blank = text.find(' ', p);
        if (blank == std::string_view::npos) break;
        std::uint64_t len = 0;
        // The length must cover its digits, the blank and at least one more byte, and stay within
        // the text; this keeps the subtraction below from going under zero.
        if (!parse_decimal(text.substr(p, blank - p), len) || len <= blank - p + 1 ||
            len > text.size() - p)
            break;  // a malformed record ends the set
        // For "13 size=1234\n" at p = 0, blank is 2 and the record is the 13 - 2 - 1 = 10 bytes
        // "size=1234\n", which gives 1234.
        const std::string_view record = text.substr(blank + 1, p + len - blank - 1);
        const std::size_t eq = record.find('=');
        if (eq != std::string_view::npos && record.substr(0, eq) == "size") {
            std::string_view value = record.substr(eq + 1);
            if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
            std::uint64_t v = 0;
            // A value that is not a plain number is ignored; among several good ones the last
            // wins.
            if (parse_decimal(value, v)) {
                size_override_ = true;
                override_size_ = v;
            }
        }
        p += len;
    }
    pax_.clear();
    // The fill after the records is passed as data: 13 bytes of records leave 499 to skip before
    // the next header.
    data_left_ = pax_padding_;
    state_ = data_left_ > 0 ? State::Data : State::Header;
}

}  // namespace vdr::internal
