/*
 * Reads little-endian numbers at given offsets of a byte buffer it does not own, which must
 * outlive the reader. The number reads test their range through fits and answer nothing when it
 * runs past the end.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tolvane {

// Little-endian fields of an untrusted buffer. Offsets are 64-bit so that sums of 32-bit
// fields cannot wrap; every read is checked against the buffer first.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data)
        : data_(data) {}

    std::uint64_t size() const { return data_.size(); }

    // Subtracts instead of adding, so that no offset or length can wrap: of 100 bytes, offset 96
    // with length 4 fits and offset 101 fails before the subtraction.
    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }

    std::optional<std::uint16_t> u16(std::uint64_t offset) const {
        if (!fits(offset, 2))
            return std::nullopt;
        return static_cast<std::uint16_t>(data_[offset] | data_[offset + 1] << 8);
    }

    std::optional<std::uint32_t> u32(std::uint64_t offset) const {
        if (!fits(offset, 4))
            return std::nullopt;
        return static_cast<std::uint32_t>(data_[offset]) |
               static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
               static_cast<std::uint32_t>(data_[offset + 2]) << 16 |
               static_cast<std::uint32_t>(data_[offset + 3]) << 24;
    }

    // offset + 4 can wrap only for offsets where the low half has already come back empty.
    std::optional<std::uint64_t> u64(std::uint64_t offset) const {
        const auto low = u32(offset);
        const auto high = u32(offset + 4);
        if (!low || !high)
            return std::nullopt;
        return std::uint64_t{*high} << 32 | *low;
    }

    // Makes no check of its own: call fits with the same range first.
    std::span<const std::uint8_t> slice(std::uint64_t offset, std::uint64_t length) const {
        return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }

private:
    std::span<const std::uint8_t> data_;
};

} // namespace tolvane
