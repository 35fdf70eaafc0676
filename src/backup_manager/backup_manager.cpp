#include "veldran/backup_manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/exclusive_temp.hpp"
#include "backup_core/platform/large_buffer.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "backup_manager/history_scan.hpp"

namespace vdr {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLoadErrorChars = 50;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------
// Small text helpers

// First `count` code points of a UTF-8 text.
[[nodiscard]] std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(text.substr(0, pos));
}

// An exception's description without the library's "[json.exception.…] " tag.
[[nodiscard]] std::string describe(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Shortest text that reads back to the same number: 30 -> "30", 7.5 -> "7.5".
[[nodiscard]] std::string shortest_number(double value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

// Text of a value as a console line shows it.
[[nodiscard]] std::string display_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dump_history_json(value);
}

// ---------------------------------------------------------------------------
// Clock

[[nodiscard]] std::tm local_tm(std::time_t secs) {
    std::tm out{};
    if (::localtime_r(&secs, &out) == nullptr) throw ValueError("heure locale indisponible");
    return out;
}

[[nodiscard]] std::string format_tm(const std::tm& tm, const char* format) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Current local time "YYYY-MM-DDTHH:MM:SS[.ffffff]" (fraction left out when zero).
[[nodiscard]] std::string local_time_micro() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    auto secs = micros / 1000000;
    auto frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::string text = format_tm(local_tm(static_cast<std::time_t>(secs)), "%Y-%m-%dT%H:%M:%S");
    if (frac != 0) {
        char buf[16];
        (void)std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));  // fits
        text += buf;
    }
    return text;
}

[[nodiscard]] double now_epoch_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

// ---------------------------------------------------------------------------
// ISO 8601 date and time -> seconds since the epoch

class IsoCursor {
  public:
    explicit IsoCursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool done() const { return pos_ == text_.size(); }
    [[nodiscard]] char peek() const { return done() ? '\0' : text_[pos_]; }
    [[nodiscard]] bool peek_digit() const { return peek() >= '0' && peek() <= '9'; }

