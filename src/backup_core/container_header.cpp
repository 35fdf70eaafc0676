/*
 * Reads and writes the clear header at the front of a container: magic, 2-byte version, 4-byte
 * header length, then JSON. The file reader and the in-memory reader check the same prefix rules,
 * then hand the raw JSON to finish_record, which parses it and checks the required members.
 * Failures there, exceptions included, come back as an empty optional, so callers learn that there
 * is no usable header but not why. In the other direction, serialize_header makes the JSON text
 * and container_prefix the bytes that go before it.
 */
#include "backup_core/container_header.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backup_core/constants.hpp"
#include "backup_core/errors.hpp"
#include "backup_core/file_io.hpp"

namespace vdr {

// A missing or non-string "format" counts as not a stream; the type test comes first because get
// would throw on another type.
bool HeaderRecord::is_stream() const {
    auto it = fields.find("format");
    return it != fields.end() && it->is_string() && it->get<std::string>() == HEADER_FORMAT_STREAM;
}

namespace {

// Builds the JSON tree from the parser's events, as Json::parse does (a
// repeated name keeps its last value), leaving out the value of the top-level
// "manifest" member when asked to.
class HeaderBuilder {
  public:
    HeaderBuilder(Json& root, HeaderContent content)
        : root_(root), skip_manifest_(content == HeaderContent::WithoutManifest) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
        return value(Json(v));
    }
    bool string(Json::string_t& v) { return value(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return value(Json(std::move(v))); }
    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        if (skip_depth_ > 0) return true;
        // One open container means the key belongs to the top-level object, so a "manifest" deeper
        // down is kept. key_ is left alone, as the skipped value is not placed.
        if (skip_manifest_ && open_.size() == 1 && k == "manifest") {
            skip_next_ = true;
            return true;
        }
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Json::exception& e) {
        throw e;
    }

