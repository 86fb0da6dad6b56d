// "/proc/cpuinfo" as the kernel hands it, any bytes at all: the revision
// read_board_revision finds in it, whole or cut by a full buffer, and what
// the board table makes of that revision.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the text's bytes on the heap, without a NUL after them: a read
    // past the end is AddressSanitizer's to report.
    const std::vector<char> text(data, data + size);
    const uint32_t untouched = 0x5a5a5a5a;

    uint32_t whole_revision = untouched;
    const bool whole = cpuinfo_text_revision(text.data(), text.size(), false, whole_revision);
    uint32_t cut_revision = untouched;
    const bool cut = cpuinfo_text_revision(text.data(), text.size(), true, cut_revision);

    if (!whole)
        FUZZ_CHECK(whole_revision == untouched);
    if (!cut)
        FUZZ_CHECK(cut_revision == untouched);
    // Cutting only takes the unterminated last line away: whatever a cut text
    // gives, the whole one gives too, and the same.
    if (cut)
        FUZZ_CHECK(whole && whole_revision == cut_revision);
    if (whole && !cut)
        FUZZ_CHECK(!text.empty() && text.back() != '\n');
    if (!whole)
        return 0;

    // The revision is written in the text, in hex, after the key.
    std::string lower(text.begin(), text.end());
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    char digits[9];
    std::snprintf(digits, sizeof(digits), "%x", static_cast<unsigned>(whole_revision));
    const size_t key = lower.find("revision");
    FUZZ_CHECK(key != std::string::npos && lower.find(digits, key) != std::string::npos);

    check_board(whole_revision);
    return 0;
}
