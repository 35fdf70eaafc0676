// The front ends' surface around the facade, on top of the engine's own pieces.
#include "veldran/front_end.hpp"

#include <sys/stat.h>

#include <memory>
#include <set>
#include <utility>

#include "backup_core/crypto/crypto.hpp"
#include "backup_core/format/container_header.hpp"
#include "backup_core/format/shared_helpers.hpp"
#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/operations/guard.hpp"
#include "backup_core/operations/operation_scope.hpp"
#include "backup_core/operations/restore_folders.hpp"
#include "backup_core/platform/console.hpp"
#include "backup_core/platform/core_dumps.hpp"
#include "backup_core/platform/errors.hpp"
#include "backup_core/platform/exclusive_temp.hpp"
#include "backup_core/platform/paths.hpp"
#include "veldran/backup_manager.hpp"

namespace vdr {
namespace {

// Header fields copied as they are into the summary; plain_size is also read as a number in
// facts_of().
constexpr const char* SUMMARY_KEYS[] = {"format", "backup_id",   "created_at",
                                        "source", "files_count", "plain_size"};

}  // namespace

namespace {

// A key the header lacks is simply absent from the summary. A plain_size that is negative or not a
// number still shows up in the summary, but leaves facts.plain_size at its default.
ContainerFacts facts_of(const Json& fields) {
    ContainerFacts facts;
    for (const char* key : SUMMARY_KEYS)
        if (const auto it = fields.find(key); it != fields.end()) facts.summary[key] = *it;
    if (const auto it = fields.find("plain_size"); it != fields.end() && it->is_number_unsigned())
        facts.plain_size = it->get<std::uint64_t>();
    return facts;
}

}  // namespace

// Gives nothing when the header cannot be read. The manifest is looked up whatever was asked for,
// and is filled only if the header's fields hold an array under that name.
std::optional<ContainerFacts> read_container_facts(std::string_view path, bool with_manifest) {
    const auto header = read_container_header(
        abs_normalize(path), with_manifest ? HeaderContent::Whole : HeaderContent::WithoutManifest);
    if (!header) return std::nullopt;
    const Json& fields = header->fields;
    ContainerFacts facts = facts_of(fields);
    if (const auto it = fields.find("manifest"); it != fields.end() && it->is_array()) {
        for (const auto& entry : *it) {
            // An entry that is not an object is skipped, and of the others only three keys are
            // kept, each one optional.
            if (!entry.is_object()) continue;
            Json e = Json::object();
            for (const char* key : {"path", "size", "mtime"})
                if (const auto m = entry.find(key); m != entry.end()) e[key] = *m;
            facts.manifest.push_back(std::move(e));
        }
    }
    return facts;
}

// Unlike read_container_facts(), this hands the file list over as the parsed table, moved out of
// the header, and leaves facts.manifest empty.
std::optional<ContainerFacts> read_container_listing(std::string_view path) {
    auto header = read_container_header(abs_normalize(path), HeaderContent::Table);
    if (!header) return std::nullopt;
    header->header_raw = internal::LargeBytes();  // not needed past the parse
    ContainerFacts facts = facts_of(header->fields);
    facts.table = std::move(header->manifest);
    return facts;
}

// Only a StorageGuardError becomes a refusal in the result; any other exception goes on to the
// caller. On a refusal, path keeps its default value, since the guard raised before the
// assignment.
DestinationCheck check_destination(std::string_view destination) {
    DestinationCheck check;
    try {
        check.path = _guard_external_storage(destination);
        check.allowed = true;
    } catch (const StorageGuardError& e) {
        check.refusal = e.what();
        check.kind = e.kind();
        // Has to stay inside the handler: outside it, current_exception() would be null.
        check.error = internal::classify_exception(std::current_exception());
    }
    return check;
}

std::string restore_folder_for(std::string_view container, std::string_view folder) {
    return final_restore_folder(abs_normalize(container), abs_normalize(folder));
}

bool is_source_pattern(std::string_view source) noexcept {
    return _has_wildcards(source);
}

std::string normalize_path(std::string_view path) {
    return abs_normalize(path);
}

std::string parent_folder(std::string_view path) {
    return parent_dir(path);
}

// Any failure of the call gives Missing, a folder that may not be searched included. For a link
// whose target is gone, following gives Missing and not following gives Other.
PathKind path_kind(const std::string& path, bool follow_links) noexcept {
    struct stat st {};
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return PathKind::Missing;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    return PathKind::Other;
}

bool disable_core_dumps_for_process() noexcept {
    return disable_core_dumps();
}

ConsoleLineSink set_default_console(ConsoleLineSink sink) {
    return set_console_sink(std::move(sink));
}

TempFileListener set_temp_file_listener(TempFileListener listener) {
    return set_owned_temp_listener(std::move(listener));
}

std::string failure_kind(const std::exception& failure) {
    return error_kind(failure);
}

std::string system_failure_message(const std::string& what, int err) {
    return errno_message(what, err);
}

void wipe_secret(std::string& text) noexcept {
    secure_wipe(text);
}

void wipe_secret(void* data, std::size_t size) noexcept {
    secure_wipe(data, size);
}

SecretString::SecretString() noexcept = default;

// Takes a copy of the text into a SecureBytes and wipes the caller's string, whichever way the
// constructor ends.
SecretString::SecretString(std::string& source) {
    try {
        value_ = std::make_unique<SecureBytes>(
            ByteView(reinterpret_cast<const std::uint8_t*>(source.data()), source.size()));
    } catch (...) {
        // The allocation may fail; the caller's text must not outlive the attempt, so it is wiped
        // before the exception goes on.
        secure_wipe(source);
        throw;
    }
    secure_wipe(source);
}

// Defined here, where SecureBytes is a complete type: the unique_ptr needs that to destroy it.
SecretString::~SecretString() = default;
SecretString::SecretString(SecretString&& other) noexcept = default;
SecretString& SecretString::operator=(SecretString&& other) noexcept = default;

// value_ is null after default construction or a move, and the view is then empty. Otherwise it
// points into the secret's own storage and must not be used after the secret is destroyed.
std::string_view SecretString::view() const noexcept {
    if (!value_) return {};
    return {reinterpret_cast<const char*>(value_->data()), value_->size()};
}

std::size_t SecretString::characters() const noexcept {
    return utf8_code_points(view());
}

// Both sides go through view(), so a secret that holds nothing is compared as empty text and no
// null pointer is dereferenced.
bool SecretString::equals(const SecretString& other) const noexcept {
    const std::string_view a = view();
    const std::string_view b = other.view();
    return constant_time_equal({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                               {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

std::string terminal_text(std::string_view text) {
    return escape_control_characters(text);
}

// Counts the bytes that do not continue a character, which have the form 10xxxxxx. "é" is C3 A9:
// C3 masked gives C0 and counts, A9 gives 80 and does not, so the result is 1.
std::size_t utf8_code_points(std::string_view text) noexcept {
    std::size_t n = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

SourceMeasure measure_source(std::string_view source, bool default_excludes,
                             const std::vector<std::string>& exclude_patterns) {
    // Declared before the guard that refers to it, so it is destroyed after it. Its console and
    // rules are set before the guard is made, so the listing below runs under them.
    internal::OperationScope scope;
    scope.console = [](std::string_view /*line*/) {};  // the backup itself says what it skips
    scope.exclusions =
        std::make_shared<const internal::ExclusionRules>(default_excludes, exclude_patterns);
    const internal::ScopedOperation operation(scope);
    BackupImpl core(std::make_shared<BackupManager>("/dev/null/none"));
    SourceMeasure measure;
    std::set<std::pair<dev_t, ino_t>> linked;  // inodes with several names, counted once
    const CollectedSource collected = core._collect_files(source);
    // Reused for each path, which spares an allocation per file.
    std::string f;
    for (std::size_t i = 0; i < collected.files.size(); ++i) {
        collected.files.path_into(i, f);
        struct stat st {};
        // A file that vanished after the listing is not counted at all.
        if (::lstat(f.c_str(), &st) != 0) continue;
        ++measure.files;
        // Links, special files and empty files count as files but add no bytes.
        if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        // The first name met brings the size, later ones fail to insert: a 10-byte file listed
        // under three names gives 3 files and 10 bytes.
        if (st.st_nlink > 1 && !linked.emplace(st.st_dev, st.st_ino).second) continue;
        measure.plain_bytes += static_cast<std::uint64_t>(st.st_size);
    }
    return measure;
}

}  // namespace vdr
