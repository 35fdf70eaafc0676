/*
 * Runs a command written for local containers on one kept on an rclone remote.
 * run_on_remote_copy() recognises the remote operand, makes a private folder, fetches the
 * container or just its header into it, and calls the command with operand 0 pointing at the copy.
 * The folder object lives on the stack for the whole call, so the copy outlasts the command and is
 * removed on every return. Failures before the command runs are reported here and give the exit
 * status.
 */
#include "cli/remote_container.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/command_support.hpp"
#include "cli/json_report.hpp"
#include "cli/messages.hpp"
#include "plans/remote/rclone.hpp"
#include "veldran/front_end.hpp"

namespace vdr::cli {
namespace {

namespace rm = vdr::plans::remote;

// A private folder (mode 0700), removed with its content when the object goes.
class PrivateFolder {
  public:
    // mkdtemp() writes the chosen name over the X's in place. On failure path_ stays empty, which
    // the caller must test.
    explicit PrivateFolder(const std::string& inside) {
        std::string pattern = inside + "/.veldran-remote-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, as a destructor must not.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the folder while the first object still uses it.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

// A relative TMPDIR is ignored, since its meaning would depend on the current folder.
std::string temp_root() {
    const char* t = std::getenv("TMPDIR");
    return t != nullptr && t[0] == '/' ? std::string(t) : std::string("/tmp");
}

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The caller makes sure that at +
// 3 is inside s. The casts through unsigned char keep bytes from 0x80 up from being sign-extended.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The header's length from the container's first bytes: magic, version, length
// (absent: not a container VELDRAN knows).
std::optional<std::uint64_t> header_end(const std::string& head) {
    std::size_t magic = 0;
    // The nine-byte magic is tested first because it also begins with "ORXBKUP1"; matched as that
    // one, the length would be read one byte too early.
    if (head.starts_with("ORXBKUP10"))
        magic = 9;
    else if (head.starts_with("ORXBK2S1") || head.starts_with("ORXBKUP1"))
        magic = 8;
    else
        return std::nullopt;
    // After the magic come two version bytes and four length bytes.
    if (head.size() < magic + 6) return std::nullopt;
    const std::uint32_t n = be32(head, magic + 2);
    // The length comes from the remote file and decides how much is fetched next, so it is bounded
    // here.
    if (n == 0 || n > vdr::MAX_HEADER_LEN) return std::nullopt;
    // With an eight-byte magic and a length of 300, the header ends at 8 + 6 + 300 = 314.
    return magic + 6 + std::uint64_t{n};
}

bool write_all(const std::string& path, const std::string& data) {
    // O_EXCL refuses a name that exists already, so nothing is overwritten or followed through a
    // link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {  // each pass writes something, or stops
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A failed close() counts as a failed write, since some file systems report write errors only
    // then.
    return ::close(fd) == 0 && done == data.size();
}

}  // namespace

std::optional<int> run_on_remote_copy(const Invocation& inv, std::string_view operation,
                                      RemoteFetch fetch, int (*command)(const Invocation&)) {
    const auto where = rm::parse_remote(inv.operands.at(0));
    // Returned before anything is created, so the caller can go on with the local path.
    if (!where) return std::nullopt;
    const std::string shown = printable(where->text());
    const std::string name = where->leaf();
    // The name is appended to the private folder's path; these values would designate the folder
    // itself or its parent instead of a file in it.
    if (name.empty() || name == "." || name == "..")
        return fail_before(inv, operation, "chemin distant sans nom de fichier : " + shown,
                           "file_not_found", vdr::ErrorCode::ContainerNotFound);

    std::string inside = temp_root();
    if (fetch == RemoteFetch::BesideTarget) {
        // The folder given, or, when the restore is to make it, the one above it.
        inside = vdr::normalize_path(inv.operands.at(1));
        if (vdr::path_kind(inside, true) == vdr::PathKind::Missing)
            inside = vdr::parent_folder(inside);
        if (vdr::path_kind(inside, true) != vdr::PathKind::Folder)
            return fail_before(inv, operation,
                               "dossier de destination introuvable : " + printable(inside), "error",
                               vdr::ErrorCode::None);
    }
    // Must stay in scope until command() has returned: its destructor deletes the copy.
    const PrivateFolder folder(inside);
    if (folder.path().empty())
        return fail_before(inv, operation,
                           "dossier temporaire impossible à créer dans " + printable(inside),
                           "error", vdr::ErrorCode::None);
    const std::string local = folder.path() + "/" + name;

    rm::RcloneSettings settings;
    if (inv.bwlimit) settings.bandwidth = *inv.bwlimit;
    const rm::Rclone rclone(settings);
    rm::Outcome got;
    if (fetch == RemoteFetch::HeaderOnly) {
        std::string head;
        // 64 bytes are more than the 15 that header_end() needs at most, and tell how long the
        // whole header is.
        got = rclone.read_head(*where, 64, head);
        if (got.ok()) {
            const auto end = header_end(head);
            if (!end)
                return operation_failure(
                    operation,
                    shown + " n'est pas un conteneur reconnu ou son en-tête est illisible",
                    "unrecognized_format_or_bad_header");
            // Reads again from the start, this time up to the header's end. Any other size is
            // turned into a failure, so the command doesn't get a truncated header.
            got = rclone.read_head(*where, *end, head);
            if (got.ok() && (head.size() != *end || !write_all(local, head)))
                got = {rm::Cause::Failed, "en-tête incomplet"};
        }
    } else {
        got = rclone.download(*where, local);
    }
    if (!got.ok()) {
        std::string cause = "copie depuis " + shown + " impossible : " + rm::cause_text(got.cause);
        if (!got.detail.empty()) cause += " (" + printable(got.detail) + ")";
        // Only a missing remote file maps to ContainerNotFound; for other causes the cause word
        // tells them apart.
        return fail_before(inv, operation, cause, std::string(rm::cause_word(got.cause)),
                           got.cause == rm::Cause::NotFound ? vdr::ErrorCode::ContainerNotFound
                                                            : vdr::ErrorCode::None);
    }
    // The caller's invocation stays unchanged. The copy carries the local path to read and, in
    // remote_origin, the remote name it came from.
    Invocation copy = inv;
    copy.operands.at(0) = local;
    copy.remote_origin = where->text();
    return command(copy);
}

}  // namespace vdr::cli