    [[nodiscard]] bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    // Exactly `count` digits as a number.
    [[nodiscard]] std::optional<int> digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!peek_digit()) return std::nullopt;
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }

    // A decimal fraction after its separator: one digit or more.
    [[nodiscard]] std::optional<double> fraction() {
        double value = 0;
        double scale = 0.1;
        const std::size_t start = pos_;
        while (peek_digit()) {
            value += (text_[pos_++] - '0') * scale;
            scale /= 10;
        }
        if (pos_ == start) return std::nullopt;
        return value;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct IsoDateTime {
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    double fraction = 0;
    std::optional<double> offset_seconds;  // east of UTC; absent for local time
};

[[nodiscard]] bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

[[nodiscard]] int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD" or "YYYYMMDD".
[[nodiscard]] bool parse_date(IsoCursor& in, IsoDateTime& out) {
    const auto year = in.digits(4);
    if (!year) return false;
    const bool extended = in.take('-');
    const auto month = in.digits(2);
    if (!month || (extended && !in.take('-'))) return false;
    const auto day = in.digits(2);
    if (!day || *year < 1 || *month < 1 || *month > 12) return false;
    if (*day < 1 || *day > days_in_month(*year, *month)) return false;
    out.year = *year;
    out.month = *month;
    out.day = *day;
    return true;
}

// "HH[:MM[:SS[.f…]]]" or "HH[MM[SS[.f…]]]".
[[nodiscard]] bool parse_time(IsoCursor& in, IsoDateTime& out) {
    const auto hour = in.digits(2);
    if (!hour || *hour > 23) return false;
    out.hour = *hour;
    const bool extended = in.peek() == ':';
    auto next_field = [&]() -> std::optional<int> {
        if (extended ? !in.take(':') : !in.peek_digit()) return -1;  // field absent
        return in.digits(2);
    };
    const auto minute = next_field();
    if (!minute || *minute > 59) return false;
    if (*minute < 0) return true;
    out.minute = *minute;
    const auto second = next_field();
    if (!second || *second > 59) return false;
    if (*second < 0) return true;
    out.second = *second;
    if (in.take('.') || in.take(',')) {
        const auto fraction = in.fraction();
        if (!fraction) return false;
        out.fraction = *fraction;
    }
    return true;
}

// "+HH[:MM[:SS[.f…]]]", "+HHMM" or the same with "-".
[[nodiscard]] bool parse_offset(IsoCursor& in, IsoDateTime& out) {
    int sign = 1;
    if (in.take('-')) {
        sign = -1;
    } else if (!in.take('+')) {
        return false;
    }
    IsoDateTime hms;
    if (!parse_time(in, hms)) return false;
    out.offset_seconds = sign * (hms.hour * 3600.0 + hms.minute * 60.0 + hms.second + hms.fraction);
    return true;
}

[[nodiscard]] std::optional<IsoDateTime> parse_iso(std::string_view text) {
    IsoCursor in(text);
    IsoDateTime out;
    if (!parse_date(in, out)) return std::nullopt;
    if (in.done()) return out;  // a date alone: midnight
    if (!in.take('T') && !in.take('t') && !in.take(' ')) return std::nullopt;
    if (!parse_time(in, out)) return std::nullopt;
    if (!in.done() && !parse_offset(in, out)) return std::nullopt;
    if (!in.done()) return std::nullopt;
    return out;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
[[nodiscard]] std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

[[nodiscard]] std::optional<double> to_epoch_seconds(const IsoDateTime& t) {
    if (t.offset_seconds) {
        const auto days = days_from_civil(t.year, t.month, t.day);
        const double wall =
            static_cast<double>(days) * 86400.0 + t.hour * 3600.0 + t.minute * 60.0 + t.second;
        return wall - *t.offset_seconds + t.fraction;
    }
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t secs = std::mktime(&tm);
    if (secs == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<double>(secs) + t.fraction;
}

// A "timestamp" value as an instant; nothing when it does not parse. Every
// "Z" stands for "+00:00"; a value without offset is local time.
[[nodiscard]] std::optional<double> timestamp_seconds(std::string text) {
    for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos)) {
        text.replace(pos, 1, "+00:00");
        pos += 6;
    }
    const auto parsed = parse_iso(text);
    if (!parsed) return std::nullopt;
    return to_epoch_seconds(*parsed);
}

// ---------------------------------------------------------------------------
// Files

void write_all(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("écriture de " + path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Flushes and closes; a delayed write error surfaces here.
void sync_and_close(UniqueFd fd, const std::string& path) {
    if (::fsync(fd.get()) != 0) throw_errno("synchronisation de " + path, errno);
    if (::close(fd.release()) != 0) throw_errno("fermeture de " + path, errno);
}

// Makes a rename in the folder durable. Best effort: some file systems
// refuse to sync a folder, and the new file is already in place.
void sync_parent_folder(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Deepest nesting accepted in the history file.
constexpr int kMaxHistoryDepth = 256;
// Largest history file read: some 140,000 records. Anything larger is not
// read at all (a link to /dev/zero, a runaway file); it is moved aside at
// the next save.
constexpr std::uint64_t kMaxHistoryBytes = std::uint64_t{64} << 20;

// The history file as found on disk.
struct DiskHistory {  // NOLINT(bugprone-exception-escape): Json's moves are noexcept
    enum class State { missing, loaded, unreadable };
    State state = State::missing;
    Json map;                          // loaded: the top-level object
    std::string text;                  // loaded: the file's bytes it was read from
    std::string error;                 // unreadable: why
    std::optional<std::string> bytes;  // unreadable: the file's bytes, when they could be read
    // unreadable: not a regular file (a link, a FIFO, a device) or too large
    // to read; it is renamed aside rather than copied.
    bool move_aside = false;
};

// Builds the JSON tree in one pass, linear in the text: the members of an
// object are appended in order with an index of their names kept while the
// object is open, instead of a search of the members before each one (the
// ordered map's own insertion, quadratic for a history of many records). A
// name given twice keeps its first place and takes the last value, as the
// library's own parser does.
// Given a record sink, it never builds the top-level object: each of its
// members is handed over as soon as it is complete, so a long history is
// read in the memory of one record (the top level must then be an object).
// Its implicit members only build and destroy JSON values.
class LinearJsonBuilder final  // NOLINT(bugprone-exception-escape)
    : public nlohmann::json_sax<Json> {
  public:
    using RecordSink = std::function<void(std::string& id, Json& record)>;

    LinearJsonBuilder() = default;  // NOLINT(bugprone-exception-escape): builds empty values
    explicit LinearJsonBuilder(RecordSink sink) : sink_(std::move(sink)) {}

    Json result;

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t /*elements*/) override { return open(Json::object()); }
    bool key(string_t& name) override {
        Frame& f = stack_.back();
        if (streaming_top(f)) {
            record_id_ = std::move(name);
            record_ = Json();
            f.slot = &record_;
            return true;
        }
        auto& members = f.members;
        std::size_t at = members.size();
        if (members.size() < kIndexFrom) {
            // A record's few members: compared in turn, no index to build.
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) at = i;
        } else {
            if (f.index.empty())
                for (std::size_t i = 0; i < members.size(); ++i)
                    f.index.emplace(members[i].first, i);
            at = f.index.try_emplace(name, members.size()).first->second;
        }
        if (at == members.size()) members.emplace_back(std::move(name), Json());
        f.slot = &members[at].second;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& e) override {
        throw ValueError(describe(e));
    }

  private:
    // Objects of at least this many members are searched through an index.
    static constexpr std::size_t kIndexFrom = 32;

    struct Frame {
        Json* value;
        Json* slot = nullptr;  // objects: the member whose value comes next
        // Objects: the members gathered while the object is open. The map's
        // own elements have a constant name, so each growth of its storage
        // would copy every record already read; these move, and the map is
        // filled once, at its final size, when the object closes.
        std::vector<std::pair<std::string, Json>> members;
        std::unordered_map<std::string, std::size_t> index;
    };

    [[nodiscard]] bool streaming_top(const Frame& f) const {
        return sink_ && &f == &stack_.front();
    }
    // The top level, when records are streamed, must be an object.
    void check_top(const Json& first) const {
        if (sink_ && stack_.empty() && !first.is_object())
            throw ValueError("le contenu n'est pas un objet JSON mais " +
                             std::string(first.type_name()));
    }
    // A member of the top level is complete: hand it over.
    void record_done() {
        if (sink_ && stack_.size() == 1) {
            sink_(record_id_, record_);
            record_ = Json();
        }
    }

    // Where the next value goes.
    Json* target() {
        if (stack_.empty()) return &result;
        Frame& f = stack_.back();
        if (f.value->is_object()) return f.slot;
        f.value->push_back(Json());
        return &f.value->back();
    }
    bool put(Json v) {
        check_top(v);
        *target() = std::move(v);
        record_done();
        return true;
    }
    bool open(Json empty) {
        // Records nest a few levels; a file nested thousands deep is refused
        // before its tree is built (copying such a tree recurses as deep).
        if (stack_.size() >= static_cast<std::size_t>(kMaxHistoryDepth))
            throw ValueError("imbrication trop profonde (plus de " +
                             std::to_string(kMaxHistoryDepth) + " niveaux)");
        check_top(empty);
        Json* at = target();
        *at = std::move(empty);
        Frame frame{at, nullptr, {}, {}};
        if (!pool_.empty()) {  // storage of an object already closed
            frame.members = std::move(pool_.back());
            pool_.pop_back();
        }
        stack_.push_back(std::move(frame));
        return true;
    }
    bool close() {
        Frame& f = stack_.back();
        if (f.value->is_object() && !streaming_top(f)) {
            auto& out = f.value->get_ref<Json::object_t&>();
            out.reserve(f.members.size());
            for (auto& [name, value] : f.members)
                out.Container::emplace_back(std::move(name), std::move(value));
            f.members.clear();
            if (f.members.capacity() > 0 && f.members.capacity() <= kPooledMembers)
                pool_.push_back(std::move(f.members));
        }
        stack_.pop_back();
        record_done();
        return true;
    }

    // Member lists up to this many are kept for the next objects.
    static constexpr std::size_t kPooledMembers = 64;

    RecordSink sink_;
    std::vector<std::vector<std::pair<std::string, Json>>> pool_;
    std::string record_id_;  // streaming: the member being read
    Json record_;
    std::vector<Frame> stack_;
};

[[nodiscard]] Json parse_linear(std::string_view text) {
    LinearJsonBuilder builder;
    (void)Json::sax_parse(text, &builder);
    return std::move(builder.result);
}

// Reads at most `limit` + 1 bytes: one more says the file is too large.
[[nodiscard]] std::string read_bytes(const std::string& path, int fd, std::uint64_t limit,
                                     std::uint64_t expected) {
    std::string bytes;
    // One byte more tells a file grown past the limit; the spare bytes
    // after the text let a parser read it in place.
    constexpr std::size_t kSpare = 64;
    bytes.reserve(static_cast<std::size_t>(std::min(expected, limit) + 1 + kSpare));
    char buf[65536];
    while (bytes.size() <= limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - bytes.size()));
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("lecture de " + path, errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

[[nodiscard]] std::string too_large_text() {
    return "fichier trop volumineux (plus de " + std::to_string(kMaxHistoryBytes >> 20) + " Mio)";
}

// What a listing reads of a record.
constexpr std::array<std::string_view, 9> kListedMembers = {
    "name",     "source",    "size",      "files_count",  "timestamp",
    "duration", "speed_bps", "file_path", "registered_at"};

// Without a sink, the loaded history's tree is `map`; with one, each record
// goes to the sink as it is read and `map` stays empty (nor is `text` kept);
// `restart` then tells the sink's owner to forget what it was handed, when
// the fast reading gives up and the full one starts over.
[[nodiscard]] DiskHistory read_history(const std::string& path,
                                       const internal::HistoryRecordSink& sink = nullptr,
                                       const std::function<void()>& restart = nullptr) {
    DiskHistory out;
    out.state = DiskHistory::State::unreadable;
    try {
        // Never through a link, never waiting on a FIFO or a device.
        const UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR) return DiskHistory{};
            if (errno == ELOOP) {
                out.error = "pas un fichier ordinaire (lien symbolique)";
                out.move_aside = true;
                return out;
            }
            throw_errno("ouverture de " + path, errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_errno("état de " + path, errno);
        if (S_ISDIR(st.st_mode)) throw IoError("c'est un dossier, pas un fichier");
        if (!S_ISREG(st.st_mode)) {
            out.error = S_ISFIFO(st.st_mode) ? "pas un fichier ordinaire (tube nommé)"
                                             : "pas un fichier ordinaire (périphérique)";
            out.move_aside = true;
            return out;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kMaxHistoryBytes) {
            out.error = too_large_text();
            out.move_aside = true;
            return out;
        }
        if (sink) {
            // The members a listing reads, through the fast reader, as the
            // file is read; whatever it does not take goes through the full
            // reader, which says why.
            std::uint64_t read_so_far = 0;
            const internal::HistoryTextSource source = [&](std::span<char> into) -> std::size_t {
                if (read_so_far > kMaxHistoryBytes) return 0;
                for (;;) {
                    const ssize_t n = ::read(fd.get(), into.data(), into.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw_errno("lecture de " + path, errno);
                    read_so_far += static_cast<std::uint64_t>(n);
                    return read_so_far > kMaxHistoryBytes ? 0 : static_cast<std::size_t>(n);
                }
            };
            const bool fast =
                internal::scan_history_records(source, kListedMembers, kMaxHistoryDepth / 2, sink);
            if (read_so_far <= kMaxHistoryBytes && !fast) {
                if (restart) restart();
                if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw_errno("lecture de " + path, errno);
                const std::string bytes = read_bytes(path, fd.get(), kMaxHistoryBytes,
                                                     static_cast<std::uint64_t>(st.st_size));
                read_so_far = bytes.size();
                if (read_so_far <= kMaxHistoryBytes) {
                    std::string_view text = bytes;
                    if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
                    std::array<internal::MemberView, kListedMembers.size()> members;
                    LinearJsonBuilder builder([&](std::string& id, Json& record) {
                        sink(id, internal::view_of(record, kListedMembers, members));
                    });
                    (void)Json::sax_parse(text, &builder);
                }
            }
            if (read_so_far > kMaxHistoryBytes) {  // it grew meanwhile
                if (restart) restart();
                out.error = too_large_text();
                out.move_aside = true;
                return out;
            }
            out.state = DiskHistory::State::loaded;
            return out;
        }
        out.bytes =
            read_bytes(path, fd.get(), kMaxHistoryBytes, static_cast<std::uint64_t>(st.st_size));
        if (out.bytes->size() > kMaxHistoryBytes) {  // it grew meanwhile
            out.bytes.reset();
            out.error = too_large_text();
            out.move_aside = true;
            return out;
        }
        std::string_view text = *out.bytes;
        if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
        Json value = parse_linear(text);
        if (!value.is_object()) {
            throw ValueError("le contenu n'est pas un objet JSON mais " +
                             std::string(value.type_name()));
        }
        out.map = std::move(value);
        out.text = std::move(*out.bytes);
        out.bytes.reset();
        out.state = DiskHistory::State::loaded;
    } catch (const std::exception& e) {
        out.error = describe(e);
    }
    return out;
}

// Keeps an unreadable history aside, as "<path>.corrupt-<YYYYmmdd-HHMMSS>"
// (with "-<n>" appended when that name is taken), so that replacing the
// file never destroys it: a copy of its bytes, or the entry itself renamed
// when it is not a regular file or too large to read. Returns the new path.
[[nodiscard]] std::string keep_aside(const std::string& path, const DiskHistory& disk) {
    if (!disk.bytes && !disk.move_aside) {
        throw IoError("historique illisible impossible à conserver (" + disk.error +
                      "), il n'est pas remplacé");
    }
    const std::string stamp = format_tm(local_tm(std::time(nullptr)), "%Y%m%d-%H%M%S");
    const std::string base = path + ".corrupt-" + stamp;
    for (int n = 0; n < 1000; ++n) {
        std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
        if (disk.move_aside) {
            const int err = publish_file_exclusive(path, candidate);
            if (err == EEXIST) continue;
            if (err != 0)
                throw_errno(
                    std::string("déplacement de ").append(path).append(" en ").append(candidate),
                    err);
            return candidate;
        }
        UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            throw_errno("création de " + candidate, errno);
        }
        write_all(fd.get(), *disk.bytes, candidate);
        sync_and_close(std::move(fd), candidate);
        return candidate;
    }
    throw IoError("aucun nom libre pour conserver " + path);
}

// Writes "<path>.tmp" (created exclusively and locked, like a container's),
// syncs it and renames it over `path`.
void replace_file(const std::string& path, std::string_view bytes) {
    internal::ExclusiveTempFile tmp = internal::ExclusiveTempFile::create(
        path + ".tmp", 0600, "un autre processus écrit déjà l'historique");
    tmp.file().write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    tmp.commit(path);
    sync_parent_folder(path);
}

// Exclusive advisory lock on a side file, held while the object lives.
class FileLock {
  public:
    explicit FileLock(const std::string& path)
        // Never through a link: one planted here would have its target created.
        : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (!fd_ && errno == ELOOP)
            throw IoError("le verrou " + path + " est un lien symbolique : refusé");
        if (!fd_) throw_errno("ouverture du verrou " + path, errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            // File systems without locks: carry on unlocked rather than never saving.
            if (errno == ENOLCK || errno == EOPNOTSUPP) break;
            throw_errno("verrouillage de " + path, errno);
        }
    }

  private:
    UniqueFd fd_;  // closing it releases the lock
};

// Member name -> member, for the lookups of one merge.
[[nodiscard]] std::unordered_map<std::string_view, const Json*> index_of(const Json& map) {
    std::unordered_map<std::string_view, const Json*> index;
    index.reserve(map.size());
    for (const auto& [id, record] : map.get_ref<const Json::object_t&>())
        index.emplace(id, &record);
    return index;
}

// Three-way merge of the history. `base` is what this store last read or
// wrote, `ours` its map now, `theirs` the file's current content. Records
// this store added or changed win; records it removed stay removed; the
// rest follows the file. Order: the file's, then this store's new IDs.
// Linear in the number of records.
[[nodiscard]] Json merge_histories(const Json& base, const Json& ours, const Json& theirs) {
    const auto base_index = index_of(base);
    const auto our_index = index_of(ours);
    const auto their_index = index_of(theirs);
    auto changed_here = [&](const std::string& id, const Json& record) {
        const auto old = base_index.find(id);
        return old == base_index.end() || *old->second != record;
    };
    Json merged = Json::object();
    auto& out = merged.get_ref<Json::object_t&>();
    out.reserve(theirs.size() + ours.size());
    for (const auto& [id, record] : theirs.get_ref<const Json::object_t&>()) {
        const auto mine = our_index.find(id);
        if (mine != our_index.end() && changed_here(id, *mine->second)) {
            out.Container::emplace_back(id, *mine->second);
        } else if (mine == our_index.end() && base_index.contains(id)) {
            continue;  // removed by this store
        } else {
            out.Container::emplace_back(id, record);
        }
    }
    for (const auto& [id, record] : ours.get_ref<const Json::object_t&>()) {
        if (!their_index.contains(id) && changed_here(id, record))
            out.Container::emplace_back(id, record);
    }
    return merged;
}

// ---------------------------------------------------------------------------
// Numbers of the records

[[nodiscard]] double number_of(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return 0;
    if (!it->is_number()) {
        throw ValueError(std::string("\"") + key + "\" n'est pas un nombre (" + it->type_name() +
                         ")");
    }
    return it->get<double>();
}

// A sum that stays an integer while every term is one.
class NumberSum {
  public:
    void add(const Json& value, const char* key) {
        if (!value.is_number()) {
            throw ValueError(std::string("\"") + key + "\" n'est pas un nombre (" +
                             value.type_name() + ")");
        }
        if (!fractional_ && value.is_number_integer()) {
            std::int64_t term = 0;
            const bool fits =
                value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT64_MAX : true;
            if (fits) {
                term = value.is_number_unsigned()
                           ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                           : value.get<std::int64_t>();
                if (!__builtin_add_overflow(integer_, term, &integer_)) return;
            }
        }
        if (!fractional_) real_ = static_cast<double>(integer_);
        fractional_ = true;
        real_ += value.get<double>();
    }
    [[nodiscard]] double as_double() const {
        return fractional_ ? real_ : static_cast<double>(integer_);
    }
    [[nodiscard]] Json as_json() const { return fractional_ ? Json(real_) : Json(integer_); }

  private:
    std::int64_t integer_ = 0;
    double real_ = 0;
    bool fractional_ = false;
};

// Plain ordering of two "timestamp" values; values of different kinds do
// not compare.
[[nodiscard]] bool timestamp_less(const Json& a, const Json& b) {
    if (a.is_string() && b.is_string())
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
    if (a.is_boolean() && b.is_boolean()) return !a.get<bool>() && b.get<bool>();
    throw ValueError(std::string("horodatages non comparables (") + a.type_name() + " et " +
                     b.type_name() + ")");
}

[[nodiscard]] const Json& require_object(const Json& value, const std::string& id) {
    if (!value.is_object()) {
        throw ValueError("l'enregistrement " + id + " n'est pas un objet JSON (" +
                         value.type_name() + ")");
    }
    return value;
}

[[nodiscard]] Json compute_stats(const Json& backups) {
    if (!backups.is_object()) throw ValueError("l'historique n'est pas un objet JSON");
    NumberSum size, files, duration;
    std::optional<Json> last;
    std::size_t count = 0;
    for (const auto& [id, value] : backups.items()) {
        const Json& record = require_object(value, id);
        ++count;
        auto add = [&record](NumberSum& sum, const char* key) {
            const auto it = record.find(key);
            if (it != record.end()) sum.add(*it, key);
        };
        add(size, "size");
        add(files, "files_count");
        add(duration, "duration");
        const auto ts = record.find("timestamp");
        const Json stamp = ts == record.end() ? Json("") : *ts;
        if (!last || timestamp_less(*last, stamp)) last = stamp;
    }
    const auto average = [count](const NumberSum& sum) {
        return count == 0 ? Json(0) : Json(sum.as_double() / static_cast<double>(count));
    };
    Json stats = Json::object();
    stats["total_backups"] = count;
    stats["total_size"] = size.as_json();
    stats["total_size_gb"] = size.as_double() / 1073741824.0;
    stats["total_files"] = files.as_json();
    stats["total_duration"] = duration.as_json();
    stats["avg_size"] = average(size);
    stats["avg_files"] = average(files);
    stats["avg_duration"] = average(duration);
    stats["last_backup"] = last ? *last : Json("Aucun");
    return stats;
}

// The ID a record is filed under: a non-empty "backup_id", else a non-empty "id".
[[nodiscard]] std::optional<std::string> record_id(const Json& metadata) {
    for (const char* key : {"backup_id", "id"}) {
        const auto it = metadata.find(key);
        if (it != metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace

std::string dump_history_json(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

BackupManager::BackupManager(std::string file) : db_file(std::move(file)), backups(Json::object()) {
    load_database();
}

void BackupManager::load_database() {
    DiskHistory disk = read_history(db_file);
    switch (disk.state) {
        case DiskHistory::State::missing:
            console_line("  -> Nouvelle base de données créée");
            break;
        case DiskHistory::State::loaded:
            backups = std::move(disk.map);
            saved_text_ = std::move(disk.text);
            console_line("  -> Base de données chargée (" + std::to_string(backups.size()) +
                         " backups)");
            break;
        case DiskHistory::State::unreadable:
            // The file stays where it is; the first save copies it aside.
            load_error = utf8_prefix(disk.error, kLoadErrorChars);
            console_line("  -> Nouvelle base de données créée (erreur: " + *load_error + ")");
            break;
    }
}

void BackupManager::write_merged() {
    if (!backups.is_object()) throw ValueError("l'historique en mémoire n'est pas un objet JSON");
    const FileLock lock(db_file + ".lock");
    const DiskHistory disk = read_history(db_file);
    // The merge's base is the text this store last read or wrote, parsed
    // again only when the file has changed since: most often nobody else
    // wrote, and the file's current tree is that base.
    const bool unchanged =
        disk.state == DiskHistory::State::loaded && saved_text_ && disk.text == *saved_text_;
    Json parsed_base;
    if (!unchanged) {
        parsed_base = Json::object();
        if (saved_text_) {
            std::string_view text = *saved_text_;
            if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
            parsed_base = parse_linear(text);
        }
    }
    const Json& base = unchanged ? disk.map : parsed_base;
    Json merged;
    switch (disk.state) {
        case DiskHistory::State::missing:
            merged = merge_histories(base, backups, Json::object());
            break;
        case DiskHistory::State::loaded:
            merged = merge_histories(base, backups, disk.map);
            break;
        case DiskHistory::State::unreadable:
            console_line("  -> Ancien historique illisible conservé: " + keep_aside(db_file, disk));
            merged = backups;
            break;
    }
    std::string text = dump_history_json(merged);
    replace_file(db_file, text);
    backups = std::move(merged);
    saved_text_ = std::move(text);
}

bool BackupManager::save_database() {
    try {
        write_merged();
        return true;
    } catch (const std::exception& e) {
        console_line("ERROR Erreur sauvegarde DB: " + describe(e));
        return false;
    }
}

bool BackupManager::add_backup(nlohmann::ordered_json metadata) {
    try {
        if (!metadata.is_object()) {
            throw ValueError(std::string("les métadonnées ne sont pas un objet JSON (") +
                             metadata.type_name() + ")");
        }
        const std::optional<std::string> id = record_id(metadata);
        if (!id) {
            console_line("ERROR Erreur: backup_id introuvable, backup non enregistré");
            return false;
        }
        metadata["backup_id"] = *id;
        metadata.erase("registered_at");  // the record always ends with it
        metadata["registered_at"] = local_time_micro();
        const auto name_it = metadata.find("name");
        const std::string name = name_it == metadata.end() ? "Sans nom" : display_text(*name_it);
        backups[*id] = std::move(metadata);
        if (!save_database()) {
            console_line("ERROR ERROR sauvegarde base de données");
            return false;
        }
        console_line("  -> Backup enregistré: " + name);
        return true;
    } catch (const std::exception& e) {
        console_line("ERROR Erreur d'enregistrement: " + describe(e));
        return false;
    }
}

std::optional<nlohmann::ordered_json> BackupManager::get_backup(
    const std::string& backup_id) const {
    if (!backups.is_object()) return std::nullopt;
    const auto it = backups.find(backup_id);
    if (it == backups.end()) return std::nullopt;
    return *it;
}

namespace {

[[nodiscard]] Json summary_entry(const std::string& id, const Json& value) {
    const Json& record = require_object(value, id);
    Json entry = Json::object();
    // Its members, and the "path" a listing adds, without a regrowth.
    entry.get_ref<Json::object_t&>().reserve(11);
    entry["id"] = id;
    entry["name"] = record.value("name", Json("Inconnu"));
    entry["source"] = record.value("source", Json("Inconnu"));
    entry["size"] = record.value("size", Json(0));
    entry["size_mb"] = number_of(record, "size") / 1048576.0;
    entry["files"] = record.value("files_count", Json(0));
    entry["timestamp"] = record.value("timestamp", Json("Inconnu"));
    entry["duration"] = record.value("duration", Json(0));
    entry["speed_mbps"] = number_of(record, "speed_bps") / 1048576.0;
    return entry;
}

}  // namespace

std::vector<nlohmann::ordered_json> BackupManager::list_backups() const {
    if (!backups.is_object()) throw ValueError("l'historique n'est pas un objet JSON");
    std::vector<Json> entries;
    entries.reserve(backups.size());
    for (const auto& [id, value] : backups.items()) entries.push_back(summary_entry(id, value));
    return entries;
}

std::vector<nlohmann::ordered_json> BackupManager::list_backups(
    std::vector<std::string>& skipped) const {
    if (!backups.is_object()) throw ValueError("l'historique n'est pas un objet JSON");
    std::vector<Json> entries;
    entries.reserve(backups.size());
    for (const auto& [id, value] : backups.items()) {
        try {
            entries.push_back(summary_entry(id, value));
        } catch (const std::exception& e) {
            skipped.push_back(id + " : " + describe(e));
        }
    }
    return entries;
}

namespace {

[[nodiscard]] std::string sort_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

namespace {

// A record's sort key, "timestamp|registered_at", in two pieces.
struct SortKey {
    std::string_view stamp;
    std::string_view registered;

    [[nodiscard]] std::size_t size() const noexcept { return stamp.size() + 1 + registered.size(); }
    [[nodiscard]] unsigned char operator[](std::size_t i) const noexcept {
        const char c = i < stamp.size()    ? stamp[i]
                       : i == stamp.size() ? '|'
                                           : registered[i - stamp.size() - 1];
        return static_cast<unsigned char>(c);
    }
};

// Whether `x` sorts after `y`, as their keys written out whole would.
[[nodiscard]] bool sorts_after(const SortKey& x, const SortKey& y) noexcept {
    const std::size_t n = std::min(x.stamp.size(), y.stamp.size());
    if (const int c = x.stamp.substr(0, n).compare(y.stamp.substr(0, n)); c != 0) return c > 0;
    if (x.stamp.size() == y.stamp.size()) return x.registered > y.registered;
    for (std::size_t i = n;; ++i) {
        if (i == x.size()) return false;
        if (i == y.size()) return true;
        if (x[i] != y[i]) return x[i] > y[i];
    }
}

}  // namespace

Json ListedValue::to_json() const {
    if (const std::string_view* t = text()) return Json(std::string(*t));
    return *other();
}

Json HistorySummary::to_json() const {
    Json e = Json::object();
    e.get_ref<Json::object_t&>().reserve(10);
    e["id"] = std::string(id);
    e["name"] = name.to_json();
    e["source"] = source.to_json();
    e["size"] = size.to_json();
    e["size_mb"] = size_mb;
    e["files"] = files.to_json();
    e["timestamp"] = timestamp.to_json();
    e["duration"] = duration.to_json();
    e["speed_mbps"] = speed_mbps;
    e["path"] = path.to_json();
    return e;
}

namespace {

// Where a listing keeps its texts: blocks that never move, so that a view of
// a kept text stays valid as long as its keeper lives, moved or not.
class TextKeeper {
  public:
    // A view of a copy of `text`.
    [[nodiscard]] std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > room_) {
            const std::size_t bytes = std::max(kBlockBytes, text.size());
            blocks_.emplace_back(static_cast<char*>(internal::large_allocate(bytes)),
                                 BlockFree{bytes});
            next_ = blocks_.back().get();
            room_ = bytes;
        }
        char* const at = next_;
        std::copy(text.begin(), text.end(), at);
        next_ += text.size();
        room_ -= text.size();
        return {at, text.size()};
    }
    void clear() noexcept {
        blocks_.clear();
        next_ = nullptr;
        room_ = 0;
    }

  private:
    static constexpr std::size_t kBlockBytes = std::size_t{4} << 20;
    struct BlockFree {
        std::size_t bytes;
        void operator()(char* p) const noexcept { internal::large_deallocate(p, bytes); }
    };
    std::vector<std::unique_ptr<char, BlockFree>> blocks_;
    char* next_ = nullptr;
    std::size_t room_ = 0;
};

template <class T>
using LargeVector = std::vector<T, internal::LargePageAllocator<T>>;

}  // namespace

struct HistoryListing::Storage {
    LargeVector<HistorySummary> entries;
    TextKeeper texts;
};

HistoryListing::HistoryListing() = default;
HistoryListing::HistoryListing(HistoryListing&&) noexcept = default;
HistoryListing& HistoryListing::operator=(HistoryListing&&) noexcept = default;
HistoryListing::~HistoryListing() = default;

namespace {

// What a listing reads of a record, by place (kListedMembers).
enum Listed : std::size_t {
    kName,
    kSource,
    kSize,
    kFilesCount,
    kTimestamp,
    kDuration,
    kSpeed,
    kFilePath,
    kRegistered
};

// A member's number as number_of() reads it.
[[nodiscard]] double number_of(const internal::MemberView& m, const char* key) {
    using Kind = internal::MemberView::Kind;
    if (m.kind == Kind::absent) return 0;
    if (m.kind == Kind::text || !m.other.is_number()) {
        throw ValueError(std::string("\"") + key + "\" n'est pas un nombre (" +
                         (m.kind == Kind::text ? "string" : m.other.type_name()) + ")");
    }
    return m.other.get<double>();
}

// Makes `out` the summary of a record, as summary_entry() makes it, its texts
// kept by `texts`; `stamp` and `registered` get the record's sort key.
void summarise(std::string_view id, const internal::RecordView& record, TextKeeper& texts,
               HistorySummary& out, std::string_view& stamp, std::string_view& registered) {
    if (record.not_an_object != nullptr) {
        throw ValueError("l'enregistrement " + std::string(id) + " n'est pas un objet JSON (" +
                         record.not_an_object->type_name() + ")");
    }
    const auto& m = record.members;
    out.size_mb = number_of(m[kSize], "size") / 1048576.0;
    out.speed_mbps = number_of(m[kSpeed], "speed_bps") / 1048576.0;
    const auto listed = [&](Listed k, ListedValue fallback) {
        switch (m[k].kind) {
            case internal::MemberView::Kind::absent:
                return fallback;
            case internal::MemberView::Kind::text:
                return ListedValue(texts.keep(m[k].text));
            case internal::MemberView::Kind::other:
                break;
        }
        return ListedValue(m[k].other);
    };
    static constexpr std::string_view kUnknown = "Inconnu";
    out.name = listed(kName, ListedValue(kUnknown));
    out.source = listed(kSource, ListedValue(kUnknown));
    out.size = listed(kSize, ListedValue(Json(0)));
    out.files = listed(kFilesCount, ListedValue(Json(0)));
    out.timestamp = listed(kTimestamp, ListedValue(kUnknown));
    out.duration = listed(kDuration, ListedValue(Json(0)));
    out.path = listed(kFilePath, ListedValue(Json(nullptr)));
    if (const std::string_view* text = out.timestamp.text())
        stamp = *text;
    else
        stamp = texts.keep(sort_text(*out.timestamp.other()));
    const internal::MemberView& r = m[kRegistered];
    if (r.kind == internal::MemberView::Kind::text)
        registered = texts.keep(r.text);
    else if (r.kind == internal::MemberView::Kind::other)
        registered = texts.keep(sort_text(r.other));
}

// Record IDs -> their row, by open addressing: one probe sequence in one
// array per lookup, no allocation per ID.
class IdIndex {
  public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The row of `id`, or kNone after filing it under `row`; `id_of` gives
    // the ID of a row filed before.
    template <class IdOf>
    [[nodiscard]] std::uint32_t find_or_add(std::string_view id, std::uint32_t row,
                                            const IdOf& id_of) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::size_t hash = std::hash<std::string_view>{}(id);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.row == kNone) {
                s = Slot{hash, row};
                ++count_;
                return kNone;
            }
            if (s.hash == hash && id_of(s.row) == id) return s.row;
        }
    }
    void clear() noexcept {
        slots_.clear();
        count_ = 0;
    }

  private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t row = kNone;
    };
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(1024, 2 * slots_.size()));
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.row == kNone) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].row != kNone) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace

HistoryListing read_history_listing(const std::string& db_file) {
    HistoryListing listing;
    listing.storage_ = std::make_unique<HistoryListing::Storage>();
    LargeVector<HistorySummary>& summaries = listing.storage_->entries;
    TextKeeper& texts = listing.storage_->texts;
    // One row per record ID, in the file's order; an ID given twice keeps
    // its first place and takes its last record, as loading does.
    struct Row {
        SortKey key;
        std::string_view why;  // when the record could not be summarised
        bool ok = true;
    };
    LargeVector<Row> rows;
    IdIndex index;
    const auto id_of = [&summaries](std::uint32_t row) { return summaries[row].id; };
    // Room for the records a file of this size may hold, reserved but not
    // touched, so that the rows never move as they are read.
    if (struct stat st{}; ::lstat(db_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        constexpr std::uint64_t kLeastRecordBytes = 128;
        const auto expected = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kMaxHistoryBytes) /
            kLeastRecordBytes);
        summaries.reserve(expected);
        rows.reserve(expected);
    }
    HistorySummary again_summary;
    const internal::HistoryRecordSink sink = [&](std::string_view id,
                                                 const internal::RecordView& record) {
        const auto next = static_cast<std::uint32_t>(summaries.size());
        const std::uint32_t again = index.find_or_add(id, next, id_of);
        HistorySummary& summary =
            again == IdIndex::kNone ? summaries.emplace_back() : again_summary;
        Row row;
        try {
            summarise(id, record, texts, summary, row.key.stamp, row.key.registered);
        } catch (const std::exception& e) {
            summary = HistorySummary{};
            row = Row{{}, texts.keep(describe(e)), false};
        }
        if (again == IdIndex::kNone) {
            summary.id = texts.keep(id);
            rows.push_back(row);
            return;
        }
        summary.id = summaries[again].id;
        summaries[again] = std::move(summary);
        summary = HistorySummary{};
        rows[again] = row;
    };
    const auto restart = [&] {
        summaries.clear();
        rows.clear();
        index.clear();
        texts.clear();
    };
    DiskHistory disk = read_history(db_file, sink, restart);
    index.clear();
    if (disk.state == DiskHistory::State::unreadable) {
        restart();
        listing.load_error = utf8_prefix(disk.error, kLoadErrorChars);
        return listing;
    }
    // Newest first; records of one second are told apart by the time they
    // were registered, and equal keys keep the file's order. A history is
    // written oldest first: when every record is newer than the one before,
    // newest first is the file's order backwards.
    std::vector<std::uint32_t> order;
    order.reserve(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) {
        if (rows[i].ok)
            order.push_back(i);
        else
            listing.skipped.push_back(std::string(summaries[i].id) + " : " +
                                      std::string(rows[i].why));
    }
    const bool rising = std::adjacent_find(order.begin(), order.end(), [&](auto a, auto b) {
                            return !sorts_after(rows[b].key, rows[a].key);
                        }) == order.end();
    if (rising && order.size() == summaries.size()) {
        std::reverse(summaries.begin(), summaries.end());
    } else {
        if (rising)
            std::reverse(order.begin(), order.end());
        else
            std::stable_sort(order.begin(), order.end(),
                             [&](auto a, auto b) { return sorts_after(rows[a].key, rows[b].key); });
        LargeVector<HistorySummary> sorted;
        sorted.reserve(order.size());
        for (const std::uint32_t i : order) sorted.push_back(std::move(summaries[i]));
        summaries = std::move(sorted);
    }
    listing.entries = summaries;
    return listing;
}

