// What every fuzz target checks beyond the sanitizers: a broken promise of
// the core aborts, which libFuzzer keeps as a crash with its input.
#ifndef TALLOWICK_FUZZ_CHECK_H
#define TALLOWICK_FUZZ_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition);           \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

// Whatever revision a file or the firmware gives, the board table answers
// within its own promises, and never offers a storage line as the LED.
inline void check_board(uint32_t revision)
{
    const camera_led led = camera_led_of(revision);
    switch (led.road) {
    case led_road::soc_gpio:
        FUZZ_CHECK(led.line >= 0 && led.line <= 53 && led.line_name != nullptr);
        break;
    case led_road::firmware_line:
        FUZZ_CHECK(led.line >= 128 && led.line <= 135 && led.line_name != nullptr);
        FUZZ_CHECK(!line_controls_storage(revision, led.line));
        break;
    case led_road::none:
    case led_road::carrier_board:
        FUZZ_CHECK(led.line == -1 && led.line_name == nullptr);
        break;
    default:
        FUZZ_CHECK(!"a road outside the enumeration");
    }
    const char *model = board_model(revision);
    FUZZ_CHECK(model != nullptr && model[0] != '\0');
    for (int line = 128; line < 136; ++line)
        FUZZ_CHECK(!line_controls_storage(revision, line) || line_may_control_storage(line));
}

#endif // TALLOWICK_FUZZ_CHECK_H
