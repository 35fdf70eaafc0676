#include "backup_core/operations/salvage_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>

#include "backup_core/archive/safe_extract.hpp"
#include "backup_core/archive/staging_tree.hpp"
#include "backup_core/archive/tar_scan.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/stream_params.hpp"
#include "backup_core/operations/backup_core.hpp"
#include "backup_core/operations/member_selection.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/operations/restore_folders.hpp"
#include "backup_core/operations/restore_progress.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::internal {

namespace {

constexpr std::uint64_t kFullFrame = VDR_V2_CHUNK_SIZE + 16;

// One frame slot of the container.
struct FrameSlot {
    std::uint64_t offset = 0;     // of its length field
    std::uint64_t length = 0;     // ciphertext with tag
    std::uint64_t plain_at = 0;   // offset of its plaintext in the tar stream
    std::uint64_t plain_len = 0;  // assumed for a damaged frame
    bool intact = false;
};

void pread_full(const File& f, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(f.fd(), buf + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_errno("lecture de " + f.path(), errno);
        }
        if (r == 0) throw ValueError("truncated_v2_chunk");
        got += static_cast<std::size_t>(r);
    }
}

// Every frame slot, each tried once. A frame whose length field cannot be
// right is taken as a full frame (every frame but the last is one), or as the
// rest of the file at the end, so that the frames after it are found again.
std::vector<FrameSlot> map_frames(const File& file, std::uint64_t first, std::uint64_t end,
                                  FrameCipher& cipher) {
    std::vector<FrameSlot> slots;
    Bytes frame;
    Bytes plain;
    std::uint64_t pos = first;
    std::uint64_t plain_at = 0;
    while (pos + 4 <= end) {
        throw_if_cancelled();
        if (slots.size() >= FrameCipher::kMaxFrames) break;
        std::uint8_t len_bytes[4];
        pread_full(file, len_bytes, 4, pos);
        const std::uint64_t declared = (std::uint64_t{len_bytes[0]} << 24) |
                                       (std::uint64_t{len_bytes[1]} << 16) |
                                       (std::uint64_t{len_bytes[2]} << 8) | len_bytes[3];
        const std::uint64_t remaining = end - pos - 4;
        FrameSlot s;
        s.offset = pos;
        s.plain_at = plain_at;
        if (declared >= 16 && declared <= kFullFrame && declared <= remaining) {
            frame.resize(declared);
            pread_full(file, frame.data(), frame.size(), pos + 4);
            plain.resize(declared - 16);
            try {
                cipher.open(slots.size(), frame, plain);
                s.intact = true;
                s.length = declared;
            } catch (const AuthenticationError&) {
            }
        }
        if (!s.intact) s.length = remaining > kFullFrame ? kFullFrame : remaining;
        if (s.length < 16) break;  // stray bytes at the end
        s.plain_len = s.length - 16;
        slots.push_back(s);
        plain_at += s.plain_len;
        pos += 4 + s.length;
    }
    return slots;
}

// The plaintext of the intact frames by stream offset, one frame decrypted
// at a time (the last one kept).
class IntactPlaintext {
  public:
    IntactPlaintext(const File& file, FrameCipher& cipher, const std::vector<FrameSlot>& slots)
        : file_(file), cipher_(cipher), slots_(slots) {}

