// A regulator's "name" or "state" file as read, any bytes at all: the text
// the core compares, and whether it takes it for the camera's regulator or
// for one switched on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "regulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<char> bytes(data, data + size);
    const std::string text = attribute_text(bytes.data(), bytes.size());

    // The text is what was read, less only the newlines and NULs that end it.
    FUZZ_CHECK(text.size() <= bytes.size());
    FUZZ_CHECK(text.compare(0, text.size(), bytes.data(), text.size()) == 0);
    FUZZ_CHECK(text.empty() || (text.back() != '\n' && text.back() != '\0'));
    for (size_t i = text.size(); i < bytes.size(); ++i)
        FUZZ_CHECK(bytes[i] == '\n' || bytes[i] == '\0');

    // Nothing but the exact words: a file holding "unknown", nothing,
    // "ENABLED" or binary bytes reads as off and as no camera's.
    if (is_enabled_state(text))
        FUZZ_CHECK(text == "enabled");
    if (is_camera_regulator(text))
        FUZZ_CHECK(text.size() == 8 && text.compare(0, 3, "cam") == 0 &&
                   text.compare(5, 3, "reg") == 0);
    return 0;
}
