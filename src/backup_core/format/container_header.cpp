#include "backup_core/format/container_header.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backup_core/format/constants.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"

namespace vdr {

void ManifestTable::add(std::string_view path, std::optional<std::int64_t> size,
                        std::optional<std::int64_t> mtime) {
    Row r;
    r.path_at = arena_.size();
    r.path_len = static_cast<std::uint32_t>(path.size());  // below MAX_HEADER_LEN
    if (size) {
        r.flags |= kHasSize;
        r.size = *size;
    }
    if (mtime) {
        r.flags |= kHasMtime;
        r.mtime = *mtime;
    }
    arena_.append(path);
    rows_.push_back(r);
}

void ManifestTable::reserve(std::size_t entries, std::size_t path_bytes) {
    rows_.reserve(entries);
    arena_.reserve(path_bytes);
    // A million entries take about 100 MB, touched for the first time here.
    internal::advise_huge_pages(rows_.data() + rows_.size(),
                                (rows_.capacity() - rows_.size()) * sizeof(Row));
    internal::advise_huge_pages(arena_.data() + arena_.size(), arena_.capacity() - arena_.size());
}

void ManifestTable::shrink() {
    arena_.shrink_to_fit();
    rows_.shrink_to_fit();
}

bool HeaderRecord::is_stream() const {
    auto it = fields.find("format");
    return it != fields.end() && it->is_string() && it->get<std::string>() == HEADER_FORMAT_STREAM;
}

namespace {

// Nesting deeper than this is refused: the writers nest three levels.
constexpr std::size_t kMaxHeaderDepth = 64;

// The members readers use or show; every other member is passed over
// unparsed into a tree, so that a header costs time and memory in proportion
// to its size whatever it holds.
bool is_known_key(std::string_view k) {
    static constexpr std::string_view kKnown[] = {"version",
                                                  "format",
                                                  "backup_id",
                                                  "created_at",
                                                  "created_at_local",
                                                  "created_at_utc",
                                                  "created_at_epoch",
                                                  "source",
                                                  "archive",
                                                  "algo",
                                                  "kdf",
                                                  "iterations",
                                                  "salt_b64",
                                                  "nonce_prefix_b64",
                                                  "iv_b64",
                                                  "files_count",
                                                  "plain_size",
                                                  "chunk_size",
                                                  "manifest"};
    for (const auto known : kKnown)
        if (k == known) return true;
    return false;
}

bool is_entry_key(std::string_view k) {
    return k == "path" || k == "size" || k == "mtime";
}

// ---- names that are not UTF-8

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF); 0 when there is none.
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at `i`, or -1.
long escape_unit(std::string_view t, std::size_t i) {
    if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex_value(t[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// A byte 0x80-0xFF of a name that is not UTF-8 is written as the lone
// surrogate U+DC80-U+DCFF ("\udcff"), which the JSON parser refuses. Before
// parsing, each such escape is replaced by the escape of U+10FF80-U+10FFFF,
// and the strings (counted in document order) in which that happened are
// remembered with, for each U+10FFxx they hold, whether it stands for a byte;
// the parser's strings are then turned back into the bytes.
struct ByteEscapes {
    std::string text;
    // The strings in which an escape was replaced, in document order: their
    // index, and where their marks start in `bits` (they end where the next
    // string's start). Flat, so that a header of many short escaped strings
    // costs a few bytes per string.
    std::vector<std::size_t> strings;
    std::vector<std::size_t> starts;
    std::vector<bool> bits;  // per U+10FFxx: whether it stands for a byte
};

bool is_plane16_tail(std::string_view t, std::size_t i) {
    // U+10FF80-U+10FFFF in UTF-8: F4 8F BE|BF xx
    return i + 3 < t.size() && static_cast<unsigned char>(t[i]) == 0xF4 &&
           static_cast<unsigned char>(t[i + 1]) == 0x8F &&
           (static_cast<unsigned char>(t[i + 2]) == 0xBE ||
            static_cast<unsigned char>(t[i + 2]) == 0xBF);
}

std::optional<ByteEscapes> prepare_byte_escapes(std::string_view t) {
    // Usual case: no escape of a low surrogate at all.
    bool any = false;
    for (std::size_t i = t.find("\\u"); i != std::string_view::npos && !any;
         i = t.find("\\u", i + 2))
        any = i + 3 < t.size() && (t[i + 2] == 'd' || t[i + 2] == 'D') &&
              (t[i + 3] == 'c' || t[i + 3] == 'C');
    if (!any) return std::nullopt;

    ByteEscapes out;
    out.text.reserve(t.size() + 64);
    std::size_t strings = 0;
    std::size_t string_start = 0;
    bool in_string = false;
    bool replaced = false;
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                string_start = out.bits.size();
                replaced = false;
            }
            out.text += c;
            ++i;
            continue;
        }
        if (c == '"') {
            if (replaced) {
                out.strings.push_back(strings);
                out.starts.push_back(string_start);
            } else {
                out.bits.resize(string_start);
            }
            ++strings;
            in_string = false;
            out.text += c;
            ++i;
            continue;
        }
        if (c == '\\') {
            const long unit = escape_unit(t, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const long low = escape_unit(t, i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    const long cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    if (cp >= 0x10FF80) out.bits.push_back(false);
                    out.text.append(t.substr(i, 12));
                    i += 12;
                    continue;
                }
            } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
                out.text += "\\udbff\\udf";
                out.text += kHex[(unit >> 4) & 0xF];
                out.text += kHex[unit & 0xF];
                out.bits.push_back(true);
                replaced = true;
                i += 6;
                continue;
            }
            const std::size_t n = unit >= 0 ? 6 : 2;
            out.text.append(t.substr(i, n));
            i += n;
            continue;
        }
        if (is_plane16_tail(t, i)) out.bits.push_back(false);
        out.text += c;
        ++i;
    }
    return out;
}

