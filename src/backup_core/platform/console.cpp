#include "backup_core/platform/console.hpp"

#include <cstdio>
#include <utility>

#include "backup_core/platform/thread_safety.hpp"

namespace vdr {
namespace {

LockedValue<ConsoleSink>& process_sink() {
    static LockedValue<ConsoleSink> sink;
    return sink;
}

thread_local const ConsoleSink* t_sink = nullptr;

// True when the byte at `i` (0x80 to 0xBF) continues a UTF-8 sequence begun
// just before it: a lead byte at most three bytes back, with only
// continuation bytes between.
bool continues_sequence(std::string_view s, std::size_t i) {
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
        const auto u = static_cast<unsigned char>(s[i - back]);
        if (u >= 0x80 && u <= 0xBF) continue;
        if (u >= 0xE0 && u <= 0xF4) return back < (u >= 0xF0 ? 4u : 3u);
        return u >= 0xC3 && u <= 0xDF && back == 1;
    }
    return false;
}

void append_hex_escape(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Length of the UTF-8 bidirectional formatting character at `i` (marks,
// embeddings, overrides, isolates), 0 when there is none: such a character
// reorders what a terminal shows after it.
std::size_t bidi_control_at(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    if (at(0) == 0xD8 && at(1) == 0x9C) return 2;  // U+061C ALM
    if (at(0) != 0xE2) return 0;
    const unsigned b1 = at(1);
    const unsigned b2 = at(2);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
    return 0;
}

// "\u202e" for the code point whose UTF-8 form is `bytes` (2 or 3 bytes).
void append_code_point_escape(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned cp = 0;
    if (bytes.size() == 2) {
        cp = ((static_cast<unsigned char>(bytes[0]) & 0x1Fu) << 6) |
             (static_cast<unsigned char>(bytes[1]) & 0x3Fu);
    } else {
        cp = ((static_cast<unsigned char>(bytes[0]) & 0x0Fu) << 12) |
             ((static_cast<unsigned char>(bytes[1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(bytes[2]) & 0x3Fu);
    }
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xFu];
}

}  // namespace

const ConsoleSink* set_thread_console_sink(const ConsoleSink* sink) noexcept {
    return std::exchange(t_sink, sink);
}

std::string escape_control_characters(std::string_view line) {
    // Fast path: most lines hold nothing to escape.
    const auto needs = [](unsigned char u) {
        return u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0xC2) || u == 0xD8 || u == 0xE2;
    };
    std::size_t i = 0;
    while (i < line.size() && !needs(static_cast<unsigned char>(line[i]))) ++i;
    if (i == line.size()) return std::string(line);

    std::string out(line.substr(0, i));
    out.reserve(line.size() + 16);
    for (; i < line.size(); ++i) {
        const auto u = static_cast<unsigned char>(line[i]);
        // C0 controls and DEL; a lone C1 byte, which 8-bit terminals take as a control.
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F && !continues_sequence(line, i))) {
            append_hex_escape(out, u);
        } else if (u == 0xC2 && i + 1 < line.size() &&
                   static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            // A C1 control written as UTF-8 (U+0080 to U+009F): "\xc2\x9b".
            append_hex_escape(out, u);
            append_hex_escape(out, static_cast<unsigned char>(line[++i]));
        } else if (const std::size_t len = bidi_control_at(line, i); len > 0) {
            append_code_point_escape(out, line.substr(i, len));
            i += len - 1;
        } else {
            out += line[i];
        }
    }
    return out;
}

void console_line(std::string_view raw) {
    const std::string line = escape_control_characters(raw);
    if (t_sink != nullptr) {
        try {
            (*t_sink)(line);
        } catch (...) {
            // A failing sink never stops an operation.
        }
        return;
    }
    // Lines of several threads come out whole and in turn.
    process_sink().with([&](ConsoleSink& sink) {
        if (sink) {
            try {
                sink(line);
            } catch (...) {
                // A failing sink never stops an operation.
            }
            return;
        }
        // A console that cannot be written to (closed pipe, full disk) never
        // stops an operation: the results are deliberately not looked at.
        (void)std::fwrite(line.data(), 1, line.size(), stdout);
        (void)std::fputc('\n', stdout);
        (void)std::fflush(stdout);
    });
}

ConsoleSink set_console_sink(ConsoleSink sink) {
    return process_sink().exchange(std::move(sink));
}

struct ScopedConsoleCapture::State {
    LockedValue<std::vector<std::string>> lines;
};

ScopedConsoleCapture::ScopedConsoleCapture()
    : state_(std::make_shared<State>()),
      previous_(set_console_sink([state = state_](std::string_view line) {
          state->lines.with([&](std::vector<std::string>& lines) { lines.emplace_back(line); });
      })) {}

ScopedConsoleCapture::~ScopedConsoleCapture() {
    set_console_sink(std::move(previous_));
}

std::vector<std::string> ScopedConsoleCapture::lines() const {
    return state_->lines.get();
}

std::string ScopedConsoleCapture::text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
}

}  // namespace vdr
