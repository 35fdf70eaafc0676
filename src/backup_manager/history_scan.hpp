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

// `readable_after`: how many bytes of the buffer holding `text` follow it
// (allocated, of any value); 64 or more spare the parser a copy.
// Hands `sink` each member of the top-level object, in order, the value
// reduced to its members named in `keep` when it is an object (given twice,
// a member's last value counts). Returns false without calling `sink` at all
// when this reading does not take the text (malformed, not an object,
// nested deeper than `max_depth`, a number out of range): the caller then
// reads it the slow way, which tells why.
[[nodiscard]] bool scan_history_records(std::string_view text, std::size_t readable_after,
                                        std::span<const std::string_view> keep,
                                        std::size_t max_depth, const HistoryRecordSink& sink);

}  // namespace vdr::internal