// Turns the U+10FFxx that stood for bytes back into those bytes; whether
// each stands for a byte is bits[from, to).
void restore_bytes(std::string& s, const std::vector<bool>& bits, std::size_t from,
                   std::size_t to) {
    std::string out;
    out.reserve(s.size());
    std::size_t next = from;
    for (std::size_t i = 0; i < s.size();) {
        if (is_plane16_tail(s, i)) {
            if (next < to && bits[next++]) {
                const auto b2 = static_cast<unsigned char>(s[i + 2]);
                const auto b3 = static_cast<unsigned char>(s[i + 3]);
                out += static_cast<char>(((b2 & 0x03) << 6) | (b3 & 0x3F));
            } else {
                out.append(s, i, 4);
            }
            i += 4;
            continue;
        }
        out += s[i++];
    }
    s = std::move(out);
}

// Builds the header record's fields from the parser's events: the known
// members of the top-level object (a repeated name keeps its last value) and,
// of the manifest, the "path", "size" and "mtime" of each entry (into a JSON
// tree, or with HeaderContent::Table into a ManifestTable). A known member
// that holds an array or an object where a plain value belongs keeps an empty
// one of the same kind. Everything else is passed over.
class HeaderBuilder {
  public:
    HeaderBuilder(Json& root, ManifestTable& table, HeaderContent content,
                  const ByteEscapes* escapes)
        : root_(root), table_(table), content_(content), escapes_(escapes) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) {
        if (in_table_entry()) return table_value(v);
        return value(Json(v));
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (in_table_entry())
            return table_value(
                v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : static_cast<std::int64_t>(v));
        return value(Json(v));
    }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
        return value(Json(v));
    }
    bool string(Json::string_t& v) {
        with_bytes(v);
        if (in_table_entry()) {
            if (key_ == "path") {
                table_path_ = std::move(v);
                has_path_ = true;
                return true;
            }
            return table_value(std::nullopt);
        }
        return value(Json(std::move(v)));
    }
    bool binary(Json::binary_t& /*v*/) { return false; }  // JSON text has none
    bool start_object(std::size_t /*elements*/) { return open(true); }
    bool start_array(std::size_t /*elements*/) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& k) {
        with_bytes(k);
        if (skip_ == 0) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Json::exception& e) {
        throw e;
    }

  private:
    enum class Role { Top, Manifest, Entry };

    [[nodiscard]] bool table_mode() const { return content_ == HeaderContent::Table; }
    [[nodiscard]] bool in_table_entry() const {
        return table_mode() && skip_ == 0 && !levels_.empty() && levels_.back() == Role::Entry;
    }

    // A value of an entry read into the table: a whole number for "size" or
    // "mtime", nullopt for anything else (which makes the member absent).
    bool table_value(std::optional<std::int64_t> v) {
        if (key_ == "path") {
            has_path_ = false;
        } else if (key_ == "size") {
            size_ = v;
        } else if (key_ == "mtime") {
            mtime_ = v;
        }
        return true;
    }

    void with_bytes(std::string& s) {
        const std::size_t index = strings_++;
        if (escapes_ == nullptr || next_escaped_ >= escapes_->strings.size() ||
            escapes_->strings[next_escaped_] != index)
            return;
        const std::size_t from = escapes_->starts[next_escaped_];
        ++next_escaped_;
        const std::size_t to = next_escaped_ < escapes_->starts.size()
                                   ? escapes_->starts[next_escaped_]
                                   : escapes_->bits.size();
        restore_bytes(s, escapes_->bits, from, to);
    }

    // Where a value met now goes; nullptr when it is passed over.
    Json* slot() {
        if (levels_.empty()) return nullptr;
        switch (levels_.back()) {
            case Role::Top:
                if (!is_known_key(key_)) return nullptr;
                if (key_ == "manifest" && content_ != HeaderContent::Whole) {
                    table_ = ManifestTable();  // a repeated name keeps its last value
                    return nullptr;
                }
                return &root_[key_];
            case Role::Entry:
                return is_entry_key(key_) ? &entry_[key_] : nullptr;
            case Role::Manifest:
                return nullptr;
        }
        return nullptr;
    }

    bool value(Json&& v) {
        if (skip_ > 0) return true;
        if (levels_.empty()) return false;  // the header must be an object
        if (in_table_entry()) return table_value(std::nullopt);
        if (Json* s = slot()) *s = std::move(v);
        return true;
    }

    bool open(bool object) {
        if (levels_.size() + skip_ >= kMaxHeaderDepth) return false;
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        if (levels_.empty()) {
            if (!object) return false;
            root_ = Json::object();
            levels_.push_back(Role::Top);
            return true;
        }
        const Role at = levels_.back();
        if (at == Role::Top && key_ == "manifest" && content_ != HeaderContent::WithoutManifest &&
            !object) {
            if (table_mode()) {
                table_ = ManifestTable();
            } else {
                manifest_ = Json::array();
            }
            levels_.push_back(Role::Manifest);
            return true;
        }
        if (at == Role::Manifest) {
            if (!object) {
                ++skip_;
                return true;
            }
            entry_ = Json::object();
            has_path_ = false;
            size_.reset();
            mtime_.reset();
            levels_.push_back(Role::Entry);
            return true;
        }
        if (in_table_entry()) {
            table_value(std::nullopt);
        } else if (Json* s = slot()) {
            *s = object ? Json::object() : Json::array();
        }
        ++skip_;
        return true;
    }

    bool close() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        const Role done = levels_.back();
        levels_.pop_back();
        if (done == Role::Entry) {
            if (table_mode()) {
                if (has_path_) table_.add(table_path_, size_, mtime_);
            } else if (!entry_.empty()) {
                manifest_.push_back(std::move(entry_));
            }
            entry_ = Json::object();
        } else if (done == Role::Manifest) {
            if (table_mode()) {
                table_.shrink();
            } else {
                root_["manifest"] = std::move(manifest_);
                manifest_ = Json::array();
            }
        }
        return true;
    }

    Json& root_;
    ManifestTable& table_;
    HeaderContent content_;
    const ByteEscapes* escapes_;
    std::vector<Role> levels_;  // containers being filled, outermost first
    std::size_t skip_ = 0;      // depth inside a value being passed over
    Json::string_t key_;
    Json manifest_ = Json::array();
    Json entry_ = Json::object();
    // The entry being read into the table.
    std::string table_path_;
    bool has_path_ = false;
    std::optional<std::int64_t> size_;
    std::optional<std::int64_t> mtime_;
    std::size_t strings_ = 0;       // strings met so far, keys included
    std::size_t next_escaped_ = 0;  // next of escapes_->strings to meet
};

