// One key derivation and one frame: does a password open a container?
#include <optional>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/constants.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/format/shared_helpers.hpp"
#include "backup_core/format/stream_params.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/stream/frame_peek.hpp"
#include "veldran/front_end.hpp"

namespace vdr {

// Any exception ends in the outer catch as NotAContainer, so a file that cannot be opened gets the
// same answer as one of another format.
PasswordMatch check_container_password(std::string_view path, std::string_view password) noexcept {
    try {
        if (password.empty()) return PasswordMatch::WrongPassword;
        const std::string file_path = abs_normalize(path);
        auto header = internal::read_header_for_decryption(file_path);
        if (!header || !header->is_stream()) return PasswordMatch::NotAContainer;
        auto params = internal::decode_stream_params(*header);
        if (!params) return PasswordMatch::NotAContainer;
        const std::int64_t iterations =
            header_whole_number(header->fields, "iterations", DEFAULT_ITERATIONS);
        SecureBytes key = _derive_key(password, params->salt, iterations);
        FrameCipher cipher(key.view(), header->header_raw, params->nonce_prefix);
        // The cipher is all that is needed from here on, so the derived key leaves memory before
        // any file content is read.
        key.wipe();

        File container = File::open_read(file_path);
        const std::uint64_t end = container.size();
        const std::uint64_t first = header->payload_offset();
        container.seek(first);
        std::uint8_t len_bytes[4];
        // A file that ends before a whole length field has no first frame at all; one that ends
        // inside the frame is reported as Damaged below.
        if (container.read(len_bytes) < 4) return PasswordMatch::NotAContainer;
        const std::uint64_t len = load_be32(len_bytes);
        // Checked before anything is allocated: a length under GCM_TAG_LEN would wrap the unsigned
        // subtraction that sizes `plain`, and one past the end of the file could not be read
        // whole.
        if (len < GCM_TAG_LEN || len > VDR_V2_MAX_FRAME || len > end - container.position())
            return PasswordMatch::Damaged;
        Bytes frame(static_cast<std::size_t>(len));
        if (container.read(frame) < len) return PasswordMatch::Damaged;
        Bytes plain(static_cast<std::size_t>(len - GCM_TAG_LEN));
        try {
            cipher.open(0, frame, plain);
            return PasswordMatch::Matches;
        } catch (const AuthenticationError&) {
        }
        // A failed first frame alone does not tell a wrong password from damage. If the second
        // frame opens, the password is right and the answer is Matches although frame 0 is
        // damaged.
        switch (internal::probe_second_frame(container, first, end, cipher)) {
            case internal::SecondFrame::Opens:
                return PasswordMatch::Matches;
            case internal::SecondFrame::Fails:
                return PasswordMatch::WrongPassword;
            case internal::SecondFrame::Missing:
                break;
        }
        // With no second frame to ask, the password stays unproven and the answer is Damaged.
        return PasswordMatch::Damaged;
    } catch (...) {
        return PasswordMatch::NotAContainer;
    }
}

}  // namespace vdr
