// Streaming verification of a stream container, and the authentication
// diagnosis that tells a wrong password from damaged frames.
#include <algorithm>
#include <chrono>

#include "backup_core/archive/tar_reader.hpp"
#include "backup_core/archive/tar_walk.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/stream_params.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/operations/restore_progress.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/stream/frame_check.hpp"
#include "backup_core/stream/frame_peek.hpp"

namespace vdr {

// Passes no header, so verify_v2_streaming reads it from the file. A caller that already holds the
// header can hand it over there instead.
Result BackupImpl::_verify_backup_v2_streaming(std::string_view backup_path,
                                               std::string_view password) {
    return verify_v2_streaming(backup_path, password, std::nullopt);
}

namespace {

// Follows the archive inside the frames, in order, from each authenticated
// frame's ciphertext: only header blocks (and pax records) are decrypted and
// looked at, member contents are passed over.
class ArchiveWalk {
  public:
    // Only a reference is kept, so the cipher must outlive the walk.
    explicit ArchiveWalk(FrameCipher& cipher) : cipher_(cipher) {}
    ArchiveWalk(const ArchiveWalk&) = delete;
    ArchiveWalk& operator=(const ArchiveWalk&) = delete;
    ~ArchiveWalk() { secure_wipe(window_.data(), window_.size()); }

    // Calls must follow the order of the frames: the walker keeps its state between them, so a
    // header or a member's content may start in one frame and end in the next. `ciphertext` must
    // stop where the encrypted content stops, since every byte in it is counted as archive data.
    void frame(std::uint64_t index, std::span<const std::uint8_t> ciphertext) {
        const std::uint64_t size = ciphertext.size();
        std::uint64_t at = 0;
        std::uint64_t window_at = 0;  // frame offset of window_[0]
        // Starts at zero on each call, so the first header bytes needed force a decryption and
        // nothing left in window_ by an earlier frame is taken for this one's.
        std::uint64_t window_len = 0;
        while (at < size) {
            std::uint64_t n = walker_.skippable();
            if (n > 0) {
                // Content may run past the end of the frame. With 1000 bytes to pass over and 300
                // left here, 300 are skipped and the other 700 wait for the next frame.
                n = std::min(n, size - at);
                walker_.skip(n);
                at += n;
                continue;
            }
            // The window stays usable after a short skip. If it covers offsets 0 to 1535, a
            // 512-byte header followed by 512 skipped bytes leads to offset 1024, which is already
            // decrypted.
            if (at < window_at || at >= window_at + window_len) {
                // A header usually comes with its pax records and the next
                // header: one decryption serves them all.
                window_at = at;
                // At least kWindow and at most kMaxWindow, then cut at the end of the frame. A
                // wish for 512 bytes decrypts 1536, one for 200000 decrypts 65536, and with 700
                // bytes left in the frame both decrypt 700.
                window_len = std::min<std::uint64_t>(
                    size - at, std::clamp<std::uint64_t>(walker_.wanted(), kWindow, kMaxWindow));
                const auto len = static_cast<std::size_t>(window_len);
                // The buffer grows but does not shrink, so it can be longer than the current
                // window; window_len, not window_.size(), says how much of it is valid.
                if (window_.size() < len) window_.resize(len);
                cipher_.decrypt_at(index, at, ciphertext.subspan(static_cast<std::size_t>(at), len),
                                   window_);
            }
            // Bounded by both the walker's wish and the window. A record longer than the window is
            // fed over several turns, each decrypting the part that follows.
            n = std::min(walker_.wanted(), window_at + window_len - at);
            if (n == 0) throw ArchiveError("parcours de l'archive bloqué");  // cannot happen
            walker_.feed(std::span<const std::uint8_t>(window_.data() + (at - window_at),
                                                       static_cast<std::size_t>(n)));
            at += n;
        }
    }
    // Asked after the last frame. A container cut exactly between two frames has nothing that
    // fails to authenticate, so only the absent end of the archive reveals the cut.
    [[nodiscard]] bool complete() const noexcept { return walker_.ended(); }