// ---- the manifest as the writers lay it out

// Reads one JSON string token, `token` quotes included, that holds an escape:
// through the parser, with the lone-surrogate bytes turned back as everywhere
// else. False when the token is not a valid string.
bool decode_string_token(std::string_view token, std::string& out) {
    const std::optional<ByteEscapes> escapes = prepare_byte_escapes(token);
    const std::string_view parsed = escapes ? std::string_view(escapes->text) : token;
    Json v = Json::parse(parsed, nullptr, /*allow_exceptions=*/false);
    if (!v.is_string()) return false;
    out = std::move(v.get_ref<std::string&>());
    if (escapes && !escapes->strings.empty())
        restore_bytes(out, escapes->bits, escapes->starts.front(), escapes->bits.size());
    return true;
}

// The writers' manifest, read without the general parser. The header text
// ends with
//     , "manifest": [{"path": "…", "size": N, "mtime": N}, …]}
// and every entry is laid out exactly so: names raw UTF-8 or escaped, whole
// numbers of at most 18 digits. Anything else, anywhere, gives up (nullopt)
// and the general parser reads the whole text, so both ways read the same.
class WrittenManifest {
  public:
    static constexpr std::string_view kOpen = ", \"manifest\": [";

    // Where the manifest starts (the ", " before its name); the entries go
    // into `table` when there is one.
    [[nodiscard]] static std::optional<std::size_t> read(std::string_view text,
                                                         ManifestTable* table) {
        const std::size_t cut = text.find(kOpen);
        if (cut == std::string_view::npos) return std::nullopt;
        WrittenManifest m(text, cut + kOpen.size(), table);
        if (!m.entries()) return std::nullopt;
        return cut;
    }