    void read(std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::size_t i = slot_of(offset + done);
            load(i);
            const std::uint64_t in = offset + done - slots_[i].plain_at;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(out.size() - done, slots_[i].plain_len - in));
            if (n == 0) throw std::logic_error("lecture hors des trames intactes");
            std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(in), n, out.begin() + done);
            done += n;
        }
    }

  private:
    std::size_t slot_of(std::uint64_t offset) const {
        auto it =
            std::upper_bound(slots_.begin(), slots_.end(), offset,
                             [](std::uint64_t o, const FrameSlot& s) { return o < s.plain_at; });
        const std::size_t i = static_cast<std::size_t>(it - slots_.begin()) - 1;
        if (!slots_[i].intact) throw std::logic_error("lecture d'une trame endommagee");
        return i;
    }
    void load(std::size_t i) {
        if (loaded_ && *loaded_ == i) return;
        const FrameSlot& s = slots_[i];
        frame_.resize(s.length);
        pread_full(file_, frame_.data(), frame_.size(), s.offset + 4);
        plain_.resize(s.plain_len);
        cipher_.open(i, frame_, plain_);  // authenticated again: the file may have changed
        loaded_ = i;
    }

    const File& file_;
    FrameCipher& cipher_;
    const std::vector<FrameSlot>& slots_;
    Bytes frame_;
    Bytes plain_;
    std::optional<std::size_t> loaded_;
};

// A range of the plaintext followed by an end-of-archive marker.
class RangeStream final : public InputStream {
  public:
    RangeStream(IntactPlaintext& src, std::uint64_t from, std::uint64_t to)
        : src_(src), pos_(from), to_(to) {}
    std::size_t read(std::span<std::uint8_t> buf) override {
        std::size_t n = 0;
        if (pos_ < to_) {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to_ - pos_));
            src_.read(pos_, buf.first(n));
            pos_ += n;
        } else if (marker_left_ > 0) {
            n = std::min(buf.size(), marker_left_);
            std::fill_n(buf.begin(), n, std::uint8_t{0});
            marker_left_ -= n;
        }
        handed_ += n;
        return n;
    }
    [[nodiscard]] std::uint64_t position() const override { return handed_; }

  private:
    IntactPlaintext& src_;
    std::uint64_t pos_;
    std::uint64_t to_;
    std::size_t marker_left_ = 2 * kTarBlock;
    std::uint64_t handed_ = 0;
};

std::vector<std::string> manifest_paths(const HeaderRecord& header) {
    std::vector<std::string> out;
    const auto it = header.fields.find("manifest");
    if (it == header.fields.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_object())
            if (const auto p = e.find("path"); p != e.end() && p->is_string())
                out.push_back(backslash_to_slash(p->get<std::string>()));
    return out;
}

struct Run {
    std::uint64_t from = 0;  // stream offsets
    std::uint64_t to = 0;
};

}  // namespace

