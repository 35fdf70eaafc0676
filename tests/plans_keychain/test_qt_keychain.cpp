// The Qt keychain store against a real Secret Service: gnome-keyring-daemon,
// unlocked, on a private session bus that this program starts for itself
// (dbus-run-session) with a private HOME, so that no user's keyring is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "plans_keychain/qt_keychain_store.hpp"

namespace vdr::plans {
inline constexpr const char* kSessionMark = "VDR_KEYRING_TEST_SESSION";
namespace {

int run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(QtKeychain, WriteReadEraseOnAnUnlockedKeyring) {
    QtKeychainStore store(20000);
    std::string detail;
    ASSERT_EQ(store.write("docs", "phrase de passe très longue", detail), SecretStatus::Ok)
        << detail;
    ASSERT_EQ(store.write("photos", "another long secret", detail), SecretStatus::Ok) << detail;

    SecretRead r = store.read("docs");
    ASSERT_EQ(r.status, SecretStatus::Ok) << r.detail;
    EXPECT_EQ(r.secret.view(), "phrase de passe très longue");
    EXPECT_EQ(store.read("photos").secret.view(), "another long secret");

    // A second write replaces the first.
    ASSERT_EQ(store.write("docs", "remplacé depuis", detail), SecretStatus::Ok) << detail;
    EXPECT_EQ(store.read("docs").secret.view(), "remplacé depuis");

    EXPECT_EQ(store.erase("docs", detail), SecretStatus::Ok) << detail;
    EXPECT_EQ(store.read("docs").status, SecretStatus::NotFound);
    EXPECT_EQ(store.read("never-written").status, SecretStatus::NotFound);
    EXPECT_EQ(store.read("photos").status, SecretStatus::Ok);  // the other plan's stays
}

TEST(QtKeychain, ALockedKeyringIsToldApartAndGivesNoPassword) {
    QtKeychainStore store(20000);
    std::string detail;
    ASSERT_EQ(store.write("locked", "secret d'avant le verrou", detail), SecretStatus::Ok)
        << detail;
    // Lock every collection of the service; no prompt can be answered here.
    ASSERT_EQ(run_quietly("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login"),
              0);
    const SecretRead r = store.read("locked");
    EXPECT_EQ(r.status, SecretStatus::Locked) << r.detail;
    EXPECT_TRUE(r.secret.empty());
    EXPECT_NE(secret_problem(r.status, "locked", r.detail).find("Le trousseau est verrouillé"),
              std::string::npos);
}

}  // namespace
}  // namespace vdr::plans

int main(int argc, char** argv) {
    using vdr::plans::kSessionMark;
    if (std::getenv(kSessionMark) == nullptr) {
        // Start again inside a private session bus with an unlocked keyring.
        char home_template[] = "/tmp/vdr-keyring-XXXXXX";
        const char* home = ::mkdtemp(home_template);
        if (home == nullptr) return 1;
        std::string command = std::string("env ") + kSessionMark + "=1 HOME='" + home +
                              "' XDG_DATA_HOME='" + home + "/data' XDG_RUNTIME_DIR='" + home +
                              "' dbus-run-session -- sh -c 'printf %s veldran-test-unlock | "
                              "gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                              "2>&1 && exec \"$0\" \"$@\"' '" +
                              std::string(argv[0]) + "'";
        for (int i = 1; i < argc; ++i) command += " '" + std::string(argv[i]) + "'";
        const int status = std::system(command.c_str());
        (void)std::system((std::string("rm -rf '") + home + "'").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