  private:
    static constexpr std::string_view kEntry = "{\"path\": \"";
    static constexpr std::string_view kSize = ", \"size\": ";
    static constexpr std::string_view kMtime = ", \"mtime\": ";
    static constexpr std::string_view kNext = "}, ";
    static constexpr std::string_view kLast = "}]}";
    // The shortest entry, separator included: {"path": "", "size": 0, "mtime": 0},
    static constexpr std::size_t kLeastEntry = 37;

    WrittenManifest(std::string_view t, std::size_t at, ManifestTable* table)
        : t_(t), i_(at), table_(table) {}

    bool literal(std::string_view lit) {
        if (t_.compare(i_, lit.size(), lit) != 0) return false;
        i_ += lit.size();
        return true;
    }

    bool whole_number(std::int64_t& out) {
        const bool negative = i_ < t_.size() && t_[i_] == '-';
        std::size_t j = i_ + (negative ? 1 : 0);
        const std::size_t first = j;
        std::int64_t v = 0;
        while (j < t_.size() && t_[j] >= '0' && t_[j] <= '9') {
            if (j - first == 18) return false;  // 19 digits and more: left to the parser
            v = v * 10 + (t_[j] - '0');
            ++j;
        }
        const std::size_t digits = j - first;
        // Leading zeros and "-0": left to the parser too.
        if (digits == 0 || (t_[first] == '0' && (digits > 1 || negative))) return false;
        out = negative ? -v : v;
        i_ = j;
        return true;
    }

    // The name after its opening quote, up to and past its closing quote.
    bool name(std::string_view& out) {
        const std::size_t from = i_;
        std::size_t j = i_;
        while (j < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[j]);
            if (c == '"') {
                out = t_.substr(from, j - from);
                i_ = j + 1;
                return true;
            }
            if (c == '\\') return escaped_name(out);
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++j;
                continue;
            }
            const std::size_t n = utf8_sequence(t_.substr(j));
            if (n == 0) return false;
            j += n;
        }
        return false;
    }

    bool escaped_name(std::string_view& out) {
        std::size_t j = i_;
        while (j < t_.size() && t_[j] != '"') j += t_[j] == '\\' ? 2 : 1;
        if (j >= t_.size()) return false;
        if (!decode_string_token(t_.substr(i_ - 1, j - i_ + 2), scratch_)) return false;
        out = scratch_;
        i_ = j + 1;
        return true;
    }

    bool entries() {
        if (literal("]}")) return i_ == t_.size();
        if (table_ != nullptr) {
            // An upper bound on the entries and on their names' bytes: room
            // made once, none grown and copied while reading.
            std::size_t count = 0;
            for (std::size_t k = t_.find(kEntry, i_); k != std::string_view::npos;
                 k = t_.find(kEntry, k + kEntry.size()))
                ++count;
            const std::size_t rest = t_.size() - i_;
            table_->reserve(count, rest > count * kLeastEntry ? rest - count * kLeastEntry : 0);
        }
        for (;;) {
            std::string_view path;
            std::int64_t size = 0;
            std::int64_t mtime = 0;
            if (!literal(kEntry) || !name(path) || !literal(kSize) || !whole_number(size) ||
                !literal(kMtime) || !whole_number(mtime))
                return false;
            if (table_ != nullptr) table_->add(path, size, mtime);
            if (literal(kNext)) continue;
            return literal(kLast) && i_ == t_.size();
        }
    }

    std::string_view t_;
    std::size_t i_;
    ManifestTable* table_;
    std::string scratch_;
};

// Parses `text` into `j` (and `table`) through the general parser.
bool parse_general(std::string_view text, Json& j, ManifestTable& table, HeaderContent content) {
    const std::optional<ByteEscapes> escapes = prepare_byte_escapes(text);
    HeaderBuilder builder(j, table, content, escapes ? &*escapes : nullptr);
    const std::string_view parsed = escapes ? std::string_view(escapes->text) : text;
    return Json::sax_parse(parsed.begin(), parsed.end(), &builder);
}

