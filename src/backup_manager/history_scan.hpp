// A fast reading of the history file's records for listings: the text is
// parsed by simdjson, and each record is handed over holding only the
// members a listing reads. Internal to the history store.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace vdr::internal {

using HistoryRecordSink = std::function<void(std::string& id, nlohmann::ordered_json& record)>;
// Fills the span with the text's next bytes and returns how many; 0 at its
// end. May throw.
using HistoryTextSource = std::function<std::size_t(std::span<char> into)>;

// Reads the history's text from `source` (after a byte order mark, if any)
// and hands `sink` each member of the top-level object, in order, the value
// reduced to its members named in `keep` when it is an object (given twice,
// a member's last value counts). Returns false when this reading does not
// take the text (malformed, not an object, nested deeper than `max_depth`, a
// number out of range): the caller then forgets what `sink` was handed so
// far and reads the text the slow way, which tells why.
[[nodiscard]] bool scan_history_records(const HistoryTextSource& source,
                                        std::span<const std::string_view> keep,
                                        std::size_t max_depth, const HistoryRecordSink& sink);

}  // namespace vdr::internal
