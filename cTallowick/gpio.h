// Firmware property channel: talks to the VideoCore firmware through the
// mailbox device "/dev/vcio" and reads and drives firmware GPIO lines.
//
// No function here returns an error: every failure writes one "error: " line
// to standard error and ends the process with status 1.
#ifndef CTALLOWICK_GPIO_H
#define CTALLOWICK_GPIO_H

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

#include "export.h"

// The vcio driver's property-mailbox request: _IOWR of type 100, number 0 and
// a pointer-sized argument. 0xC0046400 where pointers are 4 bytes,
// 0xC0086400 where they are 8 (the kernel refuses the other one).
#define IOCTL_RPI_FIRMWARE_PROPERTY _IOWR(100, 0, char *)

enum rpi_firmware_property_status : uint32_t {
    RPI_FIRMWARE_STATUS_REQUEST = 0,
    RPI_FIRMWARE_STATUS_SUCCESS = 0x80000000,
    RPI_FIRMWARE_STATUS_ERROR = 0x80000001,
};

// The firmware's property tags, as the platform publishes them.
enum rpi_firmware_property_tag : uint32_t {
    RPI_FIRMWARE_PROPERTY_END = 0,
    RPI_FIRMWARE_GET_FIRMWARE_REVISION = 0x00000001,

    RPI_FIRMWARE_SET_CURSOR_INFO = 0x00008010,
    RPI_FIRMWARE_SET_CURSOR_STATE = 0x00008011,

    RPI_FIRMWARE_GET_BOARD_MODEL = 0x00010001,
    RPI_FIRMWARE_GET_BOARD_REVISION = 0x00010002,
    RPI_FIRMWARE_GET_BOARD_MAC_ADDRESS = 0x00010003,
    RPI_FIRMWARE_GET_BOARD_SERIAL = 0x00010004,
    RPI_FIRMWARE_GET_ARM_MEMORY = 0x00010005,
    RPI_FIRMWARE_GET_VC_MEMORY = 0x00010006,
    RPI_FIRMWARE_GET_CLOCKS = 0x00010007,
    RPI_FIRMWARE_GET_POWER_STATE = 0x00020001,
    RPI_FIRMWARE_GET_TIMING = 0x00020002,
    RPI_FIRMWARE_SET_POWER_STATE = 0x00028001,
    RPI_FIRMWARE_GET_CLOCK_STATE = 0x00030001,
    RPI_FIRMWARE_GET_CLOCK_RATE = 0x00030002,
    RPI_FIRMWARE_GET_VOLTAGE = 0x00030003,
    RPI_FIRMWARE_GET_MAX_CLOCK_RATE = 0x00030004,
    RPI_FIRMWARE_GET_MAX_VOLTAGE = 0x00030005,
    RPI_FIRMWARE_GET_TEMPERATURE = 0x00030006,
    RPI_FIRMWARE_GET_MIN_CLOCK_RATE = 0x00030007,
    RPI_FIRMWARE_GET_MIN_VOLTAGE = 0x00030008,
    RPI_FIRMWARE_GET_TURBO = 0x00030009,
    RPI_FIRMWARE_GET_MAX_TEMPERATURE = 0x0003000a,
    RPI_FIRMWARE_GET_STC = 0x0003000b,
    RPI_FIRMWARE_ALLOCATE_MEMORY = 0x0003000c,
    RPI_FIRMWARE_LOCK_MEMORY = 0x0003000d,
    RPI_FIRMWARE_UNLOCK_MEMORY = 0x0003000e,
    RPI_FIRMWARE_RELEASE_MEMORY = 0x0003000f,
    RPI_FIRMWARE_EXECUTE_CODE = 0x00030010,
    RPI_FIRMWARE_EXECUTE_QPU = 0x00030011,
    RPI_FIRMWARE_SET_ENABLE_QPU = 0x00030012,
    RPI_FIRMWARE_GET_DISPMANX_RESOURCE_MEM_HANDLE = 0x00030014,
    RPI_FIRMWARE_GET_EDID_BLOCK = 0x00030020,
    RPI_FIRMWARE_GET_CUSTOMER_OTP = 0x00030021,
    RPI_FIRMWARE_GET_DOMAIN_STATE = 0x00030030,
    RPI_FIRMWARE_GET_THROTTLED = 0x00030046,
    RPI_FIRMWARE_GET_CLOCK_MEASURED = 0x00030047,
    RPI_FIRMWARE_NOTIFY_REBOOT = 0x00030048,
    RPI_FIRMWARE_SET_CLOCK_STATE = 0x00038001,
    RPI_FIRMWARE_SET_CLOCK_RATE = 0x00038002,
    RPI_FIRMWARE_SET_VOLTAGE = 0x00038003,
    RPI_FIRMWARE_SET_TURBO = 0x00038009,
    RPI_FIRMWARE_SET_CUSTOMER_OTP = 0x00038021,
    RPI_FIRMWARE_SET_DOMAIN_STATE = 0x00038030,
    RPI_FIRMWARE_GET_GPIO_STATE = 0x00030041,
    RPI_FIRMWARE_SET_GPIO_STATE = 0x00038041,
    RPI_FIRMWARE_SET_SDHOST_CLOCK = 0x00038042,
    RPI_FIRMWARE_GET_GPIO_CONFIG = 0x00030043,
    RPI_FIRMWARE_SET_GPIO_CONFIG = 0x00038043,
    RPI_FIRMWARE_GET_PERIPH_REG = 0x00030045,
    RPI_FIRMWARE_SET_PERIPH_REG = 0x00038045,
    RPI_FIRMWARE_GET_POE_HAT_VAL = 0x00030049,
    RPI_FIRMWARE_SET_POE_HAT_VAL = 0x00030050,
    RPI_FIRMWARE_NOTIFY_XHCI_RESET = 0x00030058,
    RPI_FIRMWARE_NOTIFY_DISPLAY_DONE = 0x00030066,

