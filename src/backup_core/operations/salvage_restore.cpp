#include "backup_core/operations/salvage_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "backup_core/archive/safe_extract.hpp"
#include "backup_core/archive/staging_tree.hpp"
#include "backup_core/archive/tar_scan.hpp"
#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/format/stream_params.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/member_selection.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/operations/restore_folders.hpp"
#include "backup_core/operations/restore_progress.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/stream/frame_peek.hpp"

namespace vdr::internal {

namespace {

constexpr std::uint64_t kChunk = VDR_V2_CHUNK_SIZE;
constexpr std::uint64_t kFullFrame = VDR_V2_MAX_FRAME;
// Largest pax or long-name content our writer gives a member (a path and a
// link target, each below PATH_MAX, and a few short records): anything larger
// is not one of its members and is not read.
constexpr std::uint64_t kMaxPax = std::uint64_t{64} << 10;
// Offsets tried when looking for a frame before any has opened: past them,
// the password is taken to be wrong.
constexpr std::size_t kFirstSearchOffsets = 8;
// Places followed at once for the next member after one whose header was lost,
// and how unusual a layout they may assume (see header_layouts).
constexpr std::size_t kMaxCandidates = 64;
constexpr unsigned kMaxCandidateCost = 3;

// One frame of the container; frame i carries plaintext from i × chunk size.
struct FrameSlot {
    std::uint64_t offset = 0;  // of its length field (where it was looked for when damaged)
    std::uint64_t length = 0;  // ciphertext with tag; 0 when damaged
    bool intact = false;
};

struct FrameMap {
    std::vector<FrameSlot> slots;
    bool cut_short = false;  // the last frame is shorter than its length field says
};

void pread_exact(const File& f, std::uint8_t* buf, std::size_t n, std::uint64_t offset) {
    if (pread_full(f.fd(), std::span<std::uint8_t>(buf, n), offset, f.path()) < n)
        throw ValueError("truncated_v2_chunk");
}

// Every frame, each tried once where the one before it ends. A frame that
// does not open there is damaged; the next one that opens is looked for
// wherever it stands (bytes may have been cut out or put in) and the frames
// between are damaged. Work: one pass over the file, and a bounded number of
// frames tried (FrameSearch).
FrameMap map_frames(const File& file, std::uint64_t first, std::uint64_t end, FrameCipher& cipher,
                    RestoreProgress& progress) {
    FrameMap map;
    FrameSearch search(file, end, cipher, 4 * (end - std::min(end, first)) + 16 * kFullFrame);
    Bytes frame;
    Bytes plain;
    bool any_intact = false;
    std::uint64_t pos = first;
    while (pos + 4 <= end && map.slots.size() < FrameCipher::kMaxFrames) {
        throw_if_cancelled();
        if (progress.has_callback()) (void)progress.send(pos);
        const std::uint64_t index = map.slots.size();
        std::uint8_t len_bytes[4];
        pread_exact(file, len_bytes, 4, pos);
        const std::uint64_t declared = load_be32(len_bytes);
        const std::uint64_t remaining = end - pos - 4;
        if (declared > GCM_TAG_LEN && declared <= kFullFrame && declared <= remaining) {
            frame.resize(declared);
            pread_exact(file, frame.data(), frame.size(), pos + 4);
            plain.resize(declared - GCM_TAG_LEN);
            try {
                cipher.open(index, frame, plain);
                map.slots.push_back({pos, declared, true});
                any_intact = true;
                pos += 4 + declared;
                continue;
            } catch (const AuthenticationError&) {
            }
        }
        const auto found =
            search.next(pos + 1, index + 1, pos, index, any_intact ? 0 : kFirstSearchOffsets);
        if (found) {
            for (std::uint64_t j = index; j < found->index; ++j)
                map.slots.push_back({j == index ? pos : 0, 0, false});
            map.slots.push_back({found->offset, found->length, true});
            any_intact = true;
            pos = found->offset + 4 + found->length;
            continue;
        }
        // Nothing opens after it: the rest is damaged, or the file was cut
        // inside its last frame.
        map.cut_short = declared > remaining && declared <= kFullFrame;
        const std::uint64_t frames = std::max<std::uint64_t>(1, (end - pos) / (4 + kFullFrame));
        for (std::uint64_t j = 0; j < frames && map.slots.size() < FrameCipher::kMaxFrames; ++j)
            map.slots.push_back({j == 0 ? pos : 0, 0, false});
        break;
    }
    secure_wipe(plain.data(), plain.size());
    return map;
}

// The plaintext of the intact frames by stream offset, a frame decrypted when
// first needed (the last two kept).
class Plaintext {
  public:
    Plaintext(const File& file, FrameCipher& cipher, const std::vector<FrameSlot>& slots)
        : file_(file), cipher_(cipher), slots_(slots), run_end_(slots.size(), 0) {
        for (std::size_t j = slots.size(); j-- > 0;) {
            if (!slots[j].intact) continue;
            const std::uint64_t own = j * kChunk + plain_len(j);
            run_end_[j] = plain_len(j) == kChunk && j + 1 < slots.size() && slots[j + 1].intact
                              ? run_end_[j + 1]
                              : own;
        }
    }
    ~Plaintext() {
        for (auto& c : cache_) secure_wipe(c.plain.data(), c.plain.size());
    }
    Plaintext(const Plaintext&) = delete;
    Plaintext& operator=(const Plaintext&) = delete;