  private:
    // Places a value in the container being filled (or as the root) and
    // returns where it now lives.
    Json* place(Json&& v) {
        // The returned pointer stays valid while its container is open: additions go to the
        // innermost container, so a parent array cannot reallocate until its child has been closed
        // and popped from open_.
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool value(Json&& v) {
        if (skip_depth_ > 0) return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        (void)place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        // For "manifest": {"a": [1]}, the object sets the depth to 1 and the array to 2; the two
        // closes bring it back to 0, and the next key is read normally. A scalar manifest is
        // dropped in value() instead.
        if (skip_depth_ > 0 || skip_next_) {
            skip_next_ = false;
            ++skip_depth_;
            return true;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        if (skip_depth_ > 0)
            --skip_depth_;
        else
            open_.pop_back();
        return true;
    }

    Json& root_;
    bool skip_manifest_;
    std::vector<Json*> open_;  // containers being filled, outermost first
    Json::string_t key_;
    bool skip_next_ = false;   // the next value is the manifest's
    int skip_depth_ = 0;       // nesting inside the skipped value
};

// The JSON must be an object with "salt_b64", plus "nonce_prefix_b64" for a stream or "iv_b64"
// otherwise. Only the presence of these members is tested here, not their type or content.
std::optional<HeaderRecord> finish_record(Bytes raw, int magic_len, std::uint32_t hlen,
                                          std::uint32_t ver, HeaderContent content) noexcept {
    try {
        Json j;
        HeaderBuilder builder(j, content);
        (void)Json::sax_parse(raw.begin(), raw.end(), &builder);
        if (!j.is_object()) return std::nullopt;
        if (!j.contains("salt_b64")) return std::nullopt;
        HeaderRecord rec;
        rec.fields = std::move(j);
        if (rec.is_stream()) {
            if (!rec.fields.contains("nonce_prefix_b64")) return std::nullopt;
        } else if (!rec.fields.contains("iv_b64")) {
            return std::nullopt;
        }
        // Moved only now, because the parser reads from raw. header_raw keeps the exact bytes,
        // including a manifest that was left out of fields.
        rec.header_raw = std::move(raw);
        rec.magic_len = magic_len;
        rec.header_len = hlen;
        rec.container_ver = ver;
        return rec;
    } catch (...) {
        return std::nullopt;
    }
}

// Recognises the magic in the first bytes; 0 when none.
int magic_length(const std::uint8_t* p, std::size_t n) {
    // The longer magic is tried first, so a shorter one that happened to be its prefix could not
    // win. The size tests keep memcmp inside the bytes available.
    if (n >= 9 && std::memcmp(p, MAGIC9.data(), 9) == 0) return 9;
    if (n >= 8 && std::memcmp(p, MAGIC_V2.data(), 8) == 0) return 8;
    if (n >= 8 && std::memcmp(p, MAGIC8.data(), 8) == 0) return 8;
    return 0;
}

bool valid_prefix(std::uint32_t ver, std::uint32_t hlen) {
    return ver >= 1 && hlen >= 1 && hlen <= MAX_HEADER_LEN;
}

}  // namespace

std::optional<HeaderRecord> read_container_header(const std::string& path,
                                                  HeaderContent content) noexcept {
    try {
        File f = File::open_read(path);
        std::uint8_t head[9];
        std::size_t n = f.read(head);
        int mlen = magic_length(head, n);
        if (mlen == 0) return std::nullopt;
        // Nine bytes were read to test the magic; after an 8-byte one, the ninth already belongs
        // to the version, so the position is set back.
        f.seek(static_cast<std::uint64_t>(mlen));
        std::uint8_t fields[6];
        if (f.read(fields) < 6) return std::nullopt;
        // Both numbers are big-endian: 00 02 00 00 01 2C gives version 2 and a header of 300
        // bytes, so with an 8-byte magic the file must hold at least 314 bytes.
        std::uint32_t ver = (std::uint32_t{fields[0]} << 8) | fields[1];
        std::uint32_t hlen = (std::uint32_t{fields[2]} << 24) | (std::uint32_t{fields[3]} << 16) |
                             (std::uint32_t{fields[4]} << 8) | fields[5];
        if (!valid_prefix(ver, hlen)) return std::nullopt;
        // Do not allocate more than the file can hold.
        if (f.size() < static_cast<std::uint64_t>(mlen) + 6 + hlen) return std::nullopt;
        Bytes raw(hlen);
        if (f.read(raw) < hlen) return std::nullopt;
        return finish_record(std::move(raw), mlen, hlen, ver, content);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<HeaderRecord> parse_container_header(ByteView bytes,
                                                   HeaderContent content) noexcept {
    try {
        int mlen = magic_length(bytes.data(), bytes.size());
        if (mlen == 0) return std::nullopt;
        auto m = static_cast<std::size_t>(mlen);
        if (bytes.size() < m + 6) return std::nullopt;
        const std::uint8_t* p = bytes.data() + m;
        std::uint32_t ver = (std::uint32_t{p[0]} << 8) | p[1];
        std::uint32_t hlen = (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[3]} << 16) |
                             (std::uint32_t{p[4]} << 8) | p[5];
        if (!valid_prefix(ver, hlen)) return std::nullopt;
        // Subtracting from the size is fine here because the test above ensured at least m + 6
        // bytes.
        if (bytes.size() - m - 6 < hlen) return std::nullopt;
        Bytes raw(p + 6, p + 6 + hlen);
        return finish_record(std::move(raw), mlen, hlen, ver, content);
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Writes ", " and ": " between items, so {"a":[1,2]} becomes {"a": [1, 2]}. Containers are walked
// by hand because the compact dump has no spaces there. Non-ASCII text stays as UTF-8, and invalid
// sequences are replaced rather than making dump throw.
void serialize_into(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
                out += ": ";
                serialize_into(it.value(), out);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                serialize_into(e, out);
            }
            out += ']';
            break;
        }
        default:
            out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string serialize_header(const Json& header) {
    std::string out;
    serialize_into(header, out);
    return out;
}

// The layout must match what the two readers expect. An 8-byte magic, version 2 and length 300
// give 14 bytes, ending in 00 02 00 00 01 2C.
Bytes container_prefix(std::string_view magic, std::uint16_t version, std::uint32_t header_len) {
    Bytes out(magic.begin(), magic.end());
    out.push_back(static_cast<std::uint8_t>(version >> 8));
    out.push_back(static_cast<std::uint8_t>(version));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(header_len >> s));
    return out;
}

// Accepts integers, floats, booleans and decimal strings. The default serves only for an absent
// key: a present null, array or object throws, and values outside the 64-bit range are clamped.
std::int64_t header_whole_number(const Json& fields, const char* key, std::int64_t default_value) {
    auto it = fields.find(key);
    if (it == fields.end()) return default_value;
    const Json& v = *it;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // NaN and the infinities have no integer value, so they throw instead of being clamped.
        if (!std::isfinite(d)) throw ValueError(std::string("cannot convert float to integer: ") + key);
        // The limit lies just under 2^63, about 9.223e18, because casting a double outside the
        // int64 range is undefined. Below it the fraction is cut toward zero: -2.7 gives -2.
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        auto b = s.find_first_not_of(" \t\n\r\f\v");
        auto e = s.find_last_not_of(" \t\n\r\f\v");
        if (b != std::string::npos) {
            std::string t = s.substr(b, e - b + 1);
            std::string digits = t;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
            std::string nounders;
            // Underscores may stand singly between digits: " +1_000 " is trimmed to "+1_000" and
            // gives 1000, while "_1", "1_" and "1__0" are refused.
            bool ok = !digits.empty() && digits.front() != '_' && digits.back() != '_';
            for (std::size_t i = 0; ok && i < digits.size(); ++i) {
                char c = digits[i];
                if (c == '_') {
                    // Reading i + 1 stays in range because the last character is known not to be
                    // an underscore.
                    if (digits[i + 1] == '_') ok = false;
                    continue;
                }
                if (c < '0' || c > '9') ok = false;
                nounders += c;
            }
            if (ok) {
                try {
                    long long n = std::stoll(nounders);
                    return t[0] == '-' ? -n : n;
                } catch (const std::out_of_range&) {
                    // The digits are parsed without their sign, so the sign in t picks the end of
                    // the range to clamp to.
                    return t[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
                }
            }
        }
        throw ValueError("invalid literal for int() with base 10: '" + s + "'");
    }
    throw ValueError(std::string("int() argument must be a string or a number, not '") +
                     v.type_name() + "'");
}

}  // namespace vdr
