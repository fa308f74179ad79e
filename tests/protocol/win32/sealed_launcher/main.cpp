// A program shaped like the Windows launcher, for the seal suite: MinGW's linker lays it out
// with the seal record's section and the launcher's version resource, and the Linux build's
// velk-seal seals it afterwards.

#include <cstdint>

namespace {

// The record velk-seal fills in: the magic, the mode, the signature length and room for the
// signature.
[[gnu::section(".velksig"), gnu::used]] const std::uint8_t seal_record[408] = {
    'V', 'E', 'L', 'K', 'S', 'U', 'I', 'T', 'E',  'S',  'E', 'A',
    'L', 'v', '1', '!', 1,   0,   0,   0,   0x80, 0x01, 0,   0};

} // namespace

int main() {
    // Ends with 0 when the loaded program still holds its record, as sealed.
    return seal_record[0] == 'V' && seal_record[20] == 0x80 ? 0 : 1;
}
