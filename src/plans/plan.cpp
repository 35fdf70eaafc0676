/*
 * Turns plans and their run states into JSON and back, computes when a plan runs next or counts as
 * overdue, and names its containers. plan_from_json refuses a malformed plan by throwing, whereas
 * state_from_json passes over parts of an unexpected kind. The weekday tables link words to the
 * Monday-based numbers of CivilTime. Scheduling takes local time from the Clock it is given, so it
 * follows that clock's zone, and container names carry a stamp that container_time can read back.
 */
#include "plans/plan.hpp"

#include <array>
#include <stdexcept>

namespace vdr::plans {
namespace {

using Json = nlohmann::ordered_json;

// The position is the weekday number, 0 for Monday, so both tables must keep this order. The short
// forms are what to_json writes; parse_weekday takes either.
constexpr std::array<std::string_view, 7> WEEKDAYS = {"lun", "mar", "mer", "jeu",
                                                      "ven", "sam", "dim"};
constexpr std::array<std::string_view, 7> WEEKDAYS_LONG = {
    "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Tests nothing: both positions must exist and already be known to hold digits. For "0730" at 0
// the result is 7.
int two_digits(std::string_view s, std::size_t at) {
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// These words go into the plan's JSON, and frequency_from must accept the same set, or a plan
// written here could not be read again.
std::string_view frequency_word(Frequency f) {
    switch (f) {
        case Frequency::Manual:
            return "manual";
        case Frequency::Hourly:
            return "hour";
        case Frequency::Daily:
            return "day";
        case Frequency::Weekly:
            return "week";
    }
    return "manual";
}

Frequency frequency_from(const std::string& word) {
    if (word == "manual") return Frequency::Manual;
    if (word == "hour") return Frequency::Hourly;
    if (word == "day") return Frequency::Daily;
    if (word == "week") return Frequency::Weekly;
    throw std::invalid_argument("fréquence inconnue : " + word);
}

// An absent key gives the fallback, but a present one must be an integer within low..high, both
// included. The value is compared as 64 bits before narrowing, so a huge number is refused instead
// of wrapping into the range.
int bounded(const Json& object, const char* key, int low, int high, int fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number_integer())
        throw std::invalid_argument(std::string(key) + " n'est pas un entier");
    const auto v = it->get<std::int64_t>();
    if (v < low || v > high) throw std::invalid_argument(std::string(key) + " hors limites");
    return static_cast<int>(v);
}

std::string text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw std::invalid_argument(std::string("champ texte manquant : ") + key);
    return it->get<std::string>();
}

}  // namespace

// Returns the first problem found, or nothing for a usable name. The name becomes the start of a
// container's file name, so a slash would change the folder.
std::optional<std::string> name_problem(std::string_view name) {
    if (name.empty()) return "le nom du plan est vide";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "le nom du plan contient un caractère de contrôle";
        if (c == '/') return "le nom du plan contient « / »";
    }
    if (name.size() > 64) return "le nom du plan dépasse 64 caractères";
    // Bytes above 0x7f fail this test, so an accented letter in UTF-8 is refused, and in an
    // accepted name bytes and characters are the same count.
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(char(c)) ||
                        c == '-' || c == '_' || c == '.';
        if (!ok)
            return "le nom du plan ne peut contenir que des lettres sans accent, des chiffres, "
                   "« - », « _ » et « . »";
    }
    if (name.front() == '.' || name.front() == '-')
        return "le nom du plan ne peut commencer ni par « . » ni par « - »";
    return std::nullopt;
}

std::string container_name(std::string_view plan, const CivilTime& when) {
    return std::string(plan) + "_" + compact_stamp(when) + ".orxh";
}

