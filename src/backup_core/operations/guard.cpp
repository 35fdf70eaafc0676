// Destination guard.
#include "backup_core/operations/guard.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/paths.hpp"
#include "backup_core/platform/thread_safety.hpp"
#include "backup_core/platform/unique_fd.hpp"
#include "veldran/front_end.hpp"

namespace vdr {
namespace {

// The system's `mount`, at one of its usual places.
std::optional<std::string> run_mount_command() {
    const char* candidates[] = {"/sbin/mount", "/bin/mount", "/usr/bin/mount", "/usr/sbin/mount"};
    // The first candidate that is executable decides the result: if it then fails, absent is
    // returned and the later paths are not tried.
    for (const char* c : candidates)
        if (::access(c, X_OK) == 0) return internal::run_program_output(c);
    return std::nullopt;
}

}  // namespace

// The child's output travels through a pipe that is read to its end before the exit status is
// collected. A program that prints nothing and exits with 0 gives an empty string, which is
// distinct from absent.
std::optional<std::string> internal::run_program_output(const char* prog) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copy that dup2 places on
    // standard output does not carry the flag, so that one survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd rd(fds[0]), wr(fds[1]);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    posix_spawn_file_actions_adddup2(&actions, wr.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string arg0 = base_name(prog);
    char* argv[] = {arg0.data(), nullptr};
    char path_var[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale_var[] = "LC_ALL=C";
    char* envp[] = {path_var, locale_var, nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading. While it stayed open, read would
    // never report end of file and the loop below would hang after the child had exited.
    wr.reset();
    if (rc != 0) return std::nullopt;

    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(rd.get(), buf, sizeof buf);
        // An interrupted read is retried. End of file and other read errors both leave the loop,
        // so the child is still waited for.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Waiting comes after reading: a child with more output than the pipe holds would block on its
    // write while the parent blocked here.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    // Death by a signal counts as failure too, and the output collected so far is dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

namespace {

LockedValue<MountCommandRunner>& runner() {
    static LockedValue<MountCommandRunner> r;
    return r;
}

// Decodes the octal escapes (\040 for a blank) that some systems print.
std::string unescape_octal(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: \377 is 255. For \040 the sum
        // is 0*64 + 4*8 + 0 = 32, a blank. A backslash without three such digits after it is
        // copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            // This lands on the last digit, and the loop's own increment then steps past it.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Mount point of one line of `mount` output: "DEV on POINT type T (opts)" on
// Linux, "DEV on POINT (opts)" on macOS.
std::optional<std::string> mount_point_of(std::string_view line) {
    auto on = line.find(" on ");
    if (on == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(on + 4);
    // Both searches run from the right, so a mount point may hold such text itself: "/Volumes/Old
    // (2) (hfs)" is cut at the last " (" and gives "/Volumes/Old (2)".
    auto type = rest.rfind(" type ");
    auto paren = rest.rfind(" (");
    std::size_t end = type != std::string_view::npos ? type : paren;
    if (end == std::string_view::npos) end = rest.size();
    // Decoding comes after the cut, so that blanks produced by escapes cannot be taken for
    // separators.
    return unescape_octal(rest.substr(0, end));
}

}  // namespace

MountCommandRunner set_mount_command_runner(MountCommandRunner r) {
    return runner().exchange(std::move(r));
}

// The runner is chosen in order: the current operation's, then the process-wide one, then the
// system's command. No output or an exception gives false, so in doubt the guard refuses the
// destination.
bool _vdr_is_volume_mounted(std::string_view volume_name) noexcept {
    try {
        std::optional<std::string> out;
        {
            MountCommandRunner r;
            if (const auto* op = internal::current_operation(); op != nullptr && op->mount_runner) {
                r = op->mount_runner;
            } else {
                r = runner().get();
            }
            out = r ? r() : run_mount_command();
        }
        if (!out) return false;
        // The volume is mounted only when "/Volumes/NAME" is a mount point itself:
        // "/Volumes/Back" is not mounted because "/Volumes/Backup" is.
        const std::string wanted = "/Volumes/" + std::string(volume_name);
        std::size_t start = 0;
        // When the output ends with a newline, start reaches size() for one last empty line, which
        // holds no " on " and is passed over.
        while (start <= out->size()) {
            std::size_t nl = out->find('\n', start);
            std::string_view line(out->data() + start,
                                  (nl == std::string::npos ? out->size() : nl) - start);
            if (auto mp = mount_point_of(line); mp && *mp == wanted) return true;
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return false;
    } catch (...) {
        return false;
    }
}

std::string _guard_external_storage(std::optional<std::string_view> output_path) {
    if (!output_path || output_path->empty())
        throw StorageGuardError("Backup blocked: empty output path");
    std::string abs = abs_normalize(*output_path);
    constexpr std::string_view ext = CONTAINER_EXTENSION;
    // The length is tested first because the subtraction is unsigned and would wrap for a path
    // shorter than the extension.
    if (abs.size() < ext.size() || abs.compare(abs.size() - ext.size(), ext.size(), ext) != 0)
        throw StorageGuardError("Backup blocked: invalid extension, expected .orxh -> " + abs);
    constexpr std::string_view volumes = "/Volumes/";
    if (abs.compare(0, volumes.size(), volumes) == 0) {
        std::string rest = abs.substr(volumes.size());
        // For "/Volumes/USB/a/b.orxh" rest is "USB/a/b.orxh" and volume is "USB". Without a
        // further slash, the whole rest is taken as the name.
        std::string volume = rest.substr(0, rest.find('/'));
        // The bare volume name must directly follow the refusal prefix, because classify_exception
        // rebuilds the volume's path from what comes after it.
        if (!_vdr_is_volume_mounted(volume))
            throw StorageGuardError(std::string(VOLUME_NOT_MOUNTED_REFUSAL) + volume);
        console_line("[STORAGE_GUARD] external volume allowed -> " + abs);
        return abs;
    }
    console_line("[STORAGE_GUARD] internal destination allowed with UX warning expected -> " + abs);
    return abs;
}

}  // namespace vdr
