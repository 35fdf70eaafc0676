// How hard a password is to guess, from zxcvbn (the maintained estimator of common
// words, names, keyboard patterns, repeats and dates): a score from 0 to 4 as zxcvbn
// gives it, with its French verdict.
#pragma once

#include <QString>

namespace vdr::ui {

struct PasswordStrength {
    int score = 0;      // 0 (guessed at once) .. 4 (out of reach of guessing)
    double bits = 0.0;  // zxcvbn's estimate, log2 of the guesses
    QString verdict;    // "Très faible", "Faible", "Moyen", "Bon", "Excellent"
    // Weak enough that the backup asks before using it.
    [[nodiscard]] bool weak() const { return score <= 2; }
};

// The estimate of `password`; the copies made for the estimator are wiped.
[[nodiscard]] PasswordStrength estimate_password(const QString& password);

}  // namespace vdr::ui