    // End of the stretch of intact plaintext that holds `at` (`at` itself when
    // `at` is not in intact plaintext).
    [[nodiscard]] std::uint64_t run_end(std::uint64_t at) const {
        const std::uint64_t j = at / kChunk;
        if (j >= slots_.size() || !slots_[j].intact || at - j * kChunk >= plain_len(j)) return at;
        return run_end_[j];
    }
    [[nodiscard]] bool readable(std::uint64_t at, std::uint64_t n) const {
        return run_end(at) >= at + n && run_end(at) > at;
    }
    // Past the last byte the container holds: the frames end before `at`.
    [[nodiscard]] bool past_end(std::uint64_t at) const {
        const std::uint64_t j = at / kChunk;
        if (j >= slots_.size()) return true;
        return j + 1 == slots_.size() && slots_[j].intact && at - j * kChunk >= plain_len(j);
    }

    void read(std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::uint64_t at = offset + done;
            const std::uint64_t j = at / kChunk;
            if (j >= slots_.size() || !slots_[j].intact)
                throw std::logic_error("lecture d'une trame endommagee");
            const Bytes& plain = load(j);
            const std::uint64_t in = at - j * kChunk;
            if (in >= plain.size()) throw std::logic_error("lecture hors des trames intactes");
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(out.size() - done, plain.size() - in));
            std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(in), n, out.begin() + done);
            done += n;
        }
    }

  private:
    struct Cached {
        std::optional<std::uint64_t> index;
        Bytes plain;
    };
    [[nodiscard]] std::uint64_t plain_len(std::uint64_t j) const {
        return slots_[j].intact ? slots_[j].length - GCM_TAG_LEN : 0;
    }
    const Bytes& load(std::uint64_t j) {
        for (auto& c : cache_)
            if (c.index == j) return c.plain;
        Cached& c = cache_[next_];
        next_ = 1 - next_;
        const FrameSlot& s = slots_[j];
        frame_.resize(s.length);
        pread_exact(file_, frame_.data(), frame_.size(), s.offset + 4);
        c.index.reset();
        c.plain.resize(s.length - GCM_TAG_LEN);
        cipher_.open(j, frame_, c.plain);  // authenticated again: the file may have changed
        c.index = j;
        return c.plain;
    }

    const File& file_;
    FrameCipher& cipher_;
    const std::vector<FrameSlot>& slots_;
    std::vector<std::uint64_t> run_end_;
    Bytes frame_;
    std::array<Cached, 2> cache_;
    std::size_t next_ = 0;
};