    /* Dispmanx TAGS */
    RPI_FIRMWARE_FRAMEBUFFER_ALLOCATE = 0x00040001,
    RPI_FIRMWARE_FRAMEBUFFER_BLANK = 0x00040002,
    RPI_FIRMWARE_FRAMEBUFFER_GET_PHYSICAL_WIDTH_HEIGHT = 0x00040003,
    RPI_FIRMWARE_FRAMEBUFFER_GET_VIRTUAL_WIDTH_HEIGHT = 0x00040004,
    RPI_FIRMWARE_FRAMEBUFFER_GET_DEPTH = 0x00040005,
    RPI_FIRMWARE_FRAMEBUFFER_GET_PIXEL_ORDER = 0x00040006,
    RPI_FIRMWARE_FRAMEBUFFER_GET_ALPHA_MODE = 0x00040007,
    RPI_FIRMWARE_FRAMEBUFFER_GET_PITCH = 0x00040008,
    RPI_FIRMWARE_FRAMEBUFFER_GET_VIRTUAL_OFFSET = 0x00040009,
    RPI_FIRMWARE_FRAMEBUFFER_GET_OVERSCAN = 0x0004000a,
    RPI_FIRMWARE_FRAMEBUFFER_GET_PALETTE = 0x0004000b,
    RPI_FIRMWARE_FRAMEBUFFER_GET_TOUCHBUF = 0x0004000f,
    RPI_FIRMWARE_FRAMEBUFFER_GET_GPIOVIRTBUF = 0x00040010,
    RPI_FIRMWARE_FRAMEBUFFER_RELEASE = 0x00048001,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_PHYSICAL_WIDTH_HEIGHT = 0x00044003,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_VIRTUAL_WIDTH_HEIGHT = 0x00044004,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_DEPTH = 0x00044005,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_PIXEL_ORDER = 0x00044006,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_ALPHA_MODE = 0x00044007,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_VIRTUAL_OFFSET = 0x00044009,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_OVERSCAN = 0x0004400a,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_PALETTE = 0x0004400b,
    RPI_FIRMWARE_FRAMEBUFFER_TEST_VSYNC = 0x0004400e,
    RPI_FIRMWARE_FRAMEBUFFER_SET_PHYSICAL_WIDTH_HEIGHT = 0x00048003,
    RPI_FIRMWARE_FRAMEBUFFER_SET_VIRTUAL_WIDTH_HEIGHT = 0x00048004,
    RPI_FIRMWARE_FRAMEBUFFER_SET_DEPTH = 0x00048005,
    RPI_FIRMWARE_FRAMEBUFFER_SET_PIXEL_ORDER = 0x00048006,
    RPI_FIRMWARE_FRAMEBUFFER_SET_ALPHA_MODE = 0x00048007,
    RPI_FIRMWARE_FRAMEBUFFER_SET_VIRTUAL_OFFSET = 0x00048009,
    RPI_FIRMWARE_FRAMEBUFFER_SET_OVERSCAN = 0x0004800a,
    RPI_FIRMWARE_FRAMEBUFFER_SET_PALETTE = 0x0004800b,
    RPI_FIRMWARE_FRAMEBUFFER_SET_TOUCHBUF = 0x0004801f,
    RPI_FIRMWARE_FRAMEBUFFER_SET_GPIOVIRTBUF = 0x00048020,
    RPI_FIRMWARE_FRAMEBUFFER_SET_VSYNC = 0x0004800e,
    RPI_FIRMWARE_FRAMEBUFFER_SET_BACKLIGHT = 0x0004800f,

