#include "backup_manager/history_scan.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vdr::internal {
namespace {

using Json = nlohmann::ordered_json;
namespace dom = simdjson::dom;

// The value as the history's own reader builds it: integers that are not
// negative are unsigned, a member given twice keeps its first place and
// takes its last value.
[[nodiscard]] Json to_json(dom::element e) {
    switch (e.type()) {
        case dom::element_type::NULL_VALUE:
            return Json(nullptr);
        case dom::element_type::BOOL:
            return Json(bool(e.get_bool().value_unsafe()));
        case dom::element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
        }
        case dom::element_type::UINT64:
            return Json(e.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE:
            return Json(e.get_double().value_unsafe());
        case dom::element_type::STRING:
            return Json(std::string(e.get_string().value_unsafe()));
        case dom::element_type::ARRAY: {
            Json out = Json::array();
            const dom::array items = e.get_array().value_unsafe();
            for (const dom::element item : items) out.push_back(to_json(item));
            return out;
        }
        case dom::element_type::OBJECT: {
            Json out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            const dom::object fields = e.get_object().value_unsafe();
            for (const dom::key_value_pair field : fields) {
                const auto same = std::find_if(members.begin(), members.end(),
                                               [&](const auto& m) { return m.first == field.key; });
                if (same != members.end())
                    same->second = to_json(field.value);
                else
                    members.Container::emplace_back(std::string(field.key), to_json(field.value));
            }
            return out;
        }
    }
    return Json(nullptr);
}

}  // namespace

RecordView view_of(Json& record, std::span<const std::string_view> keep,
                   std::span<MemberView> members) {
    for (MemberView& m : members) m.kind = MemberView::Kind::absent;
    if (!record.is_object()) return RecordView{members, &record};
    for (std::size_t k = 0; k < keep.size(); ++k) {
        const auto it = record.find(keep[k]);
        if (it == record.end()) continue;
        MemberView& m = members[k];
        if (it->is_string()) {
            m.kind = MemberView::Kind::text;
            m.text = it->get_ref<const std::string&>();
        } else {
            m.kind = MemberView::Kind::other;
            m.other = *it;
        }
    }
    return RecordView{members, nullptr};
}

namespace {

// Where the records of the top-level object are cut into groups: a group
// ends at the first comma between two records past this many bytes.
constexpr std::size_t kGroupBytes = std::size_t{1} << 20;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

[[nodiscard]] constexpr bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How much is read from the source at a time.
constexpr std::size_t kReadBytes = std::size_t{1} << 20;

// The text read so far and not yet consumed.
class Window {
  public:
    explicit Window(const HistoryTextSource& source) : source_(source) {}

    [[nodiscard]] std::string_view view() const noexcept {
        return {bytes_.data() + begin_, end_ - begin_};
    }
    void consume(std::size_t n) noexcept { begin_ += n; }