// A range of the plaintext followed by an end-of-archive marker.
class RangeStream final : public InputStream {
  public:
    RangeStream(Plaintext& src, std::uint64_t from, std::uint64_t to)
        : src_(src), pos_(from), to_(to) {}
    std::size_t read(std::span<std::uint8_t> buf) override {
        throw_if_cancelled();  // a large member is read in many pieces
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
    Plaintext& src_;
    std::uint64_t pos_;
    std::uint64_t to_;
    std::size_t marker_left_ = 2 * kTarBlock;
    std::uint64_t handed_ = 0;
};

struct Entry {
    std::string path;
    std::optional<std::uint64_t> size;
    std::int64_t mtime = 0;
};

std::vector<Entry> manifest_entries(const HeaderRecord& header) {
    std::vector<Entry> out;
    const ManifestTable& table = header.manifest;
    out.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        Entry entry;
        entry.path = std::string(table.path(i));
        if (const auto size = table.size_of(i); size && *size >= 0)
            entry.size = static_cast<std::uint64_t>(*size);
        entry.mtime = table.mtime_of(i).value_or(0);
        out.push_back(std::move(entry));
    }
    return out;
}

std::uint64_t padded(std::uint64_t n) {
    return (n + kTarBlock - 1) / kTarBlock * kTarBlock;
}

// Length of the pax record "LEN key=value\n" for a value of `value_len` bytes.
std::uint64_t pax_record_len(std::string_view key, std::uint64_t value_len) {
    const std::uint64_t body = key.size() + value_len + 3;  // " ", "=", "\n"
    std::uint64_t len = body + 1;
    while (len != body + std::to_string(len).size()) len = body + std::to_string(len).size();
    return len;
}

// Whether the writer keeps a path in the ustar name fields (ASCII, at most
// 100 bytes, or split at a "/" into at most 155 and 100), or needs a pax
// "path" record for it.
bool fits_ustar(std::string_view path) {
    for (const char c : path)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (path.size() <= 100) return true;
    std::size_t slash = path.find('/', path.size() - 101);
    if (slash == 0) slash = path.find('/', 1);
    return slash != std::string_view::npos && slash + 1 < path.size() && slash <= 155;
}

// The bytes of headers before a member's content, as our writer lays them
// out: the ustar header block, after a pax header block and its records when
// one is needed (a path that does not fit, a time with a fraction of a
// second, and rarely a long link target or owner name). The layouts the
// writer makes for an ordinary file cost 0, the rarer ones 1.
struct Layout {
    std::uint64_t bytes = 0;
    unsigned cost = 0;
};

std::vector<Layout> header_layouts(const Entry& e, bool pax_usual) {
    const bool needs_path = !fits_ustar(e.path);
    const std::uint64_t path_rec = needs_path ? pax_record_len("path", e.path.size()) : 0;
    const std::uint64_t secs = std::to_string(e.mtime).size();
    const std::uint64_t mtime_min = pax_record_len("mtime", secs + 2);   // one decimal
    const std::uint64_t mtime_max = pax_record_len("mtime", secs + 10);  // nine decimals
    const std::uint64_t charset = pax_record_len("hdrcharset", 6);       // "BINARY"
    // A file's time has a fraction of a second on most file systems (a pax
    // header for every file), not in every archive: the members read so far
    // tell which is usual here.
    std::vector<Layout> out;
    if (!needs_path) out.push_back({kTarBlock, pax_usual ? 1u : 0u});
    const std::uint64_t lo = needs_path ? path_rec : mtime_min;
    const std::uint64_t usual = path_rec + mtime_max + charset;
    for (std::uint64_t d = padded(lo); d <= padded(usual + kTarBlock); d += kTarBlock) {
        const bool rare = d > padded(usual) || (!needs_path && !pax_usual);
        out.push_back({2 * kTarBlock + d, rare ? 1u : 0u});
    }
    return out;
}

// A place where a member may start, and how unusual the layouts assumed to
// reach it are.
struct Candidate {
    std::uint64_t at = 0;
    unsigned cost = 0;
};

