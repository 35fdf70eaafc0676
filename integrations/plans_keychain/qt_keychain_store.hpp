// The desktop's secret store through QtKeychain (Secret Service or KWallet on
// Linux, the Keychain on macOS). Passwords never go to a file: the insecure
// plain-text fallback of QtKeychain stays off.
#pragma once

#include <memory>

#include "plans/secret_store.hpp"

namespace vdr::plans {

class QtKeychainStore final : public SecretStore {
  public:
    // Creates a QCoreApplication when the process has none (a command-line
    // tool): the keychain's D-Bus calls need one. `timeout_ms` bounds every
    // call (a store that waits for an unlock prompt nobody answers).
    explicit QtKeychainStore(int timeout_ms = 30000);
    ~QtKeychainStore() override;
    QtKeychainStore(const QtKeychainStore&) = delete;
    QtKeychainStore& operator=(const QtKeychainStore&) = delete;

    [[nodiscard]] SecretRead read(std::string_view plan) override;
    [[nodiscard]] SecretStatus write(std::string_view plan, std::string_view password,
                                     std::string& detail) override;
    [[nodiscard]] SecretStatus erase(std::string_view plan, std::string& detail) override;

  private:
    int timeout_ms_;
};

}  // namespace vdr::plans
