/*
 * Searches the bytes of a container held in memory for the place where clear header text gives way
 * to ciphertext, and formats findings as text. Three searches give independent estimates: an
 * escaped line break after a closing bracket, a sharp rise in the share of non-printable bytes,
 * and the first window where that share is noticeable. The last two share one sliding-window
 * walker. The formatting functions follow Python's notation for strings, bytes and booleans. No
 * state is kept between calls.
 */
#include "backup_core/legacy/legacy_diag_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr::legacy_diag {
namespace {

constexpr std::size_t kRiseWindow = 4096;
constexpr std::size_t kRiseStep = 256;
constexpr std::size_t kRiseLimit = 8388608;
constexpr std::size_t kBoundaryWindow = 1024;
constexpr std::size_t kBoundaryStep = 64;
constexpr std::size_t kBoundaryLimit = 524288;
constexpr std::size_t kJsonEndWindow = 4096;
constexpr std::size_t kJsonEndMinWindow = 512;
// Share of non-printable bytes from which a window counts as encrypted, used by the JSON end
// search and the rise search.
constexpr double kEncryptedRatio = 0.55;

// Backslash and letters, as a JSON text carries an escaped line break.
constexpr std::array<std::string_view, 4> kJsonEndPatterns = {"}\\n", "]\\n", "}\\r\\n", "]\\r\\n"};

std::size_t count_nonprint(const std::uint8_t* p, std::size_t n) noexcept {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += is_printable(p[i]) ? 0 : 1;
    return c;
}

// Walks windows of `width` bytes at offsets 0, step, 2*step, ... below
// min(end, limit) - width, keeping the count of non-printable bytes as the
// window slides. `visit(offset, ratio)` returns true to stop.
template <class Visit>
void slide_windows(ByteView data, std::size_t end, std::size_t limit, std::size_t width,
                   std::size_t step, Visit&& visit) {
    const std::size_t bound = std::min({end, data.size(), limit});
    // Data no longer than one window gets no visit at all. With width 4096, step 256 and bound
    // 4608, the offsets visited are 0 and 256.
    if (bound <= width) return;
    const std::size_t last = bound - width;  // offsets stay below this
    const std::uint8_t* p = data.data();
    std::size_t count = count_nonprint(p, width);
    for (std::size_t off = 0; off < last; off += step) {
        if (off > 0) {
            // The step bytes before the new offset leave the count and the last step bytes of the
            // new window enter it. This needs step <= width, and costs 512 byte tests per move
            // instead of 4096 in the rise search.
            count -= count_nonprint(p + off - step, step);
            count += count_nonprint(p + off + width - step, step);
        }
        if (visit(off, static_cast<double>(count) / static_cast<double>(width))) return;
    }
}

// Writes exactly `digits` hex digits, highest first, with leading zeros; bits above them are
// dropped.
void append_hex_byte(std::string& out, unsigned v, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

// Code points that Python's str.isprintable() rejects, for the ranges a path
// can realistically hold (controls, separators, format characters, private
// use, surrogates standing for undecodable bytes).
bool printable_code_point(std::uint32_t c) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    if (c <= 0xA0 || c == 0xAD) return false;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
        c == 0x1680)
        return false;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
        (c >= 0x205F && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3000)
        return false;
    if ((c >= 0xD800 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
        c == 0xFFFE || c == 0xFFFF)
        return false;
    if (c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000) return false;
    return true;
}

// Decodes one strict UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    // The first byte is read before any length check, so i must be below s.size().
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    const std::uint8_t lead = b(0);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only. They are narrowed below to refuse overlong forms
    // (after E0 and F0), surrogates (after ED) and values above 0x10FFFF (after F4).
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes, the overlong leads C0 and C1, and F5 and above end here.
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t c = b(k);
        const std::uint8_t min = k == 1 ? lo : 0x80;
        const std::uint8_t max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) return 0;
        // Each further byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9. On a later
        // failure cp is left half built, so callers must not use it when the length is 0.
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

