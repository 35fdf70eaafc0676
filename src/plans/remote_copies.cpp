/*
 * Checks a plan's rclone destinations and brings one of them in line with the local containers: it
 * lists the remote folder, sends what is missing or unchecked, compares each copy, then applies
 * retention. The set of checked names is the state that links one run to the next: it comes in
 * with the previous CopyState, is cut down to what the folder still holds, and goes out in the
 * CopyOutcome. Retention runs last, and only when no copy failed.
 */
#include "plans/remote_copies.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace vdr::plans {
namespace {

std::string in_quotes(std::string_view s) {
    return "« " + std::string(s) + " »";
}

// Newest first, by the time the names carry.
bool newer(const ContainerFile& a, const ContainerFile& b) {
    // The tuple compares the year first and the second last. The strict ">" makes two equal times
    // compare false both ways, as std::sort requires.
    const auto key = [](const CivilTime& t) {
        return std::tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
    };
    return key(a.time) > key(b.time);
}

}  // namespace

std::string copy_failure_text(std::string_view location, remote::Cause cause,
                              std::string_view detail) {
    std::string text =
        "La copie vers " + in_quotes(location) + " a échoué : " + remote::cause_text(cause);
    if (!detail.empty()) text += " (" + std::string(detail) + ")";
    return text;
}

std::optional<std::string> remote_destination_problem(std::string_view location,
                                                      const remote::Rclone& rclone, bool* lasting) {
    // Set before parsing, so that a malformed location counts as lasting; only a failed check of
    // the destination can turn it to false.
    if (lasting != nullptr) *lasting = true;
    const auto where = remote::parse_remote(location);
    if (!where)
        return "Destination distante invalide : " + in_quotes(location) +
               " (DISTANT:chemin attendu, DISTANT étant un distant de rclone)";
    const remote::Outcome o = rclone.check_destination(*where);
    if (o.ok()) return std::nullopt;
    // These three causes need a change of setup or of path; the others, such as Unreachable, may
    // be gone at the next try.
    if (lasting != nullptr)
        *lasting = o.cause == remote::Cause::RcloneMissing ||
                   o.cause == remote::Cause::UnknownRemote || o.cause == remote::Cause::NotAFolder;
    std::string text = "Destination distante " + in_quotes(location) +
                       " inutilisable : " + remote::cause_text(o.cause);
    if (!o.detail.empty() && o.cause != remote::Cause::UnknownRemote &&
        o.cause != remote::Cause::RcloneMissing && o.cause != remote::Cause::NotAFolder)
        text += " (" + o.detail + ")";
    return text;
}

RemoteDestinationsCheck check_remote_destinations(const Plan& plan, const remote::Rclone& rclone) {
    RemoteDestinationsCheck out;
    for (const auto& d : plan.extra_destinations) {
        if (d.kind != Destination::Kind::Rclone) continue;
        bool lasting = true;
        if (auto problem = remote_destination_problem(d.location, rclone, &lasting)) {
            // The first lasting problem ends the search: later destinations are not checked, but
            // the warnings gathered so far stay in the result.
            if (lasting) {
                out.refusal = std::move(problem);
                return out;
            }
            out.warnings.push_back(std::move(*problem));
        }
    }
    return out;
}