// Inverse of container_name: gives the stamp's fields, or nothing when the file name does not fit
// the plan. For plan docs, docs_20240131_020000.orxh has 4 + 1 + 15 + 5 = 25 characters and yields
// 31 January 2024, 02:00:00.
std::optional<CivilTime> container_time(std::string_view plan, std::string_view file_name) {
    // plan + "_" + 8 digits + "_" + 6 digits + ".orxh"
    const std::size_t stamp_len = 15;
    // The exact length keeps plans with a common prefix apart: for plan docs,
    // docs_old_20240131_020000.orxh is too long. It also makes the index plan.size() valid below.
    if (file_name.size() != plan.size() + 1 + stamp_len + 5) return std::nullopt;
    if (!file_name.starts_with(plan) || file_name[plan.size()] != '_') return std::nullopt;
    if (!file_name.ends_with(".orxh")) return std::nullopt;
    const std::string_view s = file_name.substr(plan.size() + 1, stamp_len);
    // Position 8 is the underscore between date and time; the others must be digits before
    // two_digits reads them.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 ? s[i] != '_' : !is_digit(s[i])) return std::nullopt;
    }
    CivilTime c;
    c.year = two_digits(s, 0) * 100 + two_digits(s, 2);
    c.month = two_digits(s, 4);
    c.day = two_digits(s, 6);
    c.hour = two_digits(s, 9);
    c.minute = two_digits(s, 11);
    c.second = two_digits(s, 13);
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 ||
        c.second > 60)
        return std::nullopt;
    // The stamp carries no weekday, so it is derived from the date; going through UTC both ways
    // keeps the machine's zone out of it.
    c.weekday = utc_civil(utc_epoch(c)).weekday;
    return c;
}

// Matches exactly, in lower case: "mar" and "mardi" both give 1, "Mardi" gives nothing.
std::optional<int> parse_weekday(std::string_view text) {
    for (std::size_t i = 0; i < WEEKDAYS.size(); ++i) {
        if (text == WEEKDAYS[i] || text == WEEKDAYS_LONG[i]) return static_cast<int>(i);
    }
    return std::nullopt;
}

std::string_view weekday_word(int weekday) {
    return WEEKDAYS_LONG.at(static_cast<std::size_t>(weekday % 7));
}

// Takes exactly HH:MM: "07:30" gives 7 and 30, while "7:30" and "24:00" give nothing. The length
// is tested first so that the indexes exist.
std::optional<std::pair<int, int>> parse_time_of_day(std::string_view t) {
    if (t.size() != 5 || t[2] != ':' || !is_digit(t[0]) || !is_digit(t[1]) || !is_digit(t[3]) ||
        !is_digit(t[4]))
        return std::nullopt;
    const int h = two_digits(t, 0);
    const int m = two_digits(t, 3);
    if (h > 23 || m > 59) return std::nullopt;
    return std::pair{h, m};
}

std::string describe(const Schedule& s) {
    char hm[8];
    (void)std::snprintf(hm, sizeof hm, "%02d:%02d", s.hour, s.minute);
    switch (s.frequency) {
        case Frequency::Manual:
            return "manuel";
        case Frequency::Hourly: {
            char m[8];
            (void)std::snprintf(m, sizeof m, "%02d", s.minute);
            return std::string("toutes les heures (à la minute ") + m + ")";
        }
        case Frequency::Daily:
            return std::string("tous les jours à ") + hm;
        case Frequency::Weekly:
            return "chaque " + std::string(weekday_word(s.weekday)) + " à " + hm;
    }
    return "manuel";
}

std::int64_t period_seconds(const Schedule& s) noexcept {
    switch (s.frequency) {
        case Frequency::Hourly:
            return 3600;
        case Frequency::Daily:
            return 86400;
        case Frequency::Weekly:
        // overdue_since sets its own limit for manual plans, so this week is not doubled there.
        case Frequency::Manual:
            return std::int64_t{7} * 86400;
    }
    return std::int64_t{7} * 86400;
}

