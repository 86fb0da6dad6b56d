// The property buffer as the mailbox ioctl hands it back, any words at all:
// the first input byte is the value size the request was sent with (4 for the
// board revision, 8 for a GPIO tag, or any other up to 63 bytes), the rest
// the buffer's words as the firmware left them (zeros where the input ends).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "gpio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t value_size = data[0] & 0x3f;
    ++data;
    --size;
    const size_t buffer_size = property_buffer_size(value_size);
    FUZZ_CHECK(buffer_size % sizeof(uint32_t) == 0 && buffer_size >= 24 + value_size);
    // Exactly the buffer's words on the heap, as exchange() allocates them.
    std::vector<uint32_t> words(buffer_size / sizeof(uint32_t));
    std::memcpy(words.data(), data, std::min(size, buffer_size));

    const firmware_answer answer = property_answer(words.data());
    const bool success = words[1] == RPI_FIRMWARE_STATUS_SUCCESS;
    const bool answered = (words[4] & 0x80000000U) != 0;
    FUZZ_CHECK((answer == firmware_answer::failed) == !success);
    FUZZ_CHECK((answer == firmware_answer::answered) == (success && answered));
    if (answer != firmware_answer::answered)
        return 0;

    const uint32_t *value = words.data() + 5;
    if (value_size == sizeof(uint32_t))
        check_board(value[0]);
    if (value_size >= 2 * sizeof(uint32_t)) {
        static_cast<void>(gpio_line_refused(value));
        // gpio_get promises 0 or 1, whatever the firmware's state word.
        const int level = gpio_line_level(value);
        FUZZ_CHECK(level == 0 || level == 1);
    }
    return 0;
}
