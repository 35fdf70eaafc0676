/*
 * Prints debug lines about a container under verification and builds the ciphertext candidate that
 * a trial decryption later uses. Apart from entry, the public functions pass their work as a
 * lambda to run_group, which tests the switch and absorbs exceptions. State travels in DiagState:
 * payload_guess stores a candidate, tag_strip shortens it once the tag is known, aad_probe
 * decrypts it and fields_dump prints it. File contents are not shared between groups; a group that
 * needs them loads the file again. Searches run up to an end position that leaves out the tag when
 * the tag closes the file.
 */
#include "backup_core/legacy/legacy_diagnostics.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>

#include "backup_core/format/constants.hpp"
#include "backup_core/format/shared_helpers.hpp"
#include "backup_core/legacy/legacy_diag_scan.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"

namespace vdr::legacy_diag {
namespace {

// Sizes, in bytes, of the excerpts printed around a position. They are upper limits: near the
// start or end of the file the excerpt is cut to what exists.
constexpr std::size_t kPreTagBytes = 128;
constexpr std::size_t kJsonEndContext = 120;
constexpr std::size_t kBoundaryContext = 96;
constexpr std::size_t kFirstBytes = 64;

// Runs one group when the switch is on. A failure inside prints the group's
// failure line (through _vdr_dbg) when it has one, and is then dropped.
template <class Body>
void run_group(std::string_view fail_prefix, Body&& body) noexcept {
    // The outer try covers the failure line itself, since building or printing that string can
    // throw too. An exception leaving this noexcept function would end the process through
    // std::terminate.
    try {
        if (!vdr_debug_enabled()) return;
        try {
            body();
        } catch (const std::exception& e) {
            if (!fail_prefix.empty()) _vdr_dbg(std::string(fail_prefix) + describe_error(e));
        } catch (...) {
            if (!fail_prefix.empty()) _vdr_dbg(std::string(fail_prefix) + "unknown failure");
        }
    } catch (...) {
    }
}

// Does not test the switch itself, so call it from inside a run_group body.
void line(std::string_view text) {
    std::string out = "[VDR_DEBUG] ";
    out += text;
    console_line(out);
}

// Unsigned form for sizes and offsets, signed form for search results, where -1 must stay
// readable. Callers wrap a size_t in std::uint64_t{...} because on platforms where the two are
// distinct types the overload choice would be ambiguous.
std::string num(std::uint64_t v) {
    return std::to_string(v);
}
std::string num(std::int64_t v) {
    return std::to_string(v);
}

// Clamps both bounds, so no range is out of bounds: with 100 bytes, 90 to 130 gives the last 10,
// and 12 to 5 gives an empty view. The result points into data and must not outlive it.
ByteView slice(const Bytes& data, std::size_t from, std::size_t to) {
    to = std::min(to, data.size());
    from = std::min(from, to);
    return ByteView(data.data() + from, to - from);
}

std::string head_tail(ByteView b) {
    return "head=" + hex(head16(b)) + " tail=" + hex(tail16(b));
}

// Position of an optional value in the file, "None" without a value.
std::string pos_of(const Bytes& data, const std::optional<Bytes>& value) {
    // "None" means the value is not held, while "-1" means it is held but its bytes do not occur
    // in the file.
    return value ? num(find_pos(data, *value)) : "None";
}

// Also false while the tag has not been read; the end position is then the file size.
bool tag_ends(const Bytes& data, const DiagState& s) {
    return s.tag && tag_at_end(data, *s.tag);
}

// End of the ciphertext when the tag sits at the end of the file.
std::size_t end_before_tag(const Bytes& data, bool tag_end) {
    // The subtraction cannot wrap as long as tag_end was computed from this same data, because a
    // match needs 16 bytes to be there.
    return tag_end ? data.size() - GCM_TAG_LEN : data.size();
}

// Reads the whole file for a group; on failure prints "{read_fail}={error}".
std::optional<Bytes> read_for_group(const std::string& path, std::string_view read_fail) {
    // Catching here gives the failure the caller's own label and not the prefix of run_group. The
    // caller gets nullopt and has to stop.
    try {
        return read_whole_file(path);
    } catch (const std::exception& e) {
        line(std::string(read_fail) + "=" + describe_error(e));
        return std::nullopt;
    }
}

// Size, first bytes, positions of the raw salt, nonce and tag, and whether the
// tag closes the file (groups 6a and 7).
void file_dump(const DiagState& s, const Bytes& data, const std::string& p) {
    line(p + "_file_size=" + num(std::uint64_t{data.size()}));
    line(p + "_first64_hex=" + hex(slice(data, 0, kFirstBytes)));
    line(p + "_pos_salt=" + pos_of(data, s.salt) + " " + p + "_pos_iv=" + pos_of(data, s.iv) + " " +
         p + "_pos_tag=" + pos_of(data, s.tag));
    // A missing tag is thrown as an error so that it ends in the same tag_check_fail line as a
    // failing search. If rfind differs from the first position printed above, the tag bytes occur
    // more than once.
    try {
        if (!s.tag) throw ValueError("tag not read");
        line(p + "_tag_at_end=" + flag(tag_at_end(data, *s.tag)) + " " + p +
             "_rfind_tag=" + num(rfind_pos(data, *s.tag)));
    } catch (const std::exception& e) {
        line(p + "_tag_check_fail=" + describe_error(e));
    }
}

std::string lexical_norm(std::string_view given) {
    // Works on the text alone and does not follow links: "/a/link/../b" becomes "/a/b" wherever
    // the link points. A trailing slash is dropped, "/" stays as it is, and an empty path becomes
    // ".".
    std::string s = std::filesystem::path(std::string(given)).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? "." : s;
}

void dump_layout(std::string_view name, const Bytes& data, std::size_t from, std::size_t to) {
    // Failures are caught per layout so that one bad range does not stop the layouts printed after
    // it.
    try {
        ByteView ct = slice(data, from, to);
        if (ct.empty())
            line(std::string(name) + ": ct=None");
        else
            line(std::string(name) + ": ct_len=" + num(std::uint64_t{ct.size()}) + " " +
                 head_tail(ct));
    } catch (const std::exception& e) {
        line(std::string(name) + ": dump_fail=" + describe_error(e));
    }
}

}  // namespace

void entry() noexcept {
    _vdr_dbg("verify_backup_detailed() ENTER");
}

void path_forms(std::string_view given) noexcept {
    run_group("v72_fail=", [&] {
        const std::string plain(given);
        const std::string norm = lexical_norm(given);
        line("v72_backup_path_repr=" + quoted_text(plain));
        line("v72_backup_path_str=" + plain);
        line("v72_backup_path_norm=" + norm);
        // The two forms can disagree: "/a/missing/../b" cannot be opened when "missing" does not
        // exist, although its normalised form "/a/b" may be there.
        const bool exists_plain = path_exists(plain, true);
        const bool exists_norm = path_exists(norm, true);
        line("v72_exists_str=" + flag(exists_plain) + " exists_norm=" + flag(exists_norm));
        // The verifier goes on with the normalised form in every case.
        if (!exists_plain && exists_norm) line("v72_backup_path_replaced_with_norm=True");
    });
}

void head_bytes(const std::string& path) noexcept {
    run_group("header read failed: ", [&] {
        File f = File::open_read(path);
        std::uint8_t buf[16];
        const std::size_t n = f.read(buf);
        // Bytes 8 to 11 are decoded below, so a shorter file prints nothing. With 12 to 15 bytes
        // the hex form covers just the n bytes read.
        if (n < 12) return;
        // The same four bytes are shown in several readings, as their meaning is not assumed.
        // Bytes 00 01 00 02 give be32=65538, le32=33554688, u16ver=1 and u16it=2. Widening before
        // the shift keeps a high byte of 128 or more out of the sign bit of int.
        const std::uint32_t be32 = (std::uint32_t{buf[8]} << 24) | (std::uint32_t{buf[9]} << 16) |
                                   (std::uint32_t{buf[10]} << 8) | buf[11];
        const std::uint32_t le32 = (std::uint32_t{buf[11]} << 24) | (std::uint32_t{buf[10]} << 16) |
                                   (std::uint32_t{buf[9]} << 8) | buf[8];
        const unsigned ver = (unsigned{buf[8]} << 8) | buf[9];
        const unsigned it = (unsigned{buf[10]} << 8) | buf[11];
        _vdr_dbg("HEAD16=" + hex(ByteView(buf, n)) + " raw8_12=" + hex(ByteView(buf + 8, 4)) +
                 " be32=" + std::to_string(be32) + " le32=" + std::to_string(le32) +
                 " u16ver=" + std::to_string(ver) + " u16it=" + std::to_string(it));
    });
}

void payload_guess(DiagState& s) noexcept {
    run_group("v67_payload_fix_fail=", [&] {
        const Bytes data = read_whole_file(s.path);
        const std::size_t end = data.size();  // the tag has not been read yet
        std::optional<std::size_t> off;
        // A recognised JSON end gives an exact offset, so it is preferred; the ratio search moves
        // in steps of 256 bytes and serves as the fallback.
        if (auto hit = json_end_search(data, end)) off = hit->offset;
        if (!off) off = rise_search(data, end);
        if (!off || *off >= end) return;
        ByteView rest = slice(data, *off, end);
        // first() requires a count within the view, hence the min for a remainder under 4096
        // bytes.
        const double r = nonprint_ratio(rest.first(std::min<std::size_t>(4096, rest.size())));
        // Evenly spread bytes are non-printable in 158 of 256 cases, about 0.617, while plain
        // ASCII text is near 0. Below 0.55 the candidate stays unset, and tag_strip and aad_probe
        // then have nothing to work on.
        if (r < 0.55) return;
        // Copied because data is released when the group ends. The copy runs to the end of the
        // file and so still includes an appended tag.
        s.candidate = Bytes(rest.begin(), rest.end());
        line("v67_apply_payload_off=" + num(std::uint64_t{*off}) + " ct_len=" +
             num(std::uint64_t{rest.size()}) + " nonprint=" + ratio3(r) + " tag_at_end=False");
    });
}

void tag_strip(DiagState& s) noexcept {
    run_group("v69_strip_fail=", [&] {
        // Needs the candidate from payload_guess and a tag already stored in the state, and must
        // run before aad_probe, which passes the tag separately from the ciphertext. A candidate
        // of 1016 bytes ending in the tag becomes 1000 bytes.
        if (!s.candidate || !s.tag || s.candidate->size() < GCM_TAG_LEN) return;
        if (!tag_at_end(*s.candidate, *s.tag)) return;
        s.candidate->resize(s.candidate->size() - GCM_TAG_LEN);
        line("v69_stripped_appended_tag_explicit=True");
    });
}

void probe_start_dump(const DiagState& s) noexcept {
    run_group("v71_fail=", [&] {
        line("v70b_aad_probe_start=True");
        const Bytes data = read_whole_file(s.path);
        file_dump(s, data, "v71");
    });
}

void aad_probe(const DiagState& s) noexcept {
    run_group("v70b_fail=", [&] {
        const auto data = read_for_group(s.path, "v70b_read_fail");
        if (!data) return;
        const bool tag_end = tag_ends(*data, s);
        const std::size_t end = end_before_tag(*data, tag_end);
        // This hit supplies the length of the prefixes tried as associated data. The ciphertext
        // being tried remains s.candidate, whose start was fixed earlier by payload_guess.
        const auto hit = json_end_search(*data, end);
        line("v70b_tag_at_end=" + flag(tag_end) + " end=" + num(std::uint64_t{end}) +
             " off=" + (hit ? num(std::uint64_t{hit->offset}) : std::string("None")));

        const bool have_key = s.key.size() == KEY_LEN;
        const bool have_iv = s.iv && s.iv->size() == GCM_IV_LEN;
        const bool have_ct = s.candidate.has_value();
        line("v70b_have_key=" + flag(have_key) + " have_iv=" + flag(have_iv) +
             " have_ct=" + flag(have_ct));
        // The flags are printed first, so the output shows which input was missing when the trials
        // are skipped.
        if (!have_key || !have_iv || !have_ct) return;

        // From here a failure outside a single trial, such as a missing tag or a failed
        // allocation, is reported as v70b_probe_fail.
        try {
            if (!s.tag) throw ValueError("tag not read");
            struct Choice {
                const char* name;
                ByteView aad;
            };
            // The views point into *data, which has to stay alive through the loop. The first two
            // entries both pass an empty view and differ in the printed name.
            std::vector<Choice> choices = {
                {"aad_None", {}}, {"aad_empty", {}}, {"aad_header12", slice(*data, 0, 12)}};
            // With the JSON end at 300, the two prefixes are bytes 0 to 299 and 12 to 299. An
            // offset below 12 makes the second one empty through the clamping in slice.
            if (hit && hit->offset > 0) {
                choices.push_back({"aad_prefix_0_off", slice(*data, 0, hit->offset)});
                choices.push_back({"aad_prefix_12_off", slice(*data, 12, hit->offset)});
            }
            AesGcm gcm(s.key);
            // One buffer serves all trials. The plaintext is never printed, just its length.
            SecureBytes plain(s.candidate->size());
            std::string best = "None";
            // A failed trial is caught inside the loop so that the next choice still runs; the
            // first success ends it.
            for (const Choice& c : choices) {
                try {
                    // The candidate followed by the tag, checked as one message.
                    gcm.open_detached(*s.iv, c.aad, *s.candidate, *s.tag, plain.span());
                    line(std::string("v70b_decrypt_OK=") + c.name +
                         " pt_len=" + num(std::uint64_t{s.candidate->size()}));
                    best = c.name;
                    break;
                } catch (const std::exception& e) {
                    line(std::string("v70b_decrypt_FAIL=") + c.name + " err=" + error_kind(e));
                }
            }
            line("v70b_decrypt_best=" + best);
        } catch (const std::exception& e) {
            line("v70b_probe_fail=" + describe_error(e));
        }
    });
}

void failure_dump(const DiagState& s) noexcept {
    run_group("v71c_fail=", [&] {
        const auto data = read_for_group(s.path, "v71c_read_fail");
        if (data) file_dump(s, *data, "v71c");
    });
}

void json_end_dump(const DiagState& s) noexcept {
    run_group("v66_fail=", [&] {
        const auto data = read_for_group(s.path, "v66_read_fail");
        if (!data) return;
        const bool tag_end = tag_ends(*data, s);
        const std::size_t end = end_before_tag(*data, tag_end);
        line("v66_file_size=" + num(std::uint64_t{data->size()}) + " tag_at_end=" + flag(tag_end) +
             " end=" + num(std::uint64_t{end}));
        // The comparison keeps the unsigned subtraction from wrapping when fewer than 128 bytes
        // precede the end. With end=1000 the excerpt is bytes 872 to 999.
        ByteView pre = slice(*data, end > kPreTagBytes ? end - kPreTagBytes : 0, end);
        line("v66_pre_tag_nonprint_ratio=" + ratio3(nonprint_ratio(pre)));
        line("v66_pre_tag_hex=" + hex(pre));

        const auto hit = json_end_search(*data, end);
        if (!hit) {
            line("v66_no_json_end_candidate_found");
            return;
        }
        const std::size_t off = hit->offset;
        line("v66_candidate_off=" + num(std::uint64_t{off}) + " term=" +
             quoted_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(hit->pattern.data()),
                                   hit->pattern.size())) +
             " after_nonprint_ratio=" + ratio3(hit->ratio));
        const std::size_t scan_start = json_end_scan_start(end);
        // The excerpt does not reach back past the scan start. With a scan start of 0, off=1000
        // shows bytes 880 to 999 and off=100 shows bytes 0 to 99.
        const std::size_t from =
            off > scan_start + kJsonEndContext ? off - kJsonEndContext : scan_start;
        line("v66_boundary_pre_ascii=" + ascii_dots(slice(*data, from, off)));
        line("v66_boundary_post_hex=" +
             hex(slice(*data, off, std::min(off + kJsonEndContext, end))));
        // A ciphertext length is printed just when the tag was found at the end, since otherwise
        // end is the file size and not the ciphertext's end.
        if (tag_end) {
            ByteView ct = slice(*data, off, end);
            line("v66_ct_len=" + num(std::uint64_t{ct.size()}) + " " + head_tail(ct));
        }
    });
}