// Finds the first matching instant strictly later than after, so passing the scheduled time of one
// run gives the following one. Manual plans have none.
std::optional<std::int64_t> next_run(const Schedule& s, std::int64_t after, const Clock& clock) {
    if (s.frequency == Frequency::Manual) return std::nullopt;
    const CivilTime now = clock.local(after);
    CivilTime c = now;
    c.second = 0;
    c.minute = s.minute;
    if (s.frequency == Frequency::Hourly) {
        std::int64_t t = clock.from_local(c);
        // The hour is added to the instant, not to the calendar field, so midnight needs no carry.
        // With minute 15, both 10:15:00 and 10:20:00 lead to 11:15.
        if (t <= after) t = clock.from_local(c) + 3600;
        return t;
    }
    c.hour = s.hour;
    // Day by day from today: at most 8 steps find the day (a week and one).
    for (int step = 0; step < 9; ++step) {
        // The date becomes a day count and back, so that the step carries over month and year ends
        // and brings the weekday along.
        const CivilTime day =
            utc_civil((days_from_civil(now.year, now.month, now.day) + step) * 86400);
        CivilTime candidate = day;
        candidate.hour = s.hour;
        candidate.minute = s.minute;
        candidate.second = 0;
        // A plan for Monday 02:00, asked on Monday at 03:00, fails the comparison at step 0, skips
        // steps 1 to 6 here and is found at step 7.
        if (s.frequency == Frequency::Weekly && day.weekday != s.weekday) continue;
        // Each date is converted on its own rather than by adding 86400 to the last instant, so
        // the local hour holds across a change of summer time.
        const std::int64_t t = clock.from_local(candidate);
        if (t > after) return t;
    }
    return std::nullopt;
}

// The instant from which the plan counts as late, or nothing before it. Time runs from the last
// success, or from created_at when there is none; failures do not move it. Two periods are
// allowed, or one week for a manual plan: a daily plan that succeeded at 0 is late from 172800,
// that second included.
std::optional<std::int64_t> overdue_since(const Plan& plan, const PlanState& state,
                                          std::int64_t now) noexcept {
    const std::int64_t base = state.last_success ? state.last_success->at : plan.created_at;
    const std::int64_t limit = plan.schedule.frequency == Frequency::Manual
                                   ? std::int64_t{7} * 86400
                                   : 2 * period_seconds(plan.schedule);
    const std::int64_t since = base + limit;
    if (now < since) return std::nullopt;
    return since;
}

bool is_overdue(const Plan& plan, const PlanState& state, std::int64_t now) noexcept {
    return overdue_since(plan, state, now).has_value();
}

// Empty extra destinations and an empty bandwidth are left out, and plan_from_json leaves those
// fields untouched when the keys are absent.
Json to_json(const Plan& p) {
    Json j = Json::object();
    j["name"] = p.name;
    j["source"] = p.source;
    j["destination"] = p.destination;
    if (!p.extra_destinations.empty()) {
        Json extra = Json::array();
        for (const auto& d : p.extra_destinations)
            extra.push_back(
                Json{{"kind", d.kind == Destination::Kind::Rclone ? "rclone" : "local_folder"},
                     {"location", d.location}});
        j["extra_destinations"] = extra;
    }
    j["default_excludes"] = p.default_excludes;
    j["excludes"] = p.excludes;
    Json s = Json::object();
    s["every"] = frequency_word(p.schedule.frequency);
    // Just the fields the frequency uses are written. An hourly plan's hour is therefore not kept:
    // reading it back gives the fallback 2.
    if (p.schedule.frequency != Frequency::Manual) {
        if (p.schedule.frequency != Frequency::Hourly) s["hour"] = p.schedule.hour;
        s["minute"] = p.schedule.minute;
    }
    if (p.schedule.frequency == Frequency::Weekly)
        s["day"] = std::string(WEEKDAYS[static_cast<std::size_t>(p.schedule.weekday)]);
    j["schedule"] = s;
    j["retention"] = Json{{"keep_last", p.retention.keep_last},
                          {"keep_daily", p.retention.keep_daily},
                          {"keep_weekly", p.retention.keep_weekly},
                          {"keep_monthly", p.retention.keep_monthly}};
    j["verify_after"] = p.verify_after;
    j["created_at"] = p.created_at;
    if (!p.bandwidth.empty()) j["bandwidth"] = p.bandwidth;
    return j;
}

