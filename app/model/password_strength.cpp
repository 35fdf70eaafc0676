/*
 * Asks zxcvbn for a password's strength in bits, then turns the bits into a score and its verdict.
 */
#include "model/password_strength.hpp"

#include <zxcvbn.h>

#include <QByteArray>
#include <array>

namespace vdr::ui {

PasswordStrength estimate_password(const QString& password) {
    QByteArray utf8 = password.toUtf8();
    const double bits = password.isEmpty() ? 0.0 : ZxcvbnMatch(utf8.constData(), nullptr, nullptr);
    utf8.fill('\0');
    // zxcvbn's scores by guesses: below 10^3, 10^6, 10^8, 10^10, then beyond.
    static constexpr std::array<double, 4> limits = {9.966, 19.932, 26.575, 33.219};
    // Counts the limits reached: 25 bits passes 9.966 and 19.932 but not 26.575, so the score is
    // 2, "Moyen". Four limits give five verdicts.
    int score = 0;
    while (score < 4 && bits >= limits[static_cast<std::size_t>(score)]) ++score;
    static const std::array<QString, 5> verdicts = {
        QStringLiteral("Très faible"), QStringLiteral("Faible"), QStringLiteral("Moyen"),
        QStringLiteral("Bon"), QStringLiteral("Excellent")};
    return {score, bits, verdicts[static_cast<std::size_t>(score)]};
}

}  // namespace vdr::ui
