// Test support: rclone's own SFTP and WebDAV servers, and OpenSSH's sshd, on
// 127.0.0.1 over a private folder, started and stopped by the test; and the
// RCLONE_CONFIG_{NAME}_... variables that make a remote of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vdr::test {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// A free TCP port on 127.0.0.1 (bound once, then released).
[[nodiscard]] int free_port();

// `rclone obscure TEXT`: the form rclone's configuration keeps passwords in.
[[nodiscard]] std::string rclone_obscure(const std::string& text);

// What every test that runs rclone sets: no configuration file of the user's,
// few retries (a refused connection fails at once), short time-outs.
[[nodiscard]] EnvPairs rclone_base_env(const std::string& scratch);

class RemoteServer {
  public:
    enum class Kind { Sftp, Webdav, Sshd };
    // Serves `root` as `user`/`password` (Sshd: a key for the user running the
    // test; `scratch` holds its host key, its configuration and the key pair).
    RemoteServer(Kind kind, std::string root, std::string scratch, std::string user = "veldran",
                 std::string password = "mot de passe du serveur");
    ~RemoteServer();
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    // Starts it (again, on a new port after stop()); false when it did not
    // say it was listening within a bounded wait.
    [[nodiscard]] bool start();
    // Stops it at once (SIGKILL: as a machine that goes away), and reaps it.
    void stop();
    [[nodiscard]] bool running() const noexcept { return pid_ > 0; }
    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] const std::string& log() const noexcept { return log_; }

    // RCLONE_CONFIG_{NAME}_... for a remote NAME on this server; `password`
    // empty: the server's.
    [[nodiscard]] EnvPairs remote_env(const std::string& name,
                                      const std::string& password = {}) const;

    // Sshd: lines added to its configuration (set before start()).
    std::string sshd_extra;

  private:
    Kind kind_;
    std::string root_;
    std::string scratch_;
    std::string user_;
    std::string password_;
    pid_t pid_ = -1;
    int log_fd_ = -1;
    int port_ = 0;
    std::string log_;
};

// Waits (at most a minute) until `folder` holds `name` with at least `bytes`,
// told by inotify; false when it never did.
[[nodiscard]] bool wait_for_file(const std::string& folder, const std::string& name,
                                 std::uint64_t bytes);

// The same for the first entry whose name `match` accepts; its name, or "" after a minute.
[[nodiscard]] std::string wait_for_entry(const std::string& folder,
                                         const std::function<bool(const std::string&)>& match,
                                         std::uint64_t bytes);

// setenv for each pair while the object lives (the previous values come back).
class ScopedEnvPairs {
  public:
    explicit ScopedEnvPairs(const EnvPairs& pairs);
    ~ScopedEnvPairs();
    ScopedEnvPairs(const ScopedEnvPairs&) = delete;
    ScopedEnvPairs& operator=(const ScopedEnvPairs&) = delete;

  private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> previous_;
};

}  // namespace vdr::test