Json to_json(const PlanState& st) {
    Json j = Json::object();
    if (st.last_success) {
        const auto& s = *st.last_success;
        j["last_success"] = Json{{"at", s.at},
                                 {"container", s.container},
                                 {"size", s.size},
                                 {"duration", s.duration},
                                 {"verified", s.verified}};
    }
    if (st.last_failure) {
        const auto& f = *st.last_failure;
        j["last_failure"] = Json{{"at", f.at}, {"cause", f.cause}, {"message", f.message}};
    }
    if (st.failure_notified) j["failure_notified"] = *st.failure_notified;
    if (st.overdue_notified) j["overdue_notified"] = *st.overdue_notified;
    if (!st.copies.empty()) {
        Json copies = Json::array();
        for (const auto& c : st.copies) {
            Json one = Json::object();
            one["location"] = c.location;
            // The container and size describe the last copy, so they are written with its time or
            // not at all; state_from_json reads them under the same condition.
            if (c.last_copy_at) {
                one["last_copy_at"] = *c.last_copy_at;
                one["last_container"] = c.last_container;
                one["last_size"] = c.last_size;
            }
            one["checked"] = c.checked;
            if (c.last_failure)
                one["last_failure"] = Json{{"at", c.last_failure->at},
                                           {"cause", c.last_failure->cause},
                                           {"message", c.last_failure->message}};
            copies.push_back(std::move(one));
        }
        j["copies"] = std::move(copies);
    }
    return j;
}

// Fills a local object and throws at the first problem, so the caller gets a complete plan or
// none. Of the top-level keys, name, source and destination are required.
Plan plan_from_json(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("un plan n'est pas un objet JSON");
    Plan p;
    p.name = text(j, "name");
    if (auto problem = name_problem(p.name)) throw std::invalid_argument(*problem);
    p.source = text(j, "source");
    p.destination = text(j, "destination");
    if (p.source.empty() || p.source.front() != '/' || p.destination.empty() ||
        p.destination.front() != '/')
        throw std::invalid_argument("source et destination doivent être des chemins absolus");
    if (const auto it = j.find("extra_destinations"); it != j.end()) {
        if (!it->is_array()) throw std::invalid_argument("extra_destinations n'est pas une liste");
        for (const auto& d : *it) {
            if (!d.is_object()) throw std::invalid_argument("une destination n'est pas un objet");
            // The default covers an absent key; a kind that is present but not text makes the
            // library throw its own type_error.
            const std::string kind = d.value("kind", std::string("local_folder"));
            Destination dest;
            if (kind == "rclone")
                dest.kind = Destination::Kind::Rclone;
            else if (kind != "local_folder")
                throw std::invalid_argument("genre de destination inconnu : " + kind);
            dest.location = text(d, "location");
            p.extra_destinations.push_back(std::move(dest));
        }
    }
    p.default_excludes = j.value("default_excludes", true);
    if (const auto it = j.find("excludes"); it != j.end()) {
        if (!it->is_array()) throw std::invalid_argument("excludes n'est pas une liste");
        for (const auto& e : *it) {
            if (!e.is_string())
                throw std::invalid_argument("un motif d'exclusion n'est pas un texte");
            p.excludes.push_back(e.get<std::string>());
        }
    }
    const auto sit = j.find("schedule");
    if (sit != j.end()) {
        if (!sit->is_object()) throw std::invalid_argument("schedule n'est pas un objet");
        p.schedule.frequency = frequency_from(sit->value("every", std::string("manual")));
        p.schedule.hour = bounded(*sit, "hour", 0, 23, 2);
        p.schedule.minute = bounded(*sit, "minute", 0, 59, 0);
        if (const auto d = sit->find("day"); d != sit->end()) {
            const auto day = d->is_string() ? parse_weekday(d->get<std::string>()) : std::nullopt;
            if (!day) throw std::invalid_argument("jour de la semaine inconnu");
            p.schedule.weekday = *day;
        }
    }
    if (const auto r = j.find("retention"); r != j.end()) {
        if (!r->is_object()) throw std::invalid_argument("retention n'est pas un objet");
        p.retention.keep_last = bounded(*r, "keep_last", 0, 100000, 0);
        p.retention.keep_daily = bounded(*r, "keep_daily", 0, 100000, 0);
        p.retention.keep_weekly = bounded(*r, "keep_weekly", 0, 100000, 0);
        p.retention.keep_monthly = bounded(*r, "keep_monthly", 0, 100000, 0);
    }
    p.verify_after = j.value("verify_after", true);
    // A created_at or bandwidth of another type is ignored instead of refused, and the field keeps
    // its initial value.
    if (const auto c = j.find("created_at"); c != j.end() && c->is_number_integer())
        p.created_at = c->get<std::int64_t>();
    if (const auto b = j.find("bandwidth"); b != j.end() && b->is_string())
        p.bandwidth = b->get<std::string>();
    return p;
}

