// A fast reading of the history file's records for listings: the text is
// parsed by simdjson, and each record is handed over as a view of the few
// members a listing reads. Internal to the history store.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace vdr::internal {

// A member of a record as a listing reads it.
struct MemberView {  // NOLINT(bugprone-exception-escape): its members only build null values
    enum class Kind { absent, text, other };
    Kind kind = Kind::absent;
    std::string_view text;         // Kind::text: the string's value
    nlohmann::ordered_json other;  // Kind::other: the value
};

// One record: its members named in the reader's `keep`, in that order (given
// twice, a member's last value counts). When the record is not an object,
// `not_an_object` holds the value and every member is absent.
struct RecordView {
    std::span<const MemberView> members;
    const nlohmann::ordered_json* not_an_object = nullptr;
};

// Views are valid during the call only.
using HistoryRecordSink = std::function<void(std::string_view id, const RecordView& record)>;
// Fills the span with the text's next bytes and returns how many; 0 at its
// end. May throw.
using HistoryTextSource = std::function<std::size_t(std::span<char> into)>;

// The view of `record`, a value the full reader built, reduced to the
// members named in `keep`; `members` must have room for one per name.
[[nodiscard]] RecordView view_of(nlohmann::ordered_json& record,
                                 std::span<const std::string_view> keep,
                                 std::span<MemberView> members);

// Reads the history's text from `source` (after a byte order mark, if any)
// and hands `sink` each member of the top-level object, in order, reduced to
// its members named in `keep`. Returns false when this reading does not take
// the text (malformed, not an object, nested deeper than `max_depth`, a
// number out of range): the caller then forgets what `sink` was handed so
// far and reads the text the slow way, which tells why.
[[nodiscard]] bool scan_history_records(const HistoryTextSource& source,
                                        std::span<const std::string_view> keep,
                                        std::size_t max_depth, const HistoryRecordSink& sink);

}  // namespace vdr::internal