// The header read the quick way when the manifest is as the writers lay it
// out: the members before it through the general parser, the entries by
// WrittenManifest. False, with nothing kept, when it is not.
bool parse_written(std::string_view text, Json& j, ManifestTable& table, HeaderContent content) {
    ManifestTable entries;
    const std::optional<std::size_t> cut =
        WrittenManifest::read(text, content == HeaderContent::Table ? &entries : nullptr);
    if (!cut) return false;
    std::string head(text.substr(0, *cut));
    head += '}';
    ManifestTable none;
    Json fields;
    try {
        if (!parse_general(head, fields, none, HeaderContent::WithoutManifest) ||
            !fields.is_object())
            return false;
    } catch (const std::exception&) {
        return false;  // the general parser reads the whole text and says why
    }
    j = std::move(fields);
    table = std::move(entries);
    return true;
}

std::optional<HeaderRecord> finish_record(internal::LargeBytes raw, int magic_len,
                                          std::uint32_t hlen, std::uint32_t ver,
                                          HeaderContent content) noexcept {
    try {
        // A manifest tree costs several hundred bytes per entry.
        if (content == HeaderContent::Whole && hlen > MAX_TREE_HEADER_LEN) return std::nullopt;
        HeaderRecord rec;
        Json j;
        {
            const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
            const bool quick =
                content != HeaderContent::Whole && parse_written(text, j, rec.manifest, content);
            if (!quick && !parse_general(text, j, rec.manifest, content)) return std::nullopt;
        }
        if (!j.is_object()) return std::nullopt;
        if (!j.contains("salt_b64")) return std::nullopt;
        rec.fields = std::move(j);
        if (rec.is_stream()) {
            if (!rec.fields.contains("nonce_prefix_b64")) return std::nullopt;
        } else if (!rec.fields.contains("iv_b64")) {
            return std::nullopt;
        }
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
        f.seek(static_cast<std::uint64_t>(mlen));
        std::uint8_t fields[6];
        if (f.read(fields) < 6) return std::nullopt;
        const std::uint32_t ver = load_be16(fields);
        const std::uint32_t hlen = load_be32(fields + 2);
        if (!valid_prefix(ver, hlen)) return std::nullopt;
        // Do not allocate more than the file can hold.
        if (f.size() < static_cast<std::uint64_t>(mlen) + 6 + hlen) return std::nullopt;
        internal::LargeBytes raw(hlen);
        if (f.read(raw) < hlen) return std::nullopt;
        return finish_record(std::move(raw), mlen, hlen, ver, content);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<HeaderRecord> parse_container_header(ByteView bytes, HeaderContent content) noexcept {
    try {
        int mlen = magic_length(bytes.data(), bytes.size());
        if (mlen == 0) return std::nullopt;
        auto m = static_cast<std::size_t>(mlen);
        if (bytes.size() < m + 6) return std::nullopt;
        const std::uint8_t* p = bytes.data() + m;
        const std::uint32_t ver = load_be16(p);
        const std::uint32_t hlen = load_be32(p + 2);
        if (!valid_prefix(ver, hlen)) return std::nullopt;
        if (bytes.size() - m - 6 < hlen) return std::nullopt;
        internal::LargeBytes raw(p + 6, p + 6 + hlen);
        return finish_record(std::move(raw), mlen, hlen, ver, content);
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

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

void append_json_name(std::string& out, std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(name.substr(i));
            if (n > 0) {
                out.append(name, i, n);
                i += n;
            } else {
                out += "\\udc";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string serialize_header(const Json& header) {
    std::string out;
    serialize_into(header, out);
    return out;
}

Bytes container_prefix(std::string_view magic, std::uint16_t version, std::uint32_t header_len) {
    Bytes out(magic.begin(), magic.end());
    out.resize(magic.size() + 6);
    store_be16(out.data() + magic.size(), version);
    store_be32(out.data() + magic.size() + 2, header_len);
    return out;
}

std::int64_t header_whole_number(const Json& fields, const char* key, std::int64_t default_value) {
    auto it = fields.find(key);
    if (it == fields.end()) return default_value;
    const Json& v = *it;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d))
            throw ValueError(std::string("cannot convert float to integer: ") + key);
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
            bool ok = !digits.empty() && digits.front() != '_' && digits.back() != '_';
            for (std::size_t i = 0; ok && i < digits.size(); ++i) {
                char c = digits[i];
                if (c == '_') {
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
