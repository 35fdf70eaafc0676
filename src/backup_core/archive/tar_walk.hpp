// Follows the block structure of a tar stream without keeping any of it:
// member headers (ustar, GNU, v7; pax extended headers for their "size"; GNU
// long names and sparse extension blocks), the declared sizes and their
// padding, up to the end-of-archive marker. It tells whether a stream is
// complete: one that ends anywhere before its marker was cut, whatever the
// content before the cut.
//
// The walker only looks at header blocks and pax records; member contents can
// be handed to it (feed) or passed over unseen (skip), so a reader that can
// fetch bytes by offset never has to produce them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vdr::internal {

class TarStructureWalker {
  public:
    // The next bytes of the stream, in order. Raises ArchiveError for a block
    // that should be a member header and is not.
    void feed(std::span<const std::uint8_t> data);
    // Bytes from here on that the walker does not need to look at (member
    // content and padding; everything after the marker).
    [[nodiscard]] std::uint64_t skippable() const noexcept;
    // Passes over n <= skippable() bytes.
    void skip(std::uint64_t n) noexcept;
    // Bytes the walker wants to see next (the rest of a header block or of a
    // pax record set); 0 when it wants none.
    [[nodiscard]] std::uint64_t wanted() const noexcept;

    // The end-of-archive marker was read.
    [[nodiscard]] bool ended() const noexcept { return state_ == State::Ended; }
    // Bytes of the stream seen or passed over so far.
    [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
    // Member headers read (pax and GNU long-name records not counted).
    [[nodiscard]] std::uint64_t members() const noexcept { return members_; }

    // Largest pax record set accepted.
    static constexpr std::uint64_t kMaxPaxRecords = std::uint64_t{8} << 20;

  private:
    enum class State { Header, Data, Pax, SparseExt, Ended };

    void on_block();  // a whole block collected in block_
    void on_header();
    void on_pax_records();  // the pax record set collected in pax_
    void after_content(std::uint64_t size);

    State state_ = State::Header;
    std::uint8_t block_[512] = {};
    std::size_t block_fill_ = 0;
    bool zero_block_seen_ = false;   // the previous header position held a zero block
    std::uint64_t data_left_ = 0;    // content and padding still to pass over
    std::uint64_t pax_left_ = 0;     // pax content still to collect
    std::uint64_t pax_padding_ = 0;  // its padding
    std::vector<std::uint8_t> pax_;
    bool size_override_ = false;  // a pax "size" applies to the next member
    std::uint64_t override_size_ = 0;
    bool pax_seen_ = false;          // the archive holds pax headers
    std::uint64_t sparse_data_ = 0;  // content after the GNU sparse extension blocks
    std::uint64_t position_ = 0;
    std::uint64_t members_ = 0;
};

}  // namespace vdr::internal
