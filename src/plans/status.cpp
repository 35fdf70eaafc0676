/*
 * Derives from the plan book what the user is told: a summary card, and one notice per event.
 * Delays are counted from a plan's last success, or from its creation if it never succeeded.
 * Computing the card changes nothing, while notices depend on marks in each plan's state, which
 * notify_pending sets inside a store update once the notifier has accepted the message.
 */
#include "plans/status.hpp"

namespace vdr::plans {

std::string elapsed_text(std::int64_t seconds) {
    // A time ahead of now, as after the clock was set back, counts as under a minute.
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return "moins d'une minute";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min";
    // Hours run up to two days: 172799 seconds gives "47 h" and 172800 gives "2 jours", so the day
    // count is never singular.
    if (seconds < std::int64_t{2} * 86400) return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " jours";
}

namespace {

// A plan's name as the sidebar's card shows it: two short lines hold the
// whole message, so a long name is cut (whole UTF-8 characters) with "…"; the
// Plans page beside it shows the name in full.
std::string card_name(const std::string& name) {
    constexpr std::size_t kMaxChars = 14;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // UTF-8 continuation bytes are not counted, so the cut below falls on the first byte of a
        // character and never splits one. A name of exactly 14 characters is returned whole; a
        // 15th triggers the cut.
        if ((static_cast<unsigned char>(name[i]) & 0xC0U) == 0x80U) continue;
        if (chars == kMaxChars) {
            std::string cut = name.substr(0, i);
            while (!cut.empty() && cut.back() == ' ') cut.pop_back();
            return cut + "…";
        }
        ++chars;
    }
    return name;
}

}  // namespace

Protection protection_status(const PlanBook& book, std::optional<std::int64_t> last_backup,
                             std::int64_t now) {
    Protection p;
    std::optional<std::int64_t> newest = last_backup;
    std::optional<std::int64_t> overdue_base;   // the last success of the most overdue plan
    const std::string* overdue_plan = nullptr;  // its name
    for (const auto& e : book.entries) {
        if (e.state.last_success && (!newest || e.state.last_success->at > *newest))
            newest = e.state.last_success->at;
        if (is_overdue(e.plan, e.state, now)) {
            const std::int64_t base =
                e.state.last_success ? e.state.last_success->at : e.plan.created_at;
            // The smallest base is the longest wait, so that plan is the one the card speaks of.
            if (!overdue_base || base < *overdue_base) {
                overdue_base = base;
                overdue_plan = &e.plan.name;
            }
        }
    }
    if (overdue_plan != nullptr) {
        p.level = Protection::Level::Overdue;
        p.title = "Sauvegardes en retard";
        // When something was backed up since (another plan, a backup by
        // hand), "nothing for 9 days" alone would read as if nothing was: the
        // late plan is named.
        const std::string elapsed = elapsed_text(now - *overdue_base);
        p.message = newest && *newest > *overdue_base
                        ? "Plan « " + card_name(*overdue_plan) +
                              " » : aucune sauvegarde réussie depuis " + elapsed
                        : "Aucune sauvegarde réussie depuis " + elapsed;
        return p;
    }
    // Reached only when no plan is overdue: a late plan takes precedence even if nothing was ever
    // backed up.
    if (!newest) {
        p.level = Protection::Level::None;
        p.title = "Aucune sauvegarde";
        p.message = "Aucune sauvegarde réussie pour l'instant";
        return p;
    }
    p.level = Protection::Level::Active;
    p.title = "Protection active";
    p.message = "Dernière sauvegarde : il y a " + elapsed_text(now - *newest);
    return p;
}

std::vector<Notice> pending_notices(const PlanBook& book, std::int64_t now) {
    std::vector<Notice> out;
    for (const auto& e : book.entries) {
        const auto& st = e.state;
        // A failure counts only while no later success has followed it. The mark holds the time of
        // the failure last told, so a new failure at another time is pending again.
        if (st.last_failure && (!st.last_success || st.last_failure->at > st.last_success->at) &&
            st.failure_notified != st.last_failure->at) {
            Notice n;
            n.kind = Notice::Kind::RunFailed;
            n.plan = e.plan.name;
            n.event = st.last_failure->at;
            n.title = "VELDRAN : échec du plan « " + e.plan.name + " »";
            n.body = st.last_failure->message;
            out.push_back(std::move(n));
        }
        // Tested apart from the failure, so one plan can yield both notices.
        if (const auto since = overdue_since(e.plan, st, now);
            since && st.overdue_notified != *since) {
            Notice n;
            n.kind = Notice::Kind::Overdue;
            n.plan = e.plan.name;
            n.event = *since;
            n.title = "VELDRAN : plan « " + e.plan.name + " » en retard";
            const std::int64_t base = st.last_success ? st.last_success->at : e.plan.created_at;
            n.body = "Aucune sauvegarde réussie depuis " + elapsed_text(now - base) + ".";
            out.push_back(std::move(n));
        }
    }
    return out;
}

std::vector<Notice> notify_pending(const PlanStore& store, std::int64_t now,
                                   const Notifier& notify) {
    std::vector<Notice> told;
    store.update([&](PlanBook& book) {
        for (auto& n : pending_notices(book, now)) {
            // A refused notification skips the marking, so the next call offers this event again.
            if (!notify(n.title, n.body)) continue;
            PlanEntry* e = book.find(n.plan);
            if (e == nullptr) continue;
            if (n.kind == Notice::Kind::RunFailed)
                e->state.failure_notified = n.event;
            else
                e->state.overdue_notified = n.event;
            told.push_back(std::move(n));
        }
        // True only when at least one mark was set in the book.
        return !told.empty();
    });
    return told;
}

}  // namespace vdr::plans