// A part that is absent or not of the expected kind leaves its field unset, and input that is not
// an object gives a default state.
PlanState state_from_json(const Json& j) {
    PlanState st;
    if (!j.is_object()) return st;
    if (const auto s = j.find("last_success"); s != j.end() && s->is_object()) {
        RunSuccess r;
        r.at = s->value("at", std::int64_t{0});
        r.container = s->value("container", std::string());
        r.size = s->value("size", std::uint64_t{0});
        r.duration = s->value("duration", 0.0);
        r.verified = s->value("verified", false);
        st.last_success = r;
    }
    if (const auto f = j.find("last_failure"); f != j.end() && f->is_object()) {
        RunFailure r;
        r.at = f->value("at", std::int64_t{0});
        r.cause = f->value("cause", std::string());
        r.message = f->value("message", std::string());
        st.last_failure = r;
    }
    if (const auto n = j.find("failure_notified"); n != j.end() && n->is_number_integer())
        st.failure_notified = n->get<std::int64_t>();
    if (const auto n = j.find("overdue_notified"); n != j.end() && n->is_number_integer())
        st.overdue_notified = n->get<std::int64_t>();
    if (const auto cs = j.find("copies"); cs != j.end() && cs->is_array()) {
        for (const auto& c : *cs) {
            // PlanState::copy finds copies by location, so an entry without one is dropped and the
            // others are still read.
            if (!c.is_object() || !c.contains("location") || !c["location"].is_string()) continue;
            CopyState one;
            one.location = c["location"].get<std::string>();
            if (const auto a = c.find("last_copy_at"); a != c.end() && a->is_number_integer()) {
                one.last_copy_at = a->get<std::int64_t>();
                one.last_container = c.value("last_container", std::string());
                one.last_size = c.value("last_size", std::uint64_t{0});
            }
            if (const auto k = c.find("checked"); k != c.end() && k->is_array())
                for (const auto& n : *k)
                    if (n.is_string()) one.checked.push_back(n.get<std::string>());
            if (const auto f = c.find("last_failure"); f != c.end() && f->is_object())
                one.last_failure =
                    RunFailure{f->value("at", std::int64_t{0}), f->value("cause", std::string()),
                               f->value("message", std::string())};
            st.copies.push_back(std::move(one));
        }
    }
    return st;
}

// Returns the first copy with exactly this location, or null. The pointer leads into copies, so it
// must not be kept across changes to that list.
CopyState* PlanState::copy(std::string_view location) {
    for (auto& c : copies)
        if (c.location == location) return &c;
    return nullptr;
}

const CopyState* PlanState::copy(std::string_view location) const {
    for (const auto& c : copies)
        if (c.location == location) return &c;
    return nullptr;
}

}  // namespace vdr::plans