void boundary_dump(const DiagState& s) noexcept {
    run_group("payload_boundary_fail=", [&] {
        const auto data = read_for_group(s.path, "boundary_read_fail");
        if (!data) return;
        const bool tag_end = tag_ends(*data, s);
        const std::size_t end = end_before_tag(*data, tag_end);
        line("boundary_file_size=" + num(std::uint64_t{data->size()}) +
             " tag_at_end=" + flag(tag_end) + " end=" + num(std::uint64_t{end}));
        const auto guess = boundary_guess(*data, end);
        if (!guess) {
            line("boundary_not_found_in_first_512KB");
            return;
        }
        const std::size_t off = guess->offset;
        // The printed win=1024 is fixed text that has to match the window size of boundary_guess.
        line("payload_boundary_guess_off=" + num(std::uint64_t{off}) +
             " nonprint_ratio=" + ratio3(guess->ratio) + " win=1024");
        const std::size_t from = off > kBoundaryContext ? off - kBoundaryContext : 0;
        line("boundary_pre_ascii=" + ascii_dots(slice(*data, from, off)));
        line("boundary_post_hex=" + hex(slice(*data, off, off + kBoundaryContext)));
        if (tag_end) {
            ByteView ct = slice(*data, off, end);
            line("candidate_ct_len=" + num(std::uint64_t{ct.size()}) + " " + head_tail(ct));
        }
    });
}