char pick_quote(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text holds a single quote and no double quote, as
    // Python's repr does. With both present, single quotes are used and the inner ones are
    // escaped.
    return has_single && !has_double ? '"' : '\'';
}

// Escapes shared by text and byte literals; false when c needs another form.
bool append_simple_escape(std::string& out, std::uint32_t c, char quote) {
    switch (c) {
        case '\\':
            out += "\\\\";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        default:
            if (c == static_cast<std::uint32_t>(quote)) {
                out += '\\';
                out += quote;
                return true;
            }
            return false;
    }
}

}  // namespace

double nonprint_ratio(ByteView window) noexcept {
    // An empty window counts as fully printable, which also avoids dividing by zero.
    if (window.empty()) return 0.0;
    return static_cast<double>(count_nonprint(window.data(), window.size())) /
           static_cast<double>(window.size());
}

// Scans backwards, so the qualifying match nearest the end wins. The offset returned is that of
// the first byte after the pattern.
std::optional<JsonEndHit> json_end_search(ByteView data, std::size_t end) {
    const std::size_t e = std::min(end, data.size());
    if (e < 2) return std::nullopt;
    const std::size_t start = json_end_scan_start(e);
    const std::uint8_t* p = data.data();
    // Starts at e - 2 because a match on the last byte would have nothing after it. The lower
    // bound is at least 1, so the unsigned index cannot wrap below zero.
    for (std::size_t i = e - 2; i >= start + 1; --i) {
        if (p[i] == 'n') {
            for (std::string_view pat : kJsonEndPatterns) {
                if (i + 1 < start + pat.size()) continue;  // would begin before the scan start
                const std::size_t begin = i + 1 - pat.size();
                if (std::memcmp(p + begin, pat.data(), pat.size()) != 0) continue;
                const std::size_t off = i + 1;
                const std::size_t wend = std::min(off + kJsonEndWindow, e);
                ByteView window(p + off, wend - off);
                // Too few bytes give an unreliable ratio: with e = 10000, a match ending at 9600
                // leaves 400 bytes and is passed over.
                if (window.size() < kJsonEndMinWindow) continue;
                const double r = nonprint_ratio(window);
                if (r >= kEncryptedRatio) return JsonEndHit{off, pat, r};
            }
        }
    }
    return std::nullopt;
}

// Finds the first window with a ratio of at least 0.55 whose preceding window is below 0.2. The
// result is the start of that window, which can lie before the real change: with printable text up
// to 10000 and only non-printable bytes after it, offset 8192 is returned, as 2288 of its 4096
// bytes are non-printable.
std::optional<std::size_t> rise_search(ByteView data, std::size_t end) {
    // The window before an offset is the one that ends there: [off - 4096, off),
    // shorter near the start of the file (empty at offset 0, ratio 0).
    constexpr std::size_t kBack = kRiseWindow / kRiseStep;  // windows per window length
    std::vector<double> ratios;
    std::optional<std::size_t> found;
    slide_windows(data, end, kRiseLimit, kRiseWindow, kRiseStep, [&](std::size_t off, double r) {
        const std::size_t index = ratios.size();
        // Every visited ratio must be stored before any return, because the lookup below relies on
        // index = off / 256.
        ratios.push_back(r);
        if (r < kEncryptedRatio) return false;
        const double before =
            off >= kRiseWindow ? ratios[index - kBack] : nonprint_ratio(data.first(off));
        if (before >= 0.2) return false;
        found = off;
        return true;
    });
    return found;
}

// Accepts the first window of 1024 bytes with a ratio of at least 0.2, which takes 205
// non-printable bytes. Unlike rise_search it does not look at what comes before.
std::optional<BoundaryGuess> boundary_guess(ByteView data, std::size_t end) {
    std::optional<BoundaryGuess> found;
    slide_windows(data, end, kBoundaryLimit, kBoundaryWindow, kBoundaryStep,
                  [&](std::size_t off, double r) {
                      if (r < 0.2) return false;
                      found = BoundaryGuess{off, r};
                      return true;
                  });
    return found;
}

