// Where a plan's password lives: the desktop's secret store, behind this
// interface (the Qt keychain adapter implements it; tests use their own). No
// implementation may write a password to a file in clear.
#pragma once

#include <string>
#include <string_view>

#include "veldran/front_end.hpp"

namespace vdr::plans {

enum class SecretStatus {
    Ok,
    NotFound,     // the store answers but holds no password for this plan
    Locked,       // the store answers but stays locked (the user refused to unlock it)
    Unavailable,  // no store answers
    Failed,       // the store answered with another error
};

struct SecretRead {
    SecretStatus status = SecretStatus::Unavailable;
    SecretString secret;  // Ok: the password
    std::string detail;   // otherwise: the store's own words, if any
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    [[nodiscard]] virtual SecretRead read(std::string_view plan) = 0;
    [[nodiscard]] virtual SecretStatus write(std::string_view plan, std::string_view password,
                                             std::string& detail) = 0;
    [[nodiscard]] virtual SecretStatus erase(std::string_view plan, std::string& detail) = 0;
};

// A store that never answers: where no secret store exists.
class NoSecretStore final : public SecretStore {
  public:
    [[nodiscard]] SecretRead read(std::string_view) override { return {}; }
    [[nodiscard]] SecretStatus write(std::string_view, std::string_view, std::string&) override {
        return SecretStatus::Unavailable;
    }
    [[nodiscard]] SecretStatus erase(std::string_view, std::string&) override {
        return SecretStatus::Unavailable;
    }
};

// The service name and key under which plans' passwords are stored.
inline constexpr std::string_view SECRET_SERVICE = "veldran";
[[nodiscard]] inline std::string secret_key(std::string_view plan) {
    return "plan:" + std::string(plan);
}

// French, for a person: why no password could be had from the store.
[[nodiscard]] std::string secret_problem(SecretStatus status, std::string_view plan,
                                         std::string_view detail);

}  // namespace vdr::plans