void layout_finder(const DiagState& s) noexcept {
    run_group("layout_finder_fail=", [&] {
        line("--- LAYOUT FINDER (except InvalidTag) ---");
        const auto data = read_for_group(s.path, "read_fail");
        if (!data) return;
        const std::size_t n = data->size();
        line("file_size=" + num(std::uint64_t{n}));
        line("idx_salt=" + pos_of(*data, s.salt) + " idx_iv=" + pos_of(*data, s.iv) +
             " idx_tag=" + pos_of(*data, s.tag));
        line("tag_at_end=" + flag(tag_ends(*data, s)));

        // A 12-byte prefix followed by 16 bytes of salt, 12 of nonce and 16 of tag.
        if (n > 56) {
            // Both layouts give n - 56 bytes at different places: for n=1056, A is bytes 56 to
            // 1055 and B is bytes 40 to 1039. The test above also keeps n - GCM_TAG_LEN from
            // wrapping.
            dump_layout("LAYOUT_A(tag_then_ct)", *data, 56, n);
            dump_layout("LAYOUT_B(ct_then_tag_end)", *data, 40, n - GCM_TAG_LEN);
        }
        // Finds the raw nonce bytes, so a file that holds the nonce just as base64 normally gives
        // -1 and skips layouts C and C2. The sign is tested before the cast, which would turn -1
        // into a huge offset.
        const std::int64_t iv_pos = s.iv ? find_pos(*data, *s.iv) : -1;
        if (iv_pos >= 0 && n > static_cast<std::size_t>(iv_pos) + 12) {
            const std::size_t after_iv = static_cast<std::size_t>(iv_pos) + 12;
            const std::int64_t tag_pos = s.tag ? find_pos(*data, *s.tag) : -1;
            // Strictly greater, because a tag directly after the nonce leaves no bytes between
            // them.
            if (tag_pos > static_cast<std::int64_t>(after_iv))
                dump_layout("LAYOUT_C(ct_between_iv_and_tag)", *data, after_iv,
                            static_cast<std::size_t>(tag_pos));
            if (n >= GCM_TAG_LEN)
                dump_layout("LAYOUT_C2(ct_after_iv_to_endminus16)", *data, after_iv,
                            n - GCM_TAG_LEN);
        }
        line("--- END LAYOUT FINDER ---");
    });
}

