// Fuzz target: the lenient base64 decoder (_b64d). Whatever it accepts must
// re-encode to its canonical form and decode back to the same bytes.
#include <cstdint>
#include <string_view>

#include "backup_core/operations/backup_impl.hpp"
#include "backup_core/platform/errors.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vdr::Bytes decoded;
    try {
        decoded = vdr::_b64d(text);
    } catch (const vdr::ValueError&) {
        return 0;  // wrong padding or a broken quad: refused by design
    }
    if (decoded.size() > size / 4 * 3) vdr::fuzz::finding("decoded more bytes than possible");
    const std::string canonical = vdr::_b64e(decoded);
    vdr::Bytes again;
    try {
        again = vdr::_b64d(canonical);
    } catch (const vdr::ValueError&) {
        vdr::fuzz::finding("canonical form refused");
    }
    if (again != decoded) vdr::fuzz::finding("base64 round trip changed the bytes");
    return 0;
}