  private:
    // An extended header, its records and the member's header: three blocks.
    static constexpr std::uint64_t kWindow = 1536;
    // Keeps a long record from setting the size of the buffer: it is decrypted in pieces of at
    // most 64 KiB.
    static constexpr std::uint64_t kMaxWindow = std::uint64_t{64} << 10;

    FrameCipher& cipher_;
    internal::TarStructureWalker walker_;
    Bytes window_;  // decrypted bytes of the frame being walked
};

}  // namespace

// What is thrown up to and including the key derivation reaches the caller; once the try block is
// entered, exceptions become a failed Result. The reason strings returned are also what
// last_verify_error holds, so the two stay in step as long as every return goes through answer().
Result BackupImpl::verify_v2_streaming(std::string_view backup_path, std::string_view password,
                                       std::optional<HeaderRecord> header) {
    auto answer = [this](bool ok, const char* reason) -> Result {
        if (ok)
            last_verify_error.reset();
        else
            last_verify_error = reason;
        return {ok, reason};
    };
    using internal::note_failure;

    // 1-5. Checks that need no frame; an unreadable "iterations" is raised.
    const std::string path = abs_normalize(backup_path);
    if (!path_exists(path, true)) {
        note_failure(ErrorCode::ContainerNotFound, "Fichier introuvable : " + path);
        return answer(false, "file_not_found");
    }
    if (password.empty()) {
        note_failure(ErrorCode::EmptyPassword, "Mot de passe vide");
        return answer(false, "empty_password");
    }
    // A header given by the caller is used as it is, without a second read.
    if (!header) header = internal::read_header_for_decryption(path);
    if (!header) {
        note_failure(ErrorCode::NotAContainer, "Fichier non reconnu comme conteneur de sauvegarde");
        return answer(false, "unrecognized_format_or_bad_header");
    }
    auto params = internal::decode_stream_params(*header);
    if (!params) {
        note_failure(ErrorCode::NotAContainer,
                     "Paramètres cryptographiques du conteneur illisibles");
        return answer(false, "header_missing_crypto_params");
    }
    const std::int64_t iterations =
        header_whole_number(header->fields, "iterations", DEFAULT_ITERATIONS);
    // Left until the header and its parameters have been accepted, because the derivation is
    // repeated work that grows with `iterations`.
    SecureBytes key = _derive_key(password, params->salt, iterations);
    const std::uint64_t frames_start = header->payload_offset();
    const std::string file_name = base_name(path);
    internal::OperationScope* const op = internal::current_operation();
    const ProgressCallback* const progress =
        op != nullptr && op->verify_progress ? &op->verify_progress : nullptr;

    // Declared outside the try block so that the authentication handler can probe with them.
    // Either may still be empty there, which is why the handler tests both.
    std::optional<File> container;
    std::optional<FrameCipher> cipher;
    std::uint64_t frames_ok = 0;
    std::uint64_t file_size = 0;
    try {
        console_line("[VERIFY_V2] START");
        container.emplace(File::open_read(path));
        container->advise_sequential();
        file_size = container->size();
        // The comparison keeps the unsigned subtraction from wrapping when the file ends before
        // its frames begin: a size of 100 with frames_start at 120 gives 0, raised to 1 so that
        // the total for the progress figures is not zero.
        const std::uint64_t span =
            std::max<std::uint64_t>(1, file_size > frames_start ? file_size - frames_start : 0);
        cipher.emplace(key.view(), header->header_raw, params->nonce_prefix);
        // The cipher is built by now, so the key is wiped before the long read rather than at the
        // end of the function.
        key.wipe();
        // The archive inside must also be whole: its structure is followed
        // up to the end-of-archive marker, decrypting only its headers.
        ArchiveWalk archive(*cipher);
        // Ciphertext is kept because the archive walk decrypts its headers from it, after the
        // frame has authenticated.
        internal::FrameChecker frames(*container, frames_start, file_size, *cipher, 2,
                                      internal::FrameChecker::kDefaultPiece,
                                      internal::FrameChecker::Keep::Ciphertext);
        internal::VerifyProgress figures(progress, span);
        std::uint64_t pos = frames_start;
        for (;;) {
            // Polled once per frame, so a request takes effect between two frames.
            internal::throw_if_cancelled();
            std::optional<internal::FrameSummary> frame = frames.next();
            if (frame) {
                // The span stops at plain_len, so anything after the encrypted content in the
                // buffer stays out of the walk.
                archive.frame(frame->index, std::span<const std::uint8_t>(frame->ciphertext.data(),
                                                                          frame->plain_len));
                // Gives the buffer back to the checker, so the walk above must be finished with it
                // first.
                frames.recycle(std::move(frame->ciphertext));
                ++frames_ok;
                pos = frame->input_pos;
            }
            // Counted from the first frame, length fields included, to match `span`. The last turn
            // has no frame and leaves pos unchanged, so it reports the same totals once more
            // before the loop ends.
            const std::uint64_t processed = pos > frames_start ? pos - frames_start : 0;
            if (op != nullptr) {
                op->facts.frames = frames_ok;
                op->facts.bytes = processed;
            }
            figures.advance(processed, frames_ok);
            if (!frame) {
                if (figures.last_percent() < 100) console_line("[VERIFY_V2] 100%");
                console_line("[VERIFY_V2] EOF reached");
                break;
            }
        }
        // Every frame authenticated, but frames are missing at the end.
        if (!archive.complete()) {
            note_failure(ErrorCode::Truncated, "Conteneur tronqué : la fin de l'archive manque");
            console_line("[VERIFY_V2] ERROR: truncated");
            _log_error("VERIFY FAIL truncated file=%s", file_name);
            return answer(false, "truncated");
        }
        console_line("[VERIFY_V2] SUCCESS");
        _log_info("VERIFY OK file=%s", file_name);
        return answer(true, "ok");
    } catch (const AuthenticationError&) {
        // A frame that opens proves the password: frames before this one did,
        // or, when the first fails, the second may.
        if (op != nullptr) {
            // Right as it stands when frames_ok is above 0: after three good frames, a failure in
            // the fourth needs no probe. Only with frames_ok at 0 is the second frame tried, and
            // if the container or cipher was not set up the answer is Fails.
            internal::SecondFrame second = internal::SecondFrame::Opens;
            if (frames_ok == 0)
                second = container && cipher ? internal::probe_second_frame(
                                                   *container, frames_start, file_size, *cipher)
                                             : internal::SecondFrame::Fails;
            internal::note_authentication_failure(frames_ok, second);
        }
        console_line("[VERIFY_V2] ERROR: InvalidTag");
        _log_error("VERIFY FAIL InvalidTag file=%s", file_name);
        // The same reason is returned for a wrong password and for damage; the distinction goes
        // only to the current operation's note.
        return answer(false, "auth_failed");
    } catch (const CancelledError&) {
        internal::note_exception();
        console_line("[VERIFY_V2] ERROR: cancelled");
        _log_error("VERIFY FAIL cancelled file=%s", file_name);
        return answer(false, "cancelled");
    } catch (const std::exception& e) {
        // Handlers are tried in order, so the two specific ones must stay above this general one,
        // or their reasons would be lost to "exception".
        internal::note_exception();
        console_line("[VERIFY_V2] ERROR: exception " + error_kind(e) + " " + e.what());
        _log_exception("VERIFY FAILED");
        return answer(false, "exception");
    } catch (...) {
        internal::note_exception();
        console_line("[VERIFY_V2] ERROR: exception Error erreur inconnue");
        _log_exception("VERIFY FAILED");
        return answer(false, "exception");
    }
}

// Tries every frame it can reach instead of stopping at the first failure, then draws the
// diagnosis from three facts: how many frames opened, which one failed first, and whether an
// unusable length ended the reading early.
AuthDiagnosis BackupImpl::diagnose_authentication(std::string_view backup_path,
                                                  std::string_view password) {
    using Kind = AuthDiagnosis::Kind;
    AuthDiagnosis d;
    try {
        auto header = internal::read_header_for_decryption(backup_path);
        if (!header || !header->is_stream()) {
            d.kind = Kind::NotAContainer;
            d.message = "Fichier non reconnu comme conteneur de sauvegarde";
            return d;
        }
        auto params = internal::decode_stream_params(*header);
        if (!params) {
            d.kind = Kind::NotAContainer;
            d.message = "Paramètres cryptographiques du conteneur illisibles";
            return d;
        }
        const std::int64_t iterations =
            header_whole_number(header->fields, "iterations", DEFAULT_ITERATIONS);
        SecureBytes key = _derive_key(password, params->salt, iterations);
        FrameCipher cipher(key.view(), header->header_raw, params->nonce_prefix);
        key.wipe();

        // Every frame is sealed under the same key: one that opens proves the
        // password, so failures elsewhere are damage. One frame in memory at a time.
        File container = File::open_read(abs_normalize(backup_path));
        const std::uint64_t end = container.size();
        container.seek(header->payload_offset());
        Bytes frame;
        Bytes plain(VDR_V2_CHUNK_SIZE);
        std::optional<std::uint64_t> broken_at;  // frame whose length field is unusable
        // The index advances for failed frames too, since cipher.open() needs the frame's position
        // in the container.
        for (std::uint64_t index = 0; container.position() < end; ++index) {
            std::uint8_t len_bytes[4];
            if (container.read(len_bytes) < 4) break;  // stray bytes at the end
            const std::uint64_t len = load_be32(len_bytes);
            const std::uint64_t remaining = end - container.position();
            // A frame is found only through the lengths before it, so after a bad one the reading
            // cannot go on. A length of 50 with 10 bytes remaining stops here. Testing before the
            // resize also bounds the allocation.
            if (len == 0 || len > VDR_V2_MAX_FRAME || len > remaining) {
                broken_at = index;
                break;
            }
            frame.resize(static_cast<std::size_t>(len));
            if (container.read(frame) < len) {
                broken_at = index;
                break;
            }
            ++d.frames_total;
            bool ok = false;
            // A shorter frame cannot hold a tag. It counts as failed without being opened, and the
            // subtraction below cannot wrap.
            if (len >= GCM_TAG_LEN) {
                try {
                    cipher.open(index, frame,
                                std::span<std::uint8_t>(plain.data(), len - GCM_TAG_LEN));
                    ok = true;
                } catch (const AuthenticationError&) {
                }
            }
            if (ok)
                ++d.frames_ok;
            else if (!d.first_bad_frame)
                d.first_bad_frame = index;
        }
        secure_wipe(plain.data(), plain.size());

        if (d.frames_total == 0 && broken_at) {
            // Not even the first length was usable, so the password was not tried and nothing can
            // be said about it.
            d.kind = Kind::Unreadable;
            d.first_bad_frame = broken_at;
            d.message =
                "Conteneur illisible : la trame 0 est invalide (longueur incorrecte ou fichier "
                "tronqué)";
        } else if (d.frames_ok == d.frames_total && !broken_at) {
            d.kind = Kind::Intact;
            d.message = "Conteneur intact : toutes les trames s'authentifient";
        } else if (d.frames_ok == 0 &&
                   internal::probe_second_frame(container, header->payload_offset(), end, cipher) !=
                       internal::SecondFrame::Opens) {
            // No frame opens, wherever damage may have moved them.
            d.kind = Kind::WrongPassword;
            // With one frame, a wrong password and a damaged frame look alike.
            d.message = d.frames_total == 1 ? "Mot de passe incorrect ou sauvegarde endommagée"
                                            : "Mot de passe incorrect (ou en-tête modifié)";
        } else if (d.first_bad_frame) {
            // Reached when some frame opened, or the probe did. With frame 3 bad out of ten,
            // frames_ok is 9 and frame 3 is named. A broken length found later is left out, as the
            // failed frame comes before it.
            d.kind = Kind::DamagedFrames;
            d.message = "Conteneur endommagé : la trame " + std::to_string(*d.first_bad_frame) +
                        " ne s'authentifie pas";
        } else {
            // Every frame read has opened, so only a broken length can lead here and broken_at is
            // set. Five good frames, 0 to 4, then a bad length name frame 5.
            d.kind = Kind::DamagedFrames;
            d.first_bad_frame = broken_at;
            d.message = "Conteneur endommagé : la trame " + std::to_string(*broken_at) +
                        " est illisible (longueur incorrecte ou fichier tronqué)";
        }
        return d;
    } catch (const std::exception& e) {
        d.kind = Kind::Unreadable;
        d.message = std::string("Conteneur illisible : ") + e.what();
        return d;
    }
}

}  // namespace vdr
