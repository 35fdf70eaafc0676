/*
 * Gives tests throwaway folders, whole-file reads and writes, repeatable filler bytes, and scoped
 * changes to the working directory and environment. The guards make their change in the
 * constructor and undo it in the destructor, so nested ones unwind in reverse order. That
 * directory and environment belong to the whole process, so overlapping guards on different
 * threads would disturb each other.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vdr::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vdr-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so tmpl holds the real folder name only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again so that read-only fixtures can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows links, so a link to a folder is left out lest its target outside
        // the tree be changed. The bits are added before increment() steps into the folder, which
        // has to be readable by then.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::string s = read_file(path);
    return {s.begin(), s.end()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& data) {
    write_file(path, std::string(data.begin(), data.end()));
}

std::string pseudo_random(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    // The seed reaches only the low 32 bits, so the state can never start at zero, a value the
    // shifts below would repeat forever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

ScopedCwd::ScopedCwd(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. had_
    // keeps a variable that was set but empty apart from one that was unset.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}
ScopedEnv::~ScopedEnv() {
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace vdr::test