nlohmann::ordered_json BackupManager::get_stats() const {
    try {
        return compute_stats(backups);
    } catch (const std::exception& e) {
        console_line("ERROR Erreur dans get_stats: " + describe(e));
        Json reduced = Json::object();
        reduced["total_backups"] = 0;
        reduced["total_size"] = 0;
        reduced["total_size_gb"] = 0;
        reduced["total_files"] = 0;
        return reduced;
    }
}

int BackupManager::clear_old_backups(double days) {
    try {
        if (!backups.is_object()) throw ValueError("l'historique n'est pas un objet JSON");
        const double cutoff = now_epoch_seconds() - days * 24 * 60 * 60;
        const Json snapshot = backups;  // removal during the walk is safe
        int removed = 0;
        for (const auto& [id, value] : snapshot.items()) {
            const Json& record = require_object(value, id);
            const auto ts = record.find("timestamp");
            if (ts == record.end() || !ts->is_string()) continue;  // missing, null, 0…: kept
            const auto& text = ts->get_ref<const std::string&>();
            if (text.empty()) continue;
            const std::optional<double> instant = timestamp_seconds(text);
            if (instant && *instant < cutoff) {
                backups.erase(id);
                ++removed;
            }
        }
        if (removed > 0) {
            (void)save_database();
            console_line("  -> " + std::to_string(removed) + " vieux backups supprimés (> " +
                         shortest_number(days) + " jours)");
        }
        return removed;
    } catch (const std::exception& e) {
        console_line("ERROR Erreur nettoyage: " + describe(e));
        return 0;
    }
}

std::string default_history_file() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/veldran/backups.json";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/veldran/backups.json";
    return {};
}

}  // namespace vdr