void fields_dump(const DiagState& s) noexcept {
    // The empty prefix means a failure in this group is dropped without a line.
    run_group("", [&] {
        line("--- FIELDS DUMP (in except InvalidTag) ---");
        line("iterations=" + num(s.iterations) + " GCM_TAG_LEN=" + num(std::uint64_t{GCM_TAG_LEN}));
        // Prints the length and the first bytes of a value, or the given text when it is absent.
        // The derived key is not among the values dumped here.
        auto field = [](const char* name, const std::optional<Bytes>& v, const char* missing) {
            if (v)
                line(std::string(name) + "_len=" + num(std::uint64_t{v->size()}) +
                     " head=" + hex(head16(*v)));
            else
                line(missing);
        };
        field("salt", s.salt, "salt=None (searched: salt/salt_bytes/kdf_salt/s)");
        field("iv", s.iv, "nonce/iv=None (searched: nonce/iv/nonce_bytes/n)");
        field("tag", s.tag, "tag=None (searched: tag/gcm_tag/tag_bytes/t)");
        if (s.candidate) {
            // Caught locally so that the closing line is still printed after a failure.
            try {
                line("ciphertext_len=" + num(std::uint64_t{s.candidate->size()}) + " " +
                     head_tail(*s.candidate));
            } catch (const std::exception&) {
                line("ciphertext present but cannot hex()");
            }
        } else {
            line("ciphertext/data=None (searched: ciphertext/ct/data/payload/enc/blob/encrypted)");
        }
        line("--- END FIELDS DUMP ---");
    });
}

}  // namespace vdr::legacy_diag
