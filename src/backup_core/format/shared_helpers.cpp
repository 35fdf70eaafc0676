/*
 * Produces what a container header carries (base64 text, time stamps, a short identifier) and the
 * key that follows from its salt and iteration count. A count given as JSON is first reduced to an
 * integer, so both forms of key derivation end in the same limits. No state is kept between calls,
 * and the debug switch is read from the environment for each message.
 */
#include "backup_core/format/shared_helpers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "backup_core/format/constants.hpp"
#include "backup_core/platform/console.hpp"

namespace vdr {

SecureBytes _derive_key(std::string_view password, ByteView salt, std::int64_t iterations) {
    // Zero and negative counts take the default and large ones are cut, so 3000000000 becomes
    // 2147483647 and the unsigned cast below gets a positive value.
    std::int64_t n = iterations > 0 ? iterations : DEFAULT_ITERATIONS;
    if (n > 2147483647) n = 2147483647;
    return pbkdf2_sha256(password, salt, static_cast<std::uint64_t>(n));
}

SecureBytes _derive_key(std::string_view password, ByteView salt, const Json& iterations) {
    std::int64_t n = DEFAULT_ITERATIONS;
    try {
        // The header reader looks a value up by key, so the bare value is wrapped in a one-key
        // object.
        Json holder = Json::object();
        holder["i"] = iterations;
        n = header_whole_number(holder, "i", DEFAULT_ITERATIONS);
    } catch (...) {
        n = DEFAULT_ITERATIONS;
    }
    return _derive_key(password, salt, n);
}

std::string _b64e(ByteView data) {
    return base64_encode(data);
}
Bytes _b64d(std::string_view text) {
    return base64_decode(text);
}

bool vdr_debug_enabled() noexcept {
    const char* v = std::getenv("VDR_DEBUG_HDR");
    if (v == nullptr) return false;
    std::string_view s(v);
    return s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES";
}

void _vdr_dbg(std::string_view msg) noexcept {
    try {
        if (!vdr_debug_enabled()) return;
        std::string line = "[VDR_DEBUG] ";
        line += msg;
        console_line(line);
    } catch (...) {
    }
}

std::string local_iso_seconds(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // strftime gives 0 (and leaves the buffer undefined) when the text does not fit.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return {buf, n};
}

Json _vdr_timestamp_metadata() {
    Json out = Json::object();
    // One instant for the three forms.
    const std::time_t t = std::time(nullptr);
    {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[40];
        const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        // The sign is split off first so that division and remainder work on a positive offset:
        // -12600 seconds gives "-03:30".
        off = off < 0 ? -off : off;
        char tz[48];
        const int tz_len =
            std::snprintf(tz, sizeof tz, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        // snprintf returns the length it wanted to write, hence the cut to the buffer; an error
        // gives an empty offset.
        out["created_at_local"] =
            std::string(buf, n) +
            std::string(tz,
                        tz_len > 0 ? std::min(static_cast<std::size_t>(tz_len), sizeof tz - 1) : 0);
    }
    {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[40];
        const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        out["created_at_utc"] = std::string(buf, n);
    }
    out["created_at_epoch"] = static_cast<std::int64_t>(t);
    return out;
}

std::string new_backup_id() {
    Bytes r = random_bytes(16);
    // Sets the version digit to 4, so 0xAB becomes 0x4B; the next line sets the variant bits.
    r[6] = static_cast<std::uint8_t>((r[6] & 0x0F) | 0x40);
    r[8] = static_cast<std::uint8_t>((r[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[r[i] >> 4];
        s += hex[r[i] & 0xF];
    }
    // Keeps 8 digits, a dash, 4 digits, a dash and 2 digits, so the 15th character is '4'.
    return s.substr(0, 16);
}

bool _has_wildcards(std::string_view p) noexcept {
    return p.find_first_of("*?[]") != std::string_view::npos;
}

}  // namespace vdr