// The places of the next member when `e`'s member starts at one of `from`:
// its headers, its content (the manifest's size; 0 for a link), its padding.
std::vector<Candidate> next_places(const std::vector<Candidate>& from, const Entry& e,
                                   bool pax_usual) {
    std::vector<Candidate> next;
    if (!e.size) return next;  // nothing tells where it ends
    const std::vector<Layout> layouts = header_layouts(e, pax_usual);
    for (const Candidate& c : from)
        for (const Layout& l : layouts) {
            next.push_back({c.at + l.bytes + padded(*e.size), c.cost + l.cost});
            if (*e.size > 0) next.push_back({c.at + l.bytes, c.cost + l.cost + 1});
        }
    std::erase_if(next, [](const Candidate& c) { return c.cost > kMaxCandidateCost; });
    // One per place, the cheapest; the cheapest places first when too many.
    std::sort(next.begin(), next.end(), [](const Candidate& a, const Candidate& b) {
        return a.at != b.at ? a.at < b.at : a.cost < b.cost;
    });
    next.erase(std::unique(next.begin(), next.end(),
                           [](const Candidate& a, const Candidate& b) { return a.at == b.at; }),
               next.end());
    if (next.size() > kMaxCandidates) {
        std::stable_sort(next.begin(), next.end(),
                         [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
        next.resize(kMaxCandidates);
        std::sort(next.begin(), next.end(),
                  [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
    }
    return next;
}

bool regular_type(char t) {
    return t == '0' || t == '\0' || t == '7';
}

// A member of the archive to unpack: wholly in intact plaintext, proven by
// the structure (an unbroken walk of headers from the archive's start or
// from a proven restart).
struct Accepted {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string name;
    std::optional<std::size_t> entry;  // in the manifest; none: a folder of the writer's own
};

// Follows the archive's members through the intact plaintext, matched with
// the manifest in order. Where a header lies in damaged data, the places of
// the next members are worked out from the manifest's sizes and the writer's
// layout; a place is taken up again only where the header found there is
// the manifest's next entry (full name, size, checksum) and is followed by a
// header or the end. Nothing else is guessed: without such a place the rest
// is lost.
class ArchiveWalk {
  public:
    ArchiveWalk(Plaintext& plain, const std::vector<Entry>& entries)
        : plain_(plain),
          entries_(entries),
          read_at_([this](std::uint64_t o, std::span<std::uint8_t> out) { plain_.read(o, out); }) {
        for (std::size_t i = 0; i < entries.size(); ++i) positions_[entries[i].path].push_back(i);
    }

    void run() {
        std::uint64_t p = 0;
        std::size_t k = 0;  // the manifest's next entry
        bool unbroken = true;
        bool listed_seen = false;
        std::vector<Candidate> candidates;
        while (true) {
            throw_if_cancelled();
            ++steps;
            if (candidates.empty()) {
                if (!plain_.readable(p, kTarBlock)) {
                    if (plain_.past_end(p)) {
                        truncated = true;
                        return;
                    }
                    unbroken = false;
                    if (k >= entries_.size()) return;
                    candidates = {{p, 0}};
                    continue;
                }
                const ScannedMember m = scan(p);
                if (m.stop == ScannedMember::Stop::End) {
                    ended = true;
                    return;
                }
                if (m.stop == ScannedMember::Stop::Invalid) {
                    unreadable = true;
                    return;
                }
                if (!m.header_known) {  // its headers run into damage or past the end
                    if (plain_.past_end(plain_.run_end(p))) {
                        truncated = true;
                        return;
                    }
                    unbroken = false;
                    if (k >= entries_.size()) return;
                    candidates = {{p, 0}};
                    continue;
                }
                note_layout(m);
                const std::optional<std::size_t> j = entry_from(m.name, k);
                if (j) {
                    k = *j + 1;
                    listed_seen = true;
                    if (m.stop == ScannedMember::Stop::Member)
                        accepted.push_back({p, m.end, m.name, j});
                    else
                        cut.push_back(*j);
                } else if (m.stop == ScannedMember::Stop::Member && unbroken && !listed_seen &&
                           m.type == '5') {
                    // The writer puts empty folders first; the manifest lists files only.
                    accepted.push_back({p, m.end, m.name, std::nullopt});
                }
                p = m.end;
                continue;
            }

            // The member of entry k may start at any of the candidates.
            if (k >= entries_.size()) return;
            const Entry& e = entries_[k];
            std::vector<Candidate> unknown;
            std::vector<std::pair<Candidate, ScannedMember>> matches;
            bool all_past = true;
            for (const Candidate& c : candidates) {
                if (!plain_.past_end(c.at)) all_past = false;
                switch (check(c.at, e)) {
                    case Verdict::Match:
                        matches.emplace_back(c, last_);
                        break;
                    case Verdict::Unknown:
                        unknown.push_back(c);
                        break;
                    case Verdict::NoMatch:
                        break;
                }
            }
            if (all_past) {
                truncated = true;
                return;
            }
            if (matches.size() == 1) {
                const auto& [c, m] = matches.front();
                ++resyncs;
                note_layout(m);
                if (m.stop == ScannedMember::Stop::Member)
                    accepted.push_back({c.at, m.end, m.name, k});
                else
                    cut.push_back(k);
                k += 1;
                p = m.end;
                candidates.clear();
                continue;
            }
            // Not proven: entry k is lost, and its member may start at any
            // place left (an ambiguous match included).
            for (const auto& mc : matches) unknown.push_back(mc.first);
            std::sort(unknown.begin(), unknown.end(),
                      [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
            candidates = next_places(unknown, e, with_pax_ >= without_pax_);
            k += 1;
            if (candidates.empty()) return;
        }
    }

    std::vector<Accepted> accepted;
    std::vector<std::size_t> cut;  // entries whose header was read but not all their content
    bool ended = false;            // the end-of-archive marker was read
    bool truncated = false;        // the container ends before the archive does
    bool unreadable = false;       // intact data that is not a member where one should start
    std::uint64_t steps = 0;
    std::uint64_t resyncs = 0;

  private:
    enum class Verdict { Match, Unknown, NoMatch };

    // Whether a member whose name fits the ustar fields came with a pax header.
    void note_layout(const ScannedMember& m) {
        if (!m.header_known || !fits_ustar(m.name)) return;
        const std::uint64_t own_header = m.end - padded(m.size) - kTarBlock;
        ++(own_header > m.start ? with_pax_ : without_pax_);
    }

    ScannedMember scan(std::uint64_t at) {
        return scan_tar_member(read_at_, at, plain_.run_end(at), kMaxPax);
    }

    // The next entry from k on with this name.
    std::optional<std::size_t> entry_from(const std::string& name, std::size_t k) const {
        const auto it = positions_.find(name);
        if (it == positions_.end()) return std::nullopt;
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), k);
        if (at == it->second.end()) return std::nullopt;
        return *at;
    }

    // Whether the member of entry `e` starts at `at`: its headers there with
    // correct checksums, its full name the entry's, its size the manifest's
    // (0 for a link or a special file), and a header or the end-of-archive
    // marker just after it when that is intact.
    Verdict check(std::uint64_t at, const Entry& e) {
        if (!plain_.readable(at, kTarBlock)) return Verdict::Unknown;
        const ScannedMember m = scan(at);
        if (m.stop == ScannedMember::Stop::Invalid || m.stop == ScannedMember::Stop::End)
            return Verdict::NoMatch;
        if (!m.header_known) return Verdict::Unknown;
        if (m.name != e.path) return Verdict::NoMatch;
        if (regular_type(m.type) ? (!e.size || m.size != *e.size) : m.size != 0)
            return Verdict::NoMatch;
        if (m.type == 'x' || m.type == 'g' || m.type == 'L' || m.type == 'K')
            return Verdict::NoMatch;
        if (m.stop == ScannedMember::Stop::Member && plain_.readable(m.end, kTarBlock)) {
            std::array<std::uint8_t, kTarBlock> next{};
            plain_.read(m.end, next);
            const bool zero =
                std::all_of(next.begin(), next.end(), [](std::uint8_t b) { return b == 0; });
            if (!zero && !is_tar_header_block(next)) return Verdict::NoMatch;
        }
        last_ = m;
        return Verdict::Match;
    }

    Plaintext& plain_;
    const std::vector<Entry>& entries_;
    TarReadAt read_at_;
    std::unordered_map<std::string, std::vector<std::size_t>> positions_;
    ScannedMember last_;
    std::uint64_t with_pax_ = 0;
    std::uint64_t without_pax_ = 0;
};

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n <= 1 ? one : many);  // "0 fichier perdu"
}

}  // namespace

Result salvage_restore(BackupImpl& core, std::string_view backup_path, std::string_view output_dir,
                       std::string_view password, const ProgressCallback& progress_callback,
                       RestoreReport& report) {
    OperationScope* const op = current_operation();
    const std::string abs_backup = abs_normalize(backup_path);
    const std::string final_dir = final_restore_folder(abs_backup, abs_normalize(output_dir));
    console_line("[RESTORE] final output_dir=" + final_dir);
    if (op != nullptr) op->facts.final_folder = final_dir;

    auto header = core._read_container_header(abs_backup, HeaderContent::Table);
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
        const std::vector<Entry> entries = manifest_entries(*header);
        RestoreProgress progress(progress_callback, file_size,
                                 static_cast<std::int64_t>(entries.size()));
        progress.start();
        const FrameMap map =
            map_frames(container, header->payload_offset(), file_size, cipher, progress);
        const std::vector<FrameSlot>& slots = map.slots;
        const auto intact =
            std::count_if(slots.begin(), slots.end(), [](const FrameSlot& s) { return s.intact; });
        if (!slots.empty() && intact == 0) {
            note_failure(ErrorCode::WrongPassword, "Mot de passe incorrect (ou en-tête modifié)",
                         "authentification invalide (mot de passe/corruption).");
            console_line(
                "ERROR Echec restauration: authentification invalide (mot de passe/corruption).");
            return {false, "error"};
        }
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].intact) continue;
            if (map.cut_short && i + 1 == slots.size()) {
                console_line("[RESTORE_V2] SALVAGE last frame cut short " + std::to_string(i));
                continue;
            }
            report.damaged_frames.push_back(i);
            console_line("[RESTORE_V2] SALVAGE damaged frame " + std::to_string(i));
        }

        // Which members can be proven, from the structure alone.
        Plaintext plain(container, cipher, slots);
        ArchiveWalk walk(plain, entries);
        walk.run();
        const bool truncated = walk.truncated || map.cut_short;
        if (walk.resyncs > 0)
            console_line("[RESTORE_V2] SALVAGE resynchronised " + std::to_string(walk.resyncs) +
                         " time(s)");

        staging = create_staging_folder(parent_dir(final_dir), stem_of(abs_backup));
        console_line("[RESTORE_V2] START");
        const std::shared_ptr<const MemberSelection> selection =
            op != nullptr ? op->selection : nullptr;
        std::vector<bool> restored_entry(entries.size(), false);
        std::set<std::string> restored;  // names unpacked (files, links, folders)
        std::uint64_t members = 0;
        std::uint64_t user_files = 0;
        std::uint64_t skipped = 0;
        std::uint64_t bytes = 0;

        // Each stretch of consecutive proven members, through the same checks
        // as a full restore; a member refused by them is passed over.
        const std::vector<Accepted>& accepted = walk.accepted;
        for (std::size_t first = 0; first < accepted.size();) {
            std::size_t last = first;
            while (last + 1 < accepted.size() && accepted[last + 1].start == accepted[last].end)
                ++last;
            RangeStream stream(plain, accepted[first].start, accepted[last].end);
            ExtractHooks hooks;
            const std::uint64_t members_before = members;
            const std::uint64_t files_before = user_files;
            std::size_t current = first;
            std::size_t next = first;
            bool taken = false;
            hooks.before_member = [&](std::uint64_t, std::uint64_t, const std::string&) {
                current = next++;
                taken = false;
            };
            hooks.select = [&](const std::string& name, const std::string& link, bool is_folder) {
                if (current > last) return false;
                std::string expected = accepted[current].name;
                if (is_folder)
                    while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
                if (name != expected) return false;  // not the member the walk proved
                if (selection && !selection->selects(name, is_folder)) {
                    ++skipped;
                    return false;
                }
                // A hard link whose file was not recovered has nothing to point to.
                if (!link.empty() && !restored.contains(link)) return false;
                taken = true;
                return true;
            };
            hooks.refused = [&](const std::string& name, const std::string& reason) {
                taken = false;
                console_line(std::string("[RESTORE_V2] SALVAGE refused member ")
                                 .append(name)
                                 .append(": ")
                                 .append(reason));
            };
            hooks.after_member = [&](std::uint64_t n, std::uint64_t files) {
                members = members_before + n;
                user_files = files_before + files;
                if (taken && current <= last) {
                    restored.insert(accepted[current].name);
                    if (const auto e = accepted[current].entry) restored_entry[*e] = true;
                    bytes += accepted[current].end - accepted[current].start;
                }
                progress.set_user_files(user_files);
                if (op != nullptr) {
                    op->facts.members = members;
                    op->facts.user_files = user_files;
                }
                if (progress.has_callback() && current <= last)
                    (void)progress.send(accepted[current].end);
                throw_if_cancelled();
            };
            const ExtractStats stats = extract_tar_stream(stream, staging, hooks);
            members = members_before + stats.members;
            user_files = files_before + stats.user_files;
            first = last + 1;
        }
        throw_if_cancelled();

        // What could not be recovered: manifest entries not unpacked (the
        // passed-over members of a selection excepted).
        std::vector<bool> cut_entry(entries.size(), false);
        for (const std::size_t c : walk.cut) cut_entry[c] = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (restored_entry[i]) continue;
            if (selection && !selection->selects(entries[i].path, false)) continue;
            report.lost_members.push_back(entries[i].path);
            if (cut_entry[i]) report.cut_members.push_back(entries[i].path);
        }
        if (op != nullptr) {
            op->facts.members = members;
            op->facts.user_files = user_files;
            op->facts.members_skipped = skipped;
            op->facts.bytes = bytes;
        }

        if (path_exists(final_dir))
            throw IoError("restore target appeared during restore: " + final_dir);
        rename_no_replace(staging, final_dir);
        staging.clear();
        console_line("[RESTORE_V2] SUCCESS members=" + std::to_string(members) +
                     " user_files=" + std::to_string(user_files));
        console_line("[RESTORE_V2] PROMOTED " + final_dir);
        if (report.damaged_frames.empty() && report.lost_members.empty() && !truncated &&
            walk.ended)
            return {true, "ok"};

        // Something is missing: say what, in the person's words.
        report.salvaged = true;
        std::vector<std::string> parts;
        std::vector<std::string> detail;
        if (!report.damaged_frames.empty()) {
            parts.push_back(
                count_text(report.damaged_frames.size(), "trame endommagée", "trames endommagées"));
            detail.push_back(std::to_string(report.damaged_frames.size()) +
                             " trame(s) endommagee(s)");
        }
        if (truncated) {
            parts.emplace_back("conteneur tronqué (la fin de l'archive manque)");
            detail.emplace_back("conteneur tronque");
        } else if (walk.unreadable) {
            parts.emplace_back("archive illisible après les fichiers restaurés");
            detail.emplace_back("archive illisible");
        }
        std::string lost =
            count_text(report.lost_members.size(), "fichier perdu", "fichiers perdus");
        if (!report.cut_members.empty())
            lost += " (dont " + std::to_string(report.cut_members.size()) + " coupé" +
                    (report.cut_members.size() == 1 ? ")" : "s)");
        parts.push_back(lost);
        detail.push_back(std::to_string(report.lost_members.size()) + " fichier(s) perdu(s)");
        std::string message = "Restauration partielle : ";
        std::string detail_text = "restauration partielle: ";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            message += (i > 0 ? ", " : "") + parts[i];
            detail_text += (i > 0 ? ", " : "") + detail[i];
        }
        OperationError e;
        e.code = ErrorCode::Salvaged;
        e.message = message;
        e.detail = detail_text;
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