Result salvage_restore(BackupCore& core, std::string_view backup_path, std::string_view output_dir,
                       std::string_view password, const ProgressCallback& progress_callback,
                       RestoreReport& report) {
    OperationScope* const op = current_operation();
    const std::string abs_backup = abs_normalize(backup_path);
    const std::string final_dir = final_restore_folder(abs_backup, abs_normalize(output_dir));
    console_line("[RESTORE] final output_dir=" + final_dir);
    if (op != nullptr) op->facts.final_folder = final_dir;

    auto header = core._read_container_header(abs_backup);
    if (!header || !header->is_stream()) {
        // The full restore tells the reason (missing, not a container, legacy).
        return core.restore_backup(backup_path, output_dir, password, progress_callback);
    }
    auto params = decode_stream_params(*header);
    if (!params) {
        note_failure(ErrorCode::NotAContainer,
                     "Paramètres cryptographiques du conteneur illisibles",
                     "parametres crypto V2 invalides.");
        console_line("ERROR Echec restauration: parametres crypto V2 invalides.");
        return {false, "error"};
    }
    const std::int64_t iterations =
        header_whole_number(header->fields, "iterations", DEFAULT_ITERATIONS);
    SecureBytes key = _derive_key(password, params->salt, iterations);
    FrameCipher cipher(key.view(), header->header_raw, params->nonce_prefix);
    key.wipe();

    std::string staging;
    try {
        make_dirs(parent_dir(final_dir));
        if (path_exists(final_dir)) {
            note_failure(ErrorCode::TargetExists, "Le dossier cible existe déjà : " + final_dir,
                         "dossier cible deja existant: " + final_dir);
            console_line("ERROR Echec restauration: dossier cible deja existant: " + final_dir);
            return {false, "restore_target_exists"};
        }

        // Which frames open. None: the password is wrong (or the header was
        // altered); nothing is written.
        File container = File::open_read(abs_backup);
        const std::uint64_t file_size = container.size();
        const std::vector<FrameSlot> slots =
            map_frames(container, header->payload_offset(), file_size, cipher);
        const auto intact =
            std::count_if(slots.begin(), slots.end(), [](const FrameSlot& s) { return s.intact; });
        if (!slots.empty() && intact == 0) {
            note_failure(ErrorCode::WrongPassword, "Mot de passe incorrect (ou en-tête modifié)",
                         "authentification invalide (mot de passe/corruption).");
            console_line(
                "ERROR Echec restauration: authentification invalide (mot de passe/corruption).");
            return {false, "error"};
        }
        std::vector<Run> runs;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].intact) {
                report.damaged_frames.push_back(i);
                console_line("[RESTORE_V2] SALVAGE damaged frame " + std::to_string(i));
                continue;
            }
            const std::uint64_t to = slots[i].plain_at + slots[i].plain_len;
            if (i > 0 && slots[i - 1].intact && !runs.empty())
                runs.back().to = to;
            else
                runs.push_back({slots[i].plain_at, to});
        }

        staging = create_staging_folder(parent_dir(final_dir), stem_of(abs_backup));
        console_line("[RESTORE_V2] START");
        const std::vector<std::string> expected_paths = manifest_paths(*header);
        const std::set<std::string> expected(expected_paths.begin(), expected_paths.end());
        RestoreProgress progress(progress_callback, file_size,
                                 static_cast<std::int64_t>(expected_paths.size()));
        progress.start();

        IntactPlaintext plain(container, cipher, slots);
        const TarReadAt read_at = [&plain](std::uint64_t o, std::span<std::uint8_t> out) {
            plain.read(o, out);
        };
        const std::shared_ptr<const MemberSelection> selection =
            op != nullptr ? op->selection : nullptr;
        std::set<std::string> restored;  // names unpacked (files, links, folders)
        std::vector<std::string> cut;
        std::uint64_t members = 0;
        std::uint64_t user_files = 0;
        std::uint64_t skipped = 0;

        for (std::size_t r = 0; r < runs.size(); ++r) {
            const Run& run = runs[r];
            // Where the tar stream can be taken up: the start of the archive,
            // or the first member header whose name the manifest knows.
            std::optional<std::uint64_t> start;
            if (run.from == 0) {
                start = 0;
            } else {
                std::array<std::uint8_t, kTarBlock> block{};
                for (std::uint64_t at = run.from; at + kTarBlock <= run.to; at += kTarBlock) {
                    plain.read(at, block);
                    if (!is_tar_header_block(block)) continue;
                    const ScannedMember m = scan_tar_member(read_at, at, run.to);
                    if (m.stop == ScannedMember::Stop::Invalid) continue;
                    if (m.stop == ScannedMember::Stop::Member && !expected.empty() &&
                        !expected.contains(backslash_to_slash(m.name)))
                        continue;
                    if (m.stop == ScannedMember::Stop::Cut) {
                        if (!m.name.empty() && expected.contains(backslash_to_slash(m.name)))
                            cut.push_back(m.name);
                        break;
                    }
                    start = at;
                    break;
                }
            }
            if (!start) continue;
            // Whole members from there on, up to the end of the run.
            std::uint64_t pos = *start;
            while (true) {
                const ScannedMember m = scan_tar_member(read_at, pos, run.to);
                if (m.stop != ScannedMember::Stop::Member) {
                    if (m.stop == ScannedMember::Stop::Cut && !m.name.empty())
                        cut.push_back(m.name);
                    break;
                }
                pos = m.end;
            }
            if (pos == *start) continue;

            RangeStream stream(plain, *start, pos);
            ExtractHooks hooks;
            const std::uint64_t members_before = members;
            const std::uint64_t files_before = user_files;
            std::string current;
            bool taken = false;
            hooks.before_member = [&](std::uint64_t, std::uint64_t, const std::string& name) {
                current = name;
            };
            hooks.select = [&](const std::string& name, const std::string& link, bool is_folder) {
                taken = false;
                if (selection && !selection->selects(name, is_folder)) {
                    ++skipped;
                    return false;
                }
                // A hard link whose file was not recovered has nothing to point to.
                if (!link.empty() && !restored.contains(link)) return false;
                taken = true;
                return true;
            };
            hooks.after_member = [&](std::uint64_t n, std::uint64_t files) {
                members = members_before + n;
                user_files = files_before + files;
                if (taken) restored.insert(current);
                progress.set_user_files(user_files);
                if (op != nullptr) {
                    op->facts.members = members;
                    op->facts.user_files = user_files;
                }
                if (progress.has_callback()) (void)progress.send(pos);
                throw_if_cancelled();
            };
            const ExtractStats stats = extract_tar_stream(stream, staging, hooks);
            members = members_before + stats.members;
            user_files = files_before + stats.user_files;
        }
        throw_if_cancelled();

        // What could not be recovered: manifest entries not unpacked (the
        // passed-over members of a selection excepted).
        for (const auto& p : expected_paths) {
            if (restored.contains(p)) continue;
            if (selection && !selection->selects(p, false)) continue;
            report.lost_members.push_back(p);
        }
        for (const auto& c : cut)
            if (std::find(report.lost_members.begin(), report.lost_members.end(), c) !=
                report.lost_members.end())
                report.cut_members.push_back(c);
        if (op != nullptr) {
            op->facts.members = members;
            op->facts.user_files = user_files;
            op->facts.members_skipped = skipped;
            std::uint64_t bytes = 0;
            for (const auto& s : slots)
                if (s.intact) bytes += s.plain_len;
            op->facts.bytes = bytes;
        }

        if (path_exists(final_dir))
            throw IoError("restore target appeared during restore: " + final_dir);
        rename_no_replace(staging, final_dir);
        staging.clear();
        console_line("[RESTORE_V2] SUCCESS members=" + std::to_string(members) +
                     " user_files=" + std::to_string(user_files));
        console_line("[RESTORE_V2] PROMOTED " + final_dir);
        if (report.damaged_frames.empty() && report.lost_members.empty()) return {true, "ok"};

        report.salvaged = true;
        std::string message =
            "Restauration partielle : " + std::to_string(report.damaged_frames.size()) +
            (report.damaged_frames.size() == 1 ? " trame endommagée, " : " trames endommagées, ") +
            std::to_string(report.lost_members.size()) +
            (report.lost_members.size() == 1 ? " fichier perdu" : " fichiers perdus");
        if (!report.cut_members.empty())
            message += " (dont " + std::to_string(report.cut_members.size()) + " coupé" +
                       (report.cut_members.size() == 1 ? ")" : "s)");
        OperationError e;
        e.code = ErrorCode::Salvaged;
        e.message = message;
        e.detail = "restauration partielle: " + std::to_string(report.damaged_frames.size()) +
                   " trame(s) endommagee(s), " + std::to_string(report.lost_members.size()) +
                   " fichier(s) perdu(s)";
        if (!report.damaged_frames.empty()) e.frame_index = report.damaged_frames.front();
        note_failure(std::move(e));
        console_line("ERROR Echec restauration: " + message);
        return {false, "salvaged"};
    } catch (const std::exception& e) {
        if (!staging.empty()) remove_tree_forced(staging);
        note_exception();
        const std::string what = error_kind(e) + ": " + e.what();
        set_failure_detail(what);
        console_line("[RESTORE_V2] ERROR " + what);
        console_line("ERROR Echec restauration: " + what);
        return {false, "error"};
    }
}

}  // namespace vdr::internal
