/*
 * Reads a container's header and extracts the salt and nonce prefix needed to decrypt it. Both
 * entry points are noexcept and turn every failure into an absent result, so a caller cannot tell
 * a missing file from a damaged header.
 */
#include "backup_core/format/stream_params.hpp"

#include "backup_core/format/shared_helpers.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::internal {

namespace {

std::optional<Bytes> decode_field(const Json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return _b64d(it->get<std::string>());
}

}  // namespace

std::optional<StreamParams> decode_stream_params(const HeaderRecord& header) noexcept {
    try {
        auto salt = decode_field(header.fields, "salt_b64");
        auto prefix = decode_field(header.fields, "nonce_prefix_b64");
        // The prefix length is checked here because FrameCipher throws on any other length; the
        // salt may have any length.
        if (!salt || !prefix || prefix->size() != NONCE_PREFIX_LEN) return std::nullopt;
        return StreamParams{std::move(*salt), std::move(*prefix)};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<HeaderRecord> read_header_at(std::string_view backup_path,
                                           HeaderContent content) noexcept {
    try {
        const std::string abs = abs_normalize(backup_path);
        // The path is made absolute first, so the check and the read use the same name.
        if (!path_exists(abs, true)) return std::nullopt;
        return read_container_header(abs, content);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vdr::internal
