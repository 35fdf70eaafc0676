/*
 * Splits each path at its last "/" and stores the two halves apart: folders as strings shared by
 * runs of neighbours, names packed into byte blocks. An entry ties a name pointer to a folder
 * index, and the read functions join the halves again.
 */
#include "backup_core/platform/path_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vdr::internal {

PathList::PathList(const std::vector<std::string>& paths) {
    entries_.reserve(paths.size());
    for (const auto& p : paths) push_back(p);
}

const char* PathList::store_name(std::string_view name) {
    const std::size_t need = name.size() + 1;  // and its NUL
    // The unused tail of the old block is abandoned. Blocks are never resized, so name pointers in
    // earlier entries stay valid.
    if (blocks_.empty() || block_size_ - block_used_ < need) {
        const std::size_t size = std::max(kBlockBytes, need);
        blocks_.push_back(
            std::make_unique_for_overwrite<char[]>(size));  // NOLINT(*-avoid-c-arrays)
        block_size_ = size;
        block_used_ = 0;
    }
    char* at = blocks_.back().get() + block_used_;
    // An empty view may carry a null pointer, which memcpy must not receive.
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    at[name.size()] = '\0';
    block_used_ += need;
    return at;
}

void PathList::push_back(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b/" and "c"; "c" gives an empty folder.
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
    const std::string_view name = path.substr(folder.size());
    if (name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("path too long for a path list");
    // Only the latest folder is compared: a/x, b/y, a/z stores "a/" twice.
    if (folders_.empty() || folders_.back() != folder) {
        if (folders_.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("too many folders for a path list");
        folders_.emplace_back(folder);
    }
    // The entry goes in last: a failure leaves no entry half made.
    const char* stored = store_name(name);
    entries_.push_back({stored, static_cast<std::uint32_t>(name.size()),
                        static_cast<std::uint32_t>(folders_.size() - 1)});
}

void PathList::path_into(std::size_t i, std::string& out) const {
    const std::string_view f = folder(i);
    const std::string_view n = name(i);
    out.reserve(f.size() + n.size());
    out.assign(f);
    out.append(n);
}

std::string PathList::path(std::size_t i) const {
    std::string out;
    path_into(i, out);
    return out;
}

std::vector<std::string> PathList::to_strings() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.push_back(path(i));
    return out;
}

}  // namespace vdr::internal
