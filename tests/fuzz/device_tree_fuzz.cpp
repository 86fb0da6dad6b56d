// The device tree's "/proc/device-tree/system/linux,revision" as read, any
// bytes at all: only a four-byte cell is a revision, and the board table
// takes whatever revision that is.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "board.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<unsigned char> cell(data, data + size);
    const uint32_t untouched = 0x5a5a5a5a;
    uint32_t revision = untouched;
    const bool found = device_tree_cell_revision(cell.data(), cell.size(), revision);
    FUZZ_CHECK(found == (size == 4));
    if (!found) {
        FUZZ_CHECK(revision == untouched);
        return 0;
    }
    FUZZ_CHECK((revision >> 24) == cell[0] && (revision & 0xff) == cell[3]);
    check_board(revision);
    return 0;
}
