/*
 * Runs five checks in a row and gathers one result for each, with a name, a pass flag and a French
 * detail text. The crypto checks compare computed bytes with published hex answers, or one cipher
 * mode with the other; the last one drives the real backup engine over a small generated tree in a
 * temporary folder. Each check body runs inside a wrapper that turns an escaping exception into a
 * failed result, so one broken check does not stop those after it. The checks share no mutable
 * state and can also be called singly.
 */
#include "backup_core/operations/selftest.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "backup_core/crypto/frame_cipher.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/byte_order.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/file_io.hpp"
#include "backup_core/platform/paths.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace selftest {
namespace {

// Each name is used both by the check's own results and by the wrapper's error result, so a check
// carries the same name however it ends.
constexpr std::string_view kGcmName = "AES-256-GCM (vecteur NIST)";
constexpr std::string_view kPbkdf2Name = "PBKDF2-HMAC-SHA256 (vecteur publié)";
constexpr std::string_view kFastName = "Authentification rapide de l'en-tête";
constexpr std::string_view kRandomName = "Source aléatoire";
constexpr std::string_view kRoundTripName = "Aller-retour sauvegarde / vérification / restauration";

// The fields are filled by position and are all string views, so two swapped texts would still
// compile: label, key, iv, aad, plaintext, ciphertext, tag. The second vector has 20 bytes of aad
// and 60 of plaintext, neither a multiple of the 16-byte block, so partial last blocks are covered
// too.
constexpr std::array<GcmVector, 2> kGcmVectors = {{
    {"cas 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"cas 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
}};

constexpr Pbkdf2Vector kPbkdf2Vector = {
    "RFC 7914 §11", "passwd", "salt", 1,
    "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"};

// Gives 0 to 15 for a hex digit of either case and -1 for any other character; the caller must
// test for -1 before combining digits.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// foreign character throws ValueError, while an empty text gives an empty result.
Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw ValueError("texte hexadécimal de longueur impaire");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw ValueError("caractère hexadécimal invalide");
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// The view borrows the characters of s, which must outlive it.
ByteView text_view(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SelfTestCheck passed(std::string_view name, std::string detail) {
    return {std::string(name), true, std::move(detail)};
}

SelfTestCheck failed(std::string_view name, std::string detail) {
    return {std::string(name), false, std::move(detail)};
}

// Runs a check body; any error escaping it fails the check with its kind and message.
template <class Body>
SelfTestCheck guarded(std::string_view name, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        // Building the detailed text can itself throw, for instance when memory runs out; control
        // then falls through to the fixed text at the end.
        try {
            return failed(name, "erreur inattendue: " + error_kind(e) + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return SelfTestCheck{std::string(name), false, "erreur inattendue"};
}

// ---- round trip helpers ----

// A private folder, removed with everything in it.
class PrivateTempDir {
  public:
    PrivateTempDir() {
        // An unset TMPDIR and an empty one are treated alike, and both fall back to /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                           "/veldran-selftest-XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why it is given the string's
        // own writable buffer; afterwards tmpl holds the name of the folder really created.
        if (::mkdtemp(tmpl.data()) == nullptr) throw_errno("création du dossier temporaire", errno);
        path_ = tmpl;
    }
    // Runs only for a folder that was created: when mkdtemp fails the constructor throws, and an
    // object that was never completed is not destroyed.
    ~PrivateTempDir() { remove_tree_noexcept(path_); }
    // A copy would remove the same folder a second time, perhaps while the first owner still uses
    // it.
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

void write_bytes(const std::string& path, ByteView data) {
    File f = File::create_new(path, 0600);
    f.write(data);
    f.close();
}

Bytes read_bytes(const std::string& path) {
    File f = File::open_read(path);
    Bytes out(static_cast<std::size_t>(f.size()));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from where the last one
    // stopped.
    while (got < out.size()) {
        const std::size_t n = f.read(std::span<std::uint8_t>(out).subspan(got));
        if (n == 0) break;
        got += n;
    }
    // If the file ended before the size taken at opening, the unfilled tail is cut off, so the
    // comparison sees only bytes really read.
    out.resize(got);
    return out;
}

// rel is relative to the root of the tree, so the same value locates the file in the source and in
// the restored folder.
struct TreeFile {
    std::string rel;
    Bytes content;
};

// Covers a text file, binary data under a non-ASCII name and an empty file. The binary content is
// drawn anew on each call, so a caller must keep one returned tree for both writing and comparing.
// The round trip creates the subfolder itself; a new folder named here has to be created there as
// well.
std::vector<TreeFile> sample_tree() {
    const std::string note = "Bonjour, ceci est un fichier de contrôle.\n";
    return {
        {"notes.txt", Bytes(note.begin(), note.end())},
        {"sous-dossier/données.bin", random_bytes(5000)},
        {"sous-dossier/vide.txt", {}},
    };
}

}  // namespace

// The span and its texts refer to static storage, so they stay valid for the whole run.
std::span<const GcmVector> published_gcm_vectors() {
    return kGcmVectors;
}
const Pbkdf2Vector& published_pbkdf2_vector() {
    return kPbkdf2Vector;
}

// Malformed hex counts as a mismatch rather than an error, so a mistyped vector makes its check
// fail instead of passing unnoticed.
bool matches_hex(ByteView computed, std::string_view expected_hex) noexcept {
    try {
        const Bytes expected = from_hex(expected_hex);
        return constant_time_equal(computed, expected);
    } catch (...) {
        return false;
    }
}

SelfTestCheck check_gcm_vectors(std::span<const GcmVector> vectors) {
    return guarded(kGcmName, [&]() -> SelfTestCheck {
        std::string labels;
        for (const GcmVector& v : vectors) {
            const Bytes key = from_hex(v.key);
            const Bytes iv = from_hex(v.iv);
            const Bytes aad = from_hex(v.aad);
            const Bytes plain = from_hex(v.plaintext);
            AesGcm gcm(key);
            // A sealed buffer is the ciphertext, as long as the plaintext, followed by the tag;
            // the first and last parts are compared separately so that the failure text says which
            // one differs.
            Bytes sealed(plain.size() + GCM_TAG_LEN);
            gcm.seal(iv, aad, plain, sealed);
            const ByteView sealed_view(sealed);
            if (!matches_hex(sealed_view.first(plain.size()), v.ciphertext))
                return failed(kGcmName,
                              std::string(v.label) + ": texte chiffré différent du vecteur");
            if (!matches_hex(sealed_view.last(GCM_TAG_LEN), v.tag))
                return failed(kGcmName, std::string(v.label) + ": étiquette différente du vecteur");
            // Opening the published ciphertext and tag gives the plaintext back.
            Bytes published = from_hex(v.ciphertext);
            const Bytes tag = from_hex(v.tag);
            published.insert(published.end(), tag.begin(), tag.end());
            Bytes opened(plain.size());
            // If this good tag were refused, the exception would leave the body and the wrapper
            // would report a failed check.
            gcm.open(iv, aad, published, opened);
            if (opened != plain)
                return failed(kGcmName,
                              std::string(v.label) + ": déchiffrement différent du vecteur");
            // An altered tag is refused.
            published.back() ^= 0x01;
            // Reaching the return means the altered tag was accepted. Only AuthenticationError
            // counts as the expected refusal; any other exception still fails the check.
            try {
                gcm.open(iv, aad, published, opened);
                return failed(kGcmName, std::string(v.label) + ": étiquette altérée acceptée");
            } catch (const AuthenticationError&) {
            }
            if (!labels.empty()) labels += ", ";
            labels += v.label;
        }
        // Without this test an empty span would skip the loop and pass with nothing checked.
        if (vectors.empty()) return failed(kGcmName, "aucun vecteur");
        return passed(kGcmName,
                      "chiffrement, déchiffrement et refus d'une étiquette altérée conformes (" +
                          labels + ")");
    });
}

SelfTestCheck check_pbkdf2_vector(const Pbkdf2Vector& v) {
    return guarded(kPbkdf2Name, [&]() -> SelfTestCheck {
        // The expected text sets how many bytes are derived: 128 hex digits ask for 64 bytes.
        const std::size_t len = v.derived_hex.size() / 2;
        const SecureBytes derived = pbkdf2_sha256(v.password, text_view(v.salt), v.iterations, len);
        // A zero length is refused explicitly, since two empty values would otherwise compare as
        // equal.
        if (len == 0 || !matches_hex(derived.view(), v.derived_hex))
            return failed(kPbkdf2Name,
                          std::string(v.label) + ": clé dérivée différente du vecteur");
        return passed(kPbkdf2Name, std::string(v.label) + ": " + std::to_string(len) +
                                       " octets dérivés conformes");
    });
}

SelfTestCheck check_fast_header_auth() {
    return guarded(kFastName, []() -> SelfTestCheck {
        // Header lengths around the 16-byte block size, and a long one;
        // chunk lengths likewise, the empty chunk included.
        constexpr std::array<std::size_t, 6> kHeaderLens = {1, 15, 16, 17, 64, 1531};
        constexpr std::array<std::size_t, 6> kChunkLens = {0, 1, 16, 31, 48, 4099};
        const Bytes key = random_bytes(KEY_LEN);
        const Bytes prefix = random_bytes(NONCE_PREFIX_LEN);
        // Counts the header and chunk pairs that pass: six lengths of each give 36 in a full run.
        int cases = 0;
        for (std::size_t hlen : kHeaderLens) {
            const Bytes header = random_bytes(hlen);
            // Both ciphers get the same key, header and prefix, so the mode is their only
            // difference and their frames must match byte for byte.
            FrameCipher fast(key, header, prefix, FrameCipher::Mode::Fast);
            FrameCipher reference(key, header, prefix, FrameCipher::Mode::Reference);
            for (std::size_t clen : kChunkLens) {
                const Bytes chunk = random_bytes(clen);
                const Bytes index_bytes = random_bytes(4);
                // Four random bytes give an index anywhere in the 32-bit range, not just the small
                // values of short containers.
                const std::uint64_t index = load_be32(index_bytes.data());
                Bytes by_fast(clen + GCM_TAG_LEN);
                Bytes by_reference(clen + GCM_TAG_LEN);
                fast.seal(index, chunk, by_fast);
                reference.seal(index, chunk, by_reference);
                const std::string where = "en-tête de " + std::to_string(hlen) +
                                          " octets, bloc de " + std::to_string(clen) + " octets";
                if (by_fast != by_reference)
                    return failed(kFastName, "trames différentes (" + where + ")");
                Bytes opened_fast(clen);
                Bytes opened_reference(clen);
                // The two frames are known to be equal by now, so this step tests the opening path
                // of each mode. The results are compared with the original chunk and not with each
                // other, which would miss an error common to both.
                fast.open(index, by_reference, opened_fast);
                reference.open(index, by_fast, opened_reference);
                if (opened_fast != chunk)
                    return failed(kFastName, "ouverture rapide incorrecte (" + where + ")");
                if (opened_reference != chunk)
                    return failed(kFastName, "ouverture de référence incorrecte (" + where + ")");
                Bytes opened(clen);
                // Both refuse the frame under another index.
                for (FrameCipher* c : {&fast, &reference}) {
                    try {
                        // Flipping the lowest bit always gives a different index and stays within
                        // 32 bits, with no overflow at the top: 6 becomes 7, and 7 becomes 6.
                        c->open(index ^ 1U, by_fast, opened);
                        return failed(kFastName,
                                      "trame acceptée à une autre position (" + where + ")");
                    } catch (const AuthenticationError&) {
                    }
                }
                ++cases;
            }
        }
        return passed(kFastName,
                      std::to_string(cases) +
                          " trames aléatoires identiques et ouvertes par les deux chemins");
    });
}

SelfTestCheck check_random_source() {
    return guarded(kRandomName, []() -> SelfTestCheck {
        const Bytes a = random_bytes(32);
        const Bytes b = random_bytes(32);
        const Bytes zero(32, 0);
        // Catches a source that returns blanks or repeats itself, and says nothing about the
        // quality of the randomness. With a sound source, two equal 32-byte draws have a chance of
        // 1 in 2^256, so a failure here is not bad luck.
        if (a == zero || b == zero) return failed(kRandomName, "tirage entièrement nul");
        if (a == b) return failed(kRandomName, "deux tirages identiques");
        return passed(kRandomName, "deux tirages de 32 octets distincts et non nuls");
    });
}

SelfTestCheck check_round_trip() {
    return guarded(kRoundTripName, []() -> SelfTestCheck {
        constexpr std::string_view kPassword = "autotest-mot-de-passe-123";
        constexpr std::int64_t kIterations = 1000;
        const ScopedConsoleCapture quiet;  // the engine's lines are not for the user here
        // Declared after the console capture and before the history and the engine. Destruction
        // runs in reverse, so the folder outlives both of its users and is removed while the
        // console is still captured. Early returns clean up in the same way.
        const PrivateTempDir tmp;
        const std::string source = tmp.path() + "/source";
        const std::string container = tmp.path() + "/autotest.orxh";
        const std::string restore_parent = tmp.path() + "/restauration";
        const std::vector<TreeFile> tree = sample_tree();
        // The folders must exist before the files are written into them.
        make_dirs(source + "/sous-dossier");
        for (const TreeFile& f : tree) write_bytes(source + "/" + f.rel, f.content);

        // A history of its own, so that the user's backups.json is never touched.
        auto history = std::make_shared<BackupManager>(tmp.path() + "/backups.json");
        BackupImpl core(history);
        const Result created =
            core._create_backup_v2_streaming(source, container, kPassword, kIterations);
        if (!created.ok) return failed(kRoundTripName, "création échouée (" + created.reason + ")");
        // The engine keeps the reason of a failed verification in last_verify_error, so it is read
        // right after the call, before another verification replaces it; "?" stands in when no
        // reason was stored.
        if (!core.verify_backup(container, kPassword))
            return failed(kRoundTripName,
                          "vérification échouée (" + core.last_verify_error.value_or("?") + ")");
        // Here success is the failure: a verification that accepted any password would pass the
        // test above, and only this one would show it. The restore then runs on the same engine
        // object, after the refusal.
        if (core.verify_backup(container, "mauvais-mot-de-passe-456"))
            return failed(kRoundTripName, "vérification réussie avec un mauvais mot de passe");
        const Result restored = core.restore_backup(container, restore_parent, kPassword);
        if (!restored.ok)
            return failed(kRoundTripName, "restauration échouée (" + restored.reason + ")");
        // The files are expected in a subfolder of the restore parent named after the container's
        // stem, not in the parent itself.
        const std::string final_dir = restore_parent + "/" + stem_of(container);
        for (const TreeFile& f : tree) {
            const std::string path = final_dir + "/" + f.rel;
            // Tested before reading, so that a missing file is reported by name and not as an
            // unexpected open error.
            if (!is_regular_file(path))
                return failed(kRoundTripName, "fichier absent après restauration: " + f.rel);
            if (read_bytes(path) != f.content)
                return failed(kRoundTripName, "contenu différent après restauration: " + f.rel);
        }
        return passed(kRoundTripName,
                      std::to_string(tree.size()) +
                          " fichiers sauvegardés, vérifiés et restaurés à l'identique");
    });
}

}  // namespace selftest

// The results keep the order of the calls. A check that fails still adds its entry, so a list of
// fewer than five means that the run was cut short.
std::vector<SelfTestCheck> run_self_test() {
    std::vector<SelfTestCheck> checks;
    try {
        checks.push_back(selftest::check_gcm_vectors(selftest::published_gcm_vectors()));
        checks.push_back(selftest::check_pbkdf2_vector(selftest::published_pbkdf2_vector()));
        checks.push_back(selftest::check_fast_header_auth());
        checks.push_back(selftest::check_random_source());
        checks.push_back(selftest::check_round_trip());
    } catch (...) {
        // Only an allocation failure can land here; report what was gathered.
    }
    return checks;
}

}  // namespace vdr
