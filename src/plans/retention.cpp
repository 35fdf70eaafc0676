/*
 * Sorts the files newest first, then walks that order several times, each pass marking files to
 * keep and adding its reason. No pass withdraws a mark, so a file stays as soon as one rule wants
 * it. Files left unmarked get the removal reason at the end; nothing is deleted here.
 */
#include "plans/retention.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace vdr::plans {
namespace {

std::int64_t day_number(const CivilTime& c) {
    return days_from_civil(c.year, c.month, c.day);
}

std::string day_text(const CivilTime& c) {
    char buf[16];
    (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

std::string month_text(const CivilTime& c) {
    char buf[16];
    (void)std::snprintf(buf, sizeof buf, "%04d-%02d", c.year, c.month);
    return buf;
}

// Weeks run Monday to Sunday: the day number of the week's Monday.
std::int64_t week_number(const CivilTime& c) {
    const std::int64_t d = day_number(c);
    // Day 0, 1 January 1970, was a Thursday, hence the 3: d = 0 gives weekday 3 and Monday -3.
    // Adding 7 keeps days before 1970 from giving a negative weekday.
    const std::int64_t weekday = ((d % 7) + 7 + 3) % 7;  // 0 Monday
    return d - weekday;
}

std::string week_text(const CivilTime& c) {
    return "du " + day_text(utc_civil(week_number(c) * 86400));
}

// Keeps the newest file of each of the first `count` distinct periods.
template <class Key, class Text>
void keep_newest_per_period(std::vector<RetentionDecision>& decisions, int count, Key key,
                            Text text, const std::string& label) {
    if (count <= 0) return;
    std::set<std::int64_t> seen;
    for (auto& d : decisions) {
        if (!d.file.known) continue;
        const std::int64_t k = key(d.file.time);
        if (seen.count(k) != 0) continue;
        // Decisions run newest first, so the first file met in a period is its newest. Once
        // `count` periods are filled, a further one can only be older, and the walk stops.
        if (static_cast<int>(seen.size()) >= count) break;
        seen.insert(k);
        d.keep = true;
        d.reasons.push_back(label + text(d.file.time));
    }
}

}  // namespace

std::vector<RetentionDecision> decide_retention(std::vector<ContainerFile> files,
                                                const RetentionPolicy& policy) {
    std::sort(files.begin(), files.end(), [](const ContainerFile& a, const ContainerFile& b) {
        const auto ta = utc_epoch(a.time), tb = utc_epoch(b.time);
        // Equal times fall back to the name, larger first, so the order does not depend on how the
        // files were listed.
        return ta != tb ? ta > tb : a.name > b.name;
    });
    std::vector<RetentionDecision> decisions;
    decisions.reserve(files.size());
    for (auto& f : files) decisions.push_back({std::move(f), false, {}});

    bool newest_seen = false, newest_verified_seen = false;
    int last = 0;
    for (auto& d : decisions) {
        // Unknown files leave the loop here, so they take no place among the newest or last ones.
        if (!d.file.known) {
            d.keep = true;
            d.reasons.push_back(
                "inconnu de l'historique comme conteneur de ce plan : jamais supprimé");
            continue;
        }
        if (!newest_seen) {
            newest_seen = true;
            d.keep = true;
            d.reasons.push_back("conteneur le plus récent");
        }
        if (d.file.verified && !newest_verified_seen) {
            newest_verified_seen = true;
            d.keep = true;
            d.reasons.push_back("dernier conteneur vérifié");
        }
        if (policy.keeps_everything()) {
            d.keep = true;
            d.reasons.push_back("aucune règle de conservation : tout est gardé");
            continue;
        }
        // The newest file counts too: with keep_last at 3, it and the next two known files are
        // kept.
        if (last < policy.keep_last) {
            ++last;
            d.keep = true;
            d.reasons.push_back("parmi les " + std::to_string(policy.keep_last) + " derniers");
        }
    }
    if (!policy.keeps_everything()) {
        keep_newest_per_period(decisions, policy.keep_daily, day_number, day_text,
                               "le plus récent du jour ");
        keep_newest_per_period(decisions, policy.keep_weekly, week_number, week_text,
                               "le plus récent de la semaine ");
        // Year times 12 plus month gives each month its own key: December 2024 is 24300, January
        // 2025 is 24301.
        keep_newest_per_period(
            decisions, policy.keep_monthly,
            [](const CivilTime& c) { return std::int64_t{c.year} * 12 + c.month; }, month_text,
            "le plus récent du mois ");
    }
    for (auto& d : decisions) {
        if (!d.keep) d.reasons.push_back("hors de la politique de conservation : supprimé");
    }
    return decisions;
}

}  // namespace vdr::plans
