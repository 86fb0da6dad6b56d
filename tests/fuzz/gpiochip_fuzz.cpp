// What the GPIO character device's ioctls hand back, any bytes at all: a
// struct gpiochip_info (GPIO_GET_CHIPINFO_IOCTL) and a struct
// gpio_v2_line_info (GPIO_V2_GET_LINEINFO_IOCTL) filled from the input, so
// that names come unterminated, with NULs inside or with any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/gpio.h>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "gpiochip.h"

namespace {

// A fixed-size name field as the core must read it: the bytes up to its
// first NUL, or all of them.
void check_name(const std::string &name, const char (&field)[GPIO_MAX_NAME_SIZE])
{
    FUZZ_CHECK(name.size() <= sizeof(field));
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    FUZZ_CHECK(std::memcmp(name.data(), field, name.size()) == 0);
    FUZZ_CHECK(name.size() == sizeof(field) || field[name.size()] == '\0');
}

// The input's next bytes over the structure; zeros where the input ends.
template <typename Kernel> void fill(Kernel &kernel, const uint8_t *&data, size_t &size)
{
    const size_t taken = std::min(size, sizeof(Kernel));
    std::memcpy(&kernel, data, taken);
    data += taken;
    size -= taken;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each structure alone on the heap: a read past it is AddressSanitizer's.
    const auto chip = std::make_unique<gpiochip_info>();
    fill(*chip, data, size);
    const std::string label = chip_label(*chip);
    check_name(label, chip->label);
    for (const char *wanted : {soc_chip_label, expander_chip_label})
        FUZZ_CHECK((label == wanted) ==
                   (std::strncmp(chip->label, wanted, sizeof(chip->label)) == 0));

    const auto line = std::make_unique<gpio_v2_line_info>();
    fill(*line, data, size);
    const gpio_line_info info = line_info_of(*line);
    check_name(info.name, line->name);
    check_name(info.consumer, line->consumer);
    FUZZ_CHECK(info.used == ((line->flags & GPIO_V2_LINE_FLAG_USED) != 0));
    FUZZ_CHECK(info.output == ((line->flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0));
    return 0;
}