    RPI_FIRMWARE_VCHIQ_INIT = 0x00048010,

    RPI_FIRMWARE_GET_COMMAND_LINE = 0x00050001,
    RPI_FIRMWARE_GET_DMA_CHANNELS = 0x00060001,
};

// Opens "/dev/vcio" read-only, non-blocking and close-on-exec: the mailbox
// reaches every firmware property, and a program this process starts must
// not inherit it. Returns the descriptor.
CTALLOWICK_EXPORT int rpi_firmware_open();

// Closes a descriptor returned by rpi_firmware_open.
CTALLOWICK_EXPORT void rpi_firmware_close(int fd);

// Sends one property tag carrying buf_size bytes from tag_data; on return
// tag_data holds the firmware's answer. A tag the firmware leaves unanswered
// is a failure like a bad status.
CTALLOWICK_EXPORT void rpi_firmware_property(int fd, uint32_t tag, void *tag_data, size_t buf_size);

// Drives firmware GPIO line gpio to 1 when state is non-zero, else to 0.
CTALLOWICK_EXPORT void gpio_set(int mb, int gpio, int state);

// Reads firmware GPIO line gpio: 0 or 1.
CTALLOWICK_EXPORT int gpio_get(int mb, int gpio);

// The firmware's answer as the mailbox ioctl hands the property buffer
// back, apart from the ioctl so that any words at all can be tried on it.
//
// The bytes of the buffer for a value of buf_size bytes: five header words,
// the value in whole words, the end tag.
size_t property_buffer_size(size_t buf_size);

// What the firmware made of the buffer's one tag: the overall status word,
// then bit 31 of the tag's request/response code (its low bits, the length
// of the answer, are not looked at: the value area is the caller's size).
enum class firmware_answer { answered, failed, unanswered };
firmware_answer property_answer(const uint32_t *words);

// A GPIO tag's answered value words (line, state): whether the firmware
// refused the line (it writes 0 over the line word when it drove or read
// it), and the line's level: 0 or 1, whatever word the firmware wrote.
bool gpio_line_refused(const uint32_t *value);
int gpio_line_level(const uint32_t *value);

// Runs once, ahead of the error line, when a failure is about to end the
// process: a program that buffers output of its own (an interpreter) writes
// it out there, or it is lost with the exit. nullptr for none.
using rpi_firmware_exit_hook = void (*)();
void rpi_firmware_set_exit_hook(rpi_firmware_exit_hook hook);

#endif // CTALLOWICK_GPIO_H
