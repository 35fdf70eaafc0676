/*
 * Turns a failed access to the secret store into one French sentence naming the plan, followed by
 * the store's own words in brackets when there are some.
 */
#include "plans/secret_store.hpp"

namespace vdr::plans {

std::string secret_problem(SecretStatus status, std::string_view plan, std::string_view detail) {
    const std::string name = "« " + std::string(plan) + " »";
    std::string out;
    switch (status) {
        case SecretStatus::Ok:
            // Success returns at once, so a detail passed along with Ok is not shown and an empty
            // result means there is nothing to report.
            return {};
        case SecretStatus::NotFound:
            out = "Le trousseau ne contient pas de mot de passe pour le plan " + name;
            break;
        case SecretStatus::Locked:
            out = "Le trousseau est verrouillé : le mot de passe du plan " + name +
                  " ne peut pas être lu";
            break;
        case SecretStatus::Unavailable:
            out = "Aucun trousseau de secrets ne répond : le mot de passe du plan " + name +
                  " ne peut pas être lu";
            break;
        case SecretStatus::Failed:
            out = "Le trousseau a refusé de donner le mot de passe du plan " + name;
            break;
    }
    if (!detail.empty()) out += " (" + std::string(detail) + ")";
    return out;
}

}  // namespace vdr::plans