    // Reads more of the text after what the window holds; false at its end.
    [[nodiscard]] bool more() {
        if (done_) return false;
        if (begin_ > 0) {
            std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(end_), bytes_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        if (bytes_.size() - end_ < kReadBytes) bytes_.resize(end_ + kReadBytes);
        const std::size_t n = source_(std::span<char>(bytes_).subspan(end_));
        if (n == 0) {
            done_ = true;
            return false;
        }
        end_ += n;
        return true;
    }

    // Skips white space; false when the text ends first.
    [[nodiscard]] bool skip_space() {
        for (;;) {
            const std::string_view v = view();
            const auto* const text = std::find_if_not(v.begin(), v.end(), is_space);
            consume(static_cast<std::size_t>(text - v.begin()));
            if (text != v.end()) return true;
            if (!more()) return false;
        }
    }

  private:
    const HistoryTextSource& source_;
    std::vector<char> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
};

// Where a group of records ends: the comma between two records past
// kGroupBytes, or the top-level object's closing brace. Strings are skipped
// as JSON writes them, so a comma, a bracket or a quote inside one never
// counts. A cut is only a proposal: every group is then parsed in full,
// which refuses anything a wrong cut would produce. Resumable: what was
// scanned stays scanned when more text arrives.
class GroupCut {
  public:
    // The offset in `v` (the window, from the group's start) of the cut, or
    // npos when `v` ends first.
    [[nodiscard]] std::size_t find(std::string_view v) noexcept {
        for (std::size_t i = scanned_; i < v.size(); ++i) {
            if (in_string_) {
                // The string ends at the next quote that an even run of
                // backslashes precedes; the run lies in the string, which
                // lies in `v`.
                const void* const quote = std::memchr(v.data() + i, '"', v.size() - i);
                if (quote == nullptr) break;
                i = static_cast<std::size_t>(static_cast<const char*>(quote) - v.data());
                std::size_t slashes = 0;
                while (i - slashes > string_start_ && v[i - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) in_string_ = false;
                continue;
            }
            switch (v[i]) {
                case '"':
                    in_string_ = true;
                    string_start_ = i + 1;
                    break;
                case '{':
                case '[':
                    ++depth_;
                    break;
                case '}':
                case ']':
                    if (depth_ == 0) return i;
                    --depth_;
                    break;
                case ',':
                    if (depth_ == 0 && i >= kGroupBytes) return i;
                    break;
                default:
                    break;
            }
        }
        scanned_ = v.size();
        return std::string_view::npos;
    }

  private:
    std::size_t scanned_ = 0;
    std::size_t depth_ = 0;
    std::size_t string_start_ = 0;  // in a string: where its text begins
    bool in_string_ = false;
};

// Hands `sink` the members of `group`, an object read from the text,
// reduced as `scan_history_records` says.
void hand_over(const dom::object& group, std::span<const std::string_view> keep,
               std::vector<MemberView>& members, const HistoryRecordSink& sink) {
    for (const dom::key_value_pair member : group) {
        for (MemberView& m : members) m.kind = MemberView::Kind::absent;
        RecordView view{members, nullptr};
        Json not_an_object;
        if (member.value.type() == dom::element_type::OBJECT) {
            const dom::object fields = member.value.get_object().value_unsafe();
            for (const dom::key_value_pair field : fields) {
                const auto at = std::find(keep.begin(), keep.end(), field.key);
                if (at == keep.end()) continue;
                MemberView& m = members[static_cast<std::size_t>(at - keep.begin())];
                if (field.value.type() == dom::element_type::STRING) {
                    m.kind = MemberView::Kind::text;
                    m.text = field.value.get_string().value_unsafe();
                } else {
                    m.kind = MemberView::Kind::other;
                    m.other = to_json(field.value);
                }
            }
        } else {
            not_an_object = to_json(member.value);
            view.not_an_object = &not_an_object;
        }
        sink(member.key, view);
    }
}

}  // namespace

bool scan_history_records(const HistoryTextSource& source, std::span<const std::string_view> keep,
                          std::size_t max_depth, const HistoryRecordSink& sink) {
    // The records are read a group at a time, each group as an object of its
    // own, so the memory held stays the size of one group however long the
    // history is.
    Window window(source);
    while (window.view().size() < kUtf8Bom.size() && window.more()) {
    }
    if (window.view().starts_with(kUtf8Bom)) window.consume(kUtf8Bom.size());
    if (!window.skip_space() || window.view().front() != '{') return false;
    window.consume(1);
    dom::parser parser;
    if (parser.allocate(kGroupBytes + kReadBytes, max_depth) != simdjson::SUCCESS) return false;
    std::vector<char> buffer;
    std::vector<MemberView> views(keep.size());
    for (bool first = true;; first = false) {
        GroupCut cut;
        std::size_t end = 0;
        while ((end = cut.find(window.view())) == std::string_view::npos)
            if (!window.more()) return false;
        const std::string_view members = window.view().substr(0, end);
        const bool last = window.view()[end] == '}';
        if (!last && window.view()[end] != ',') return false;
        if (std::all_of(members.begin(), members.end(), is_space)) {
            // Only an object with no member at all has an empty group.
            if (!(last && first)) return false;
        } else {
            buffer.resize(members.size() + 2 + simdjson::SIMDJSON_PADDING);
            buffer[0] = '{';
            std::copy(members.begin(), members.end(), buffer.begin() + 1);
            buffer[members.size() + 1] = '}';
            dom::element root;
            dom::object group;
            if (parser.parse(buffer.data(), members.size() + 2, false).get(root) !=
                    simdjson::SUCCESS ||
                root.get_object().get(group) != simdjson::SUCCESS)
                return false;
            hand_over(group, keep, views, sink);
        }
        window.consume(end + 1);
        if (last) break;
    }
    // Nothing but white space after the object.
    return !window.skip_space();
}

}  // namespace vdr::internal