CopyOutcome copy_to_remote(const Plan& plan, const Destination& destination,
                           const std::vector<ContainerFile>& local, const CopyState* previous,
                           const remote::Rclone& rclone) {
    CopyOutcome out;
    out.location = destination.location;
    // Writes the failure into `out` and returns a copy of it: the early exits return that copy,
    // while the upload loop drops it and goes on with `out`.
    auto fail = [&](remote::Cause cause, std::string_view detail) {
        out.cause = cause;
        out.message = copy_failure_text(destination.location, cause, detail);
        return out;
    };
    const auto folder = remote::parse_remote(destination.location);
    if (!folder) return fail(remote::Cause::Failed, "DISTANT:chemin attendu");
    if (const remote::Outcome o = rclone.check_destination(*folder); !o.ok())
        return fail(o.cause, o.detail);

    std::vector<remote::RemoteFile> files;
    if (const remote::Outcome o = rclone.list(*folder, files); !o.ok())
        return fail(o.cause, o.detail);
    std::map<std::string, std::uint64_t> present;
    // Only names that read as containers of this plan are kept, so retention cannot remove other
    // files lying in the folder.
    for (const auto& f : files)
        if (!f.is_dir && container_time(plan.name, f.name)) present[f.name] = f.size;
    std::set<std::string> checked;
    // A name checked earlier but since gone from the remote is dropped here, and is sent again if
    // the local file is still there.
    if (previous != nullptr)
        for (const auto& name : previous->checked)
            if (present.contains(name)) checked.insert(name);

    // Every container of the plan the remote lacks (or holds unchecked), newest first.
    std::vector<ContainerFile> wanted;
    for (const auto& f : local)
        if (f.known) wanted.push_back(f);
    // With the newest first, a run that breaks off has already sent the most recent containers.
    std::sort(wanted.begin(), wanted.end(), newer);
    bool failed = false;
    for (const auto& f : wanted) {
        const auto there = present.find(f.name);
        // All three conditions count: a checked name of 300 bytes there against 500 here is sent
        // again.
        if (there != present.end() && there->second == f.size && checked.contains(f.name)) continue;
        const remote::RemotePath target = folder->child(f.name);
        bool read_back = false;
        if (there != present.end() && there->second == f.size) {
            // Left by a run that stopped before its check: checked now.
            if (rclone.check_copy(f.path, target, &read_back).ok()) {
                checked.insert(f.name);
                out.read_back = out.read_back || read_back;
                continue;
            }
        }
        // The transfer goes to a temporary name, so one that is cut short leaves the target as it
        // was.
        const remote::RemotePath part = folder->child(f.name + std::string(PART_SUFFIX));
        remote::Outcome o = rclone.upload(f.path, part);
        // A copy there that failed its check goes first: rclone would take it for the
        // same file by its size and time, and drop the new one.
        if (o.ok() && there != present.end()) o = rclone.remove(target);
        // Each step runs only if the one before succeeded, so `o` keeps the first failure.
        if (o.ok()) o = rclone.move(part, target);
        if (o.ok()) o = rclone.check_copy(f.path, target, &read_back);
        if (!o.ok()) {
            // The name may have been checked with another size, and its copy may now be removed or
            // replaced: the old check no longer holds.
            checked.erase(f.name);
            (void)fail(o.cause, o.detail);
            failed = true;
            break;
        }
        out.read_back = out.read_back || read_back;
        checked.insert(f.name);
        present[f.name] = f.size;
        out.uploaded.push_back(f.name);
    }

    // Retention there, with the local rules, once every copy is in place.
    if (!failed && !plan.retention.keeps_everything()) {
        std::vector<ContainerFile> there;
        for (const auto& [name, size] : present) {
            ContainerFile c;
            c.path = folder->child(name).text();
            c.name = name;
            // Dereferenced without a test: names from the listing passed container_time above, and
            // those added after an upload come from `local`, so they must parse too.
            c.time = *container_time(plan.name, name);
            c.known = checked.contains(name);
            c.verified = c.known;
            c.size = size;
            there.push_back(std::move(c));
        }
        for (const auto& d : decide_retention(std::move(there), plan.retention)) {
            // An unchecked copy stays, whatever retention decides.
            if (d.keep || !d.file.known) continue;
            const remote::Outcome o = rclone.remove(folder->child(d.file.name));
            // A failed removal is a problem to report, not a failed copy: `cause` is untouched and
            // the name stays among the checked ones.
            if (!o.ok()) {
                out.problems.push_back("suppression impossible sur le distant : " + d.file.path +
                                       " (" + remote::cause_text(o.cause) + ")");
                continue;
            }
            checked.erase(d.file.name);
            present.erase(d.file.name);
            out.removed.push_back(d.file.name);
        }
    }

    // Reached after a failed upload too: if the second of three files fails, the first is still
    // recorded as checked.
    out.checked.assign(checked.begin(), checked.end());
    // The newest checked copy (names sort by their time stamp within one plan).
    for (auto it = checked.rbegin(); it != checked.rend(); ++it) {
        out.newest = *it;
        out.newest_size = present.count(*it) != 0u ? present[*it] : 0;
        break;
    }
    return out;
}

}  // namespace vdr::plans