std::int64_t find_pos(ByteView hay, ByteView needle) {
    // An empty needle matches at 0 here and at the end in rfind_pos, as with Python's find and
    // rfind; -1 means not found in both.
    if (needle.empty()) return 0;
    auto it = std::search(hay.begin(), hay.end(),
                          std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return it == hay.end() ? -1 : static_cast<std::int64_t>(it - hay.begin());
}

std::int64_t rfind_pos(ByteView hay, ByteView needle) {
    if (needle.empty()) return static_cast<std::int64_t>(hay.size());
    auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? -1 : static_cast<std::int64_t>(it - hay.begin());
}

bool tag_at_end(ByteView data, ByteView tag) {
    ByteView last = tail16(data);
    // The sizes are compared first so that std::equal cannot run past the tag. Data shorter than
    // 16 bytes is compared whole.
    return last.size() == tag.size() && std::equal(last.begin(), last.end(), tag.begin());
}

std::string hex(ByteView b) {
    std::string out;
    out.reserve(b.size() * 2);
    for (std::uint8_t c : b) append_hex_byte(out, c, 2);
    return out;
}

ByteView head16(ByteView b) noexcept {
    return b.first(std::min<std::size_t>(16, b.size()));
}
ByteView tail16(ByteView b) noexcept {
    return b.last(std::min<std::size_t>(16, b.size()));
}

std::string flag(bool b) {
    return b ? "True" : "False";
}

std::string ratio3(double r) {
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.3f", r);  // always terminated
    return buf;
}

std::string ascii_dots(ByteView b) {
    std::string out;
    out.reserve(b.size());
    // One character per byte keeps positions in the text equal to offsets in the data.
    for (std::uint8_t c : b) out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    return out;
}

std::string quoted_text(std::string_view s) {
    const char quote = pick_quote(s);
    std::string out(1, quote);
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {  // undecodable byte: shown as the surrogate that stands for it
            cp = 0xDC00 + static_cast<std::uint8_t>(s[i]);
            len = 1;
        }
        if (!append_simple_escape(out, cp, quote)) {
            if (printable_code_point(cp)) {
                out.append(s.substr(i, len));
            } else if (cp <= 0xFF) {
                out += "\\x";
                append_hex_byte(out, cp, 2);
            } else if (cp <= 0xFFFF) {
                out += "\\u";
                append_hex_byte(out, cp, 4);
            } else {
                out += "\\U";
                append_hex_byte(out, cp, 8);
            }
        }
        i += len;
    }
    out += quote;
    return out;
}

std::string quoted_bytes(ByteView b) {
    std::string_view as_text(reinterpret_cast<const char*>(b.data()), b.size());
    const char quote = pick_quote(as_text);
    std::string out = "b";
    out += quote;
    for (std::uint8_t c : b) {
        // Backslash, quote and the common control characters must be handled first, since the
        // printable test below would copy a backslash or quote unescaped.
        if (append_simple_escape(out, c, quote)) continue;
        if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            append_hex_byte(out, c, 2);
        }
    }
    out += quote;
    return out;
}

std::string describe_error(const std::exception& e) {
    return error_kind(e) + "(" + quoted_text(e.what()) + ")";
}

Bytes read_whole_file(const std::string& path, std::uint64_t cap) {
    File f = File::open_read(path);
    const std::uint64_t size = f.size();
    // The size is checked before the buffer is allocated; a file of exactly `cap` bytes is
    // accepted.
    if (size > cap)
        throw LimitError("file of " + std::to_string(size) + " bytes exceeds the " +
                         std::to_string(cap) + "-byte diagnostics read limit");
    Bytes out(static_cast<std::size_t>(size));
    // Trims the buffer to the bytes really read, in case the file became shorter after its size
    // was taken.
    out.resize(f.read(out));
    return out;
}

}  // namespace vdr::legacy_diag
