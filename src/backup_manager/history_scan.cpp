#include "backup_manager/history_scan.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>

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

bool scan_history_records(std::string_view text, std::size_t readable_after,
                          std::span<const std::string_view> keep, std::size_t max_depth,
                          const HistoryRecordSink& sink) {
    dom::parser parser;
    if (parser.allocate(text.size(), max_depth) != simdjson::SUCCESS) return false;
    dom::element root;
    // Read in place when the buffer reaches far enough past the text; else
    // the parser works on a padded copy.
    const bool in_place = readable_after >= simdjson::SIMDJSON_PADDING;
    if (parser.parse(text.data(), text.size(), !in_place).get(root) != simdjson::SUCCESS)
        return false;
    dom::object top;
    if (root.get_object().get(top) != simdjson::SUCCESS) return false;
    std::string id;
    for (const dom::key_value_pair member : top) {
        id.assign(member.key);
        Json record;
        if (member.value.type() == dom::element_type::OBJECT) {
            record = Json::object();
            auto& members = record.get_ref<Json::object_t&>();
            members.reserve(keep.size());
            const dom::object fields = member.value.get_object().value_unsafe();
            for (const dom::key_value_pair field : fields) {
                if (std::find(keep.begin(), keep.end(), field.key) == keep.end()) continue;
                const auto same = std::find_if(members.begin(), members.end(),
                                               [&](const auto& m) { return m.first == field.key; });
                if (same != members.end())
                    same->second = to_json(field.value);
                else
                    members.Container::emplace_back(std::string(field.key), to_json(field.value));
            }
        } else {
            record = to_json(member.value);
        }
        sink(id, record);
    }
    return true;
}

}  // namespace vdr::internal
