/*
 * Emulates the kernel's GPIO character devices for the board the process stands for.
 * GpioKernel::build lays out chip 0 with the SoC's lines, and when the board has an expander and
 * the settings allow it, chip 1 whose lines are the firmware's lines from 128 up; apply_lines then
 * lays on the names, holds and pulls parsed by apply_gpio_word. Opens, chip ioctls and
 * line-request ioctls are checked in the kernel's order and answered from the Line records, with
 * expander levels read and written through the Firmware's line state. Requests are kept by id
 * until release, when let_go frees their lines as the persist setting says. export_lines and
 * import_lines move the line table to and from a SharedState, and board_file answers the revision,
 * cpuinfo and persist files.
 */
#include "gpiochips.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/gpio.h>

#include "boards.h"
#include "trace.h"

namespace vcioemu {

// The structures' sizes are the kernel's ABI: a header that disagreed would
// make the emulator agree with a caller built against the same mistake.
static_assert(sizeof(gpiochip_info) == 68, "gpiochip_info");
static_assert(sizeof(gpio_v2_line_values) == 16, "gpio_v2_line_values");
static_assert(sizeof(gpio_v2_line_attribute) == 16, "gpio_v2_line_attribute");
static_assert(sizeof(gpio_v2_line_config) == 272, "gpio_v2_line_config");
static_assert(sizeof(gpio_v2_line_request) == 592, "gpio_v2_line_request");
static_assert(sizeof(gpio_v2_line_info) == 256, "gpio_v2_line_info");

namespace {

// Matched as a prefix by is_chip_path, using sizeof minus one to leave out the NUL; the traces
// print the chip number right after it.
const char chip_prefix[] = "/dev/gpiochip";
const char device_tree_revision[] = "/proc/device-tree/system/linux,revision";
const char firmware_tree_revision[] = "/sys/firmware/devicetree/base/system/linux,revision";
const char cpuinfo_path[] = "/proc/cpuinfo";
// board_file answers this file with "Y\n" or "N\n", or reports it missing when the persist setting
// is absent.
const char persist_path[] = "/sys/module/pinctrl_bcm2835/parameters/persist_gpio_outputs";

const char expander_label[] = "raspberrypi-exp-gpio";
constexpr unsigned expander_lines = 8;
// Expander line k is the firmware's line 128 + k.
constexpr uint32_t expander_first_line = 128;

// Groups of flags that validate_flags tests together: both bits of a direction or drive group at
// once is an error, and any bit of a group may need a direction.
constexpr uint64_t direction_flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t edge_flags = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t drive_flags = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t bias_flags = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                GPIO_V2_LINE_FLAG_BIAS_DISABLED;
// The event clocks came after uAPI v2 itself (Linux 5.11 and 5.19): the
// headers of a 5.10 system (Debian 11) do not name them, the kernels the
// emulator stands for take them.
constexpr uint64_t event_clock_realtime = 1ULL << 11; // GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME
constexpr uint64_t event_clock_hte = 1ULL << 12;      // GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE
// USED is the kernel's to report, never the caller's to ask for.
constexpr uint64_t valid_flags = GPIO_V2_LINE_FLAG_ACTIVE_LOW | direction_flags | edge_flags |
                                 drive_flags | bias_flags | event_clock_realtime | event_clock_hte;

// Used on the padding arrays of the kernel's structures; the template takes the element type and
// length from the array itself.
template <typename T, size_t N> bool all_zero(const T (&words)[N])
{
    return std::all_of(std::begin(words), std::end(words), [](const T &word) { return word == 0; });
}

// Callers pass indexes below 64, because a request holds at most GPIO_V2_LINES_MAX lines.
bool bit(uint64_t bits, unsigned index)
{
    return ((bits >> index) & 1U) != 0;
}

// A number of text, decimal, fitting unsigned.
bool parse_unsigned(const std::string &text, unsigned &value)
{
    // At most nine digits, so the value is at most 999999999 and strtoul cannot overflow a 32-bit
    // unsigned. Leading zeros are taken ("007" gives 7).
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// "CHIP:OFFSET:TEXT" with a non-empty text.
bool parse_line_text(const std::string &value, GpioSettings::LineText &line)
{
    // Only the first two colons split the word, so "0:17:a:b" gives chip 0, offset 17 and text
    // "a:b"; "0:17:" fails on its empty text, and a word with one colon fails because second stays
    // npos.
    const size_t first = value.find(':');
    const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
    if (second == std::string::npos || second + 1 >= value.size())
        return false;
    line.text = value.substr(second + 1);
    return parse_unsigned(value.substr(0, first), line.chip) &&
           parse_unsigned(value.substr(first + 1, second - first - 1), line.offset);
}

// The flags of a line of a request: an attribute of flags for it, else the
// request's own.
uint64_t line_flags(const gpio_v2_line_config &config, unsigned index)
{
    // The first flags attribute whose mask covers the line wins. The loop also stops at the
    // array's size, since trace_request reads a configuration that may have been refused for too
    // many attributes.
    for (unsigned i = 0; i < config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
        const gpio_v2_line_config_attribute &attr = config.attrs[i];
        if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && bit(attr.mask, index))
            return attr.attr.flags;
    }
    return config.flags;
}

// The value an output line is driven to: its bit of the first output-values
// attribute for it; 0 without one.
uint32_t output_value(const gpio_v2_line_config &config, unsigned index)
{
    for (unsigned i = 0; i < config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
        const gpio_v2_line_config_attribute &attr = config.attrs[i];
        if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && bit(attr.mask, index))
            return bit(attr.attr.values, index) ? 1 : 0;
    }
    return 0;
}

// Only whether a debounce attribute covers the line matters; its period is never looked at.
bool debounced(const gpio_v2_line_config &config, unsigned index)
{
    for (unsigned i = 0; i < config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
        const gpio_v2_line_config_attribute &attr = config.attrs[i];
        if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE && bit(attr.mask, index))
            return true;
    }
    return false;
}

// The kernel's rules for one line's flags (gpio_v2_line_flags_validate);
// Raspberry Pi's kernels have no hardware timestamp engine.
int validate_flags(uint64_t flags)
{
    // The order of the checks decides the errno: HTE alone gives EOPNOTSUPP, but HTE with an
    // unknown bit gives EINVAL from this first check.
    if ((flags & ~valid_flags) != 0)
        return EINVAL;
    if ((flags & event_clock_hte) != 0)
        return EOPNOTSUPP;
    if ((flags & direction_flags) == direction_flags)
        return EINVAL;
    if ((flags & edge_flags) != 0 && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0)
        return EINVAL;
    if ((flags & drive_flags) == drive_flags)
        return EINVAL;
    if ((flags & drive_flags) != 0 && (flags & GPIO_V2_LINE_FLAG_OUTPUT) == 0)
        return EINVAL;
    // A bias needs a direction: PULL_UP with neither INPUT nor OUTPUT is refused.
    if ((flags & bias_flags) != 0 && (flags & direction_flags) == 0)
        return EINVAL;
    const uint64_t bias = flags & bias_flags;
    // Clearing the lowest bit leaves something only when more than one bias bit is set, so PULL_UP
    // with PULL_DOWN is refused while either alone passes.
    if ((bias & (bias - 1)) != 0)
        return EINVAL;
    return 0;
}

// The configuration's frame, its attributes and each line's flags. The
// kernel itself does not look at attribute ids and padding; refusing them
// here catches a caller that leaves them to chance.
int validate_config(const gpio_v2_line_config &config, unsigned lines)
{
    // num_attrs is checked before the loop below reads attrs by it, so the loop never indexes past
    // the array.
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !all_zero(config.padding))
        return EINVAL;
    for (unsigned i = 0; i < config.num_attrs; ++i) {
        const gpio_v2_line_attribute &attr = config.attrs[i].attr;
        if (attr.id < GPIO_V2_LINE_ATTR_ID_FLAGS || attr.id > GPIO_V2_LINE_ATTR_ID_DEBOUNCE ||
            attr.padding != 0)
            return EINVAL;
    }
    // Each line is checked with the flags that line_flags picks for it, so an attribute can make
    // one line of a request invalid on its own; debounce also needs an input.
    for (unsigned i = 0; i < lines; ++i) {
        const uint64_t flags = line_flags(config, i);
        const int err = validate_flags(flags);
        if (err != 0)
            return err;
        if (debounced(config, i) && (flags & GPIO_V2_LINE_FLAG_INPUT) == 0)
            return EINVAL;
    }
    return 0;
}

// How a line is configured, for the trace: "output 1", "input", "as-is".
std::string mode_text(const gpio_v2_line_config &config, unsigned index)
{
    // The value shown for an output is the logical one asked for, before any active-low inversion.
    const uint64_t flags = line_flags(config, index);
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0)
        return "output " + std::to_string(output_value(config, index));
    return (flags & GPIO_V2_LINE_FLAG_INPUT) != 0 ? "input" : "as-is";
}

// A name field of the kernel: at most 31 bytes and a NUL.
void copy_name(char (&field)[GPIO_MAX_NAME_SIZE], const std::string &text)
{
    // Zeroing the field first leaves its tail as zeros, and copying at most size minus one bytes
    // keeps a final NUL; a longer text is cut short.
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field) - 1));
}

std::string fixed_name(const char (&field)[GPIO_MAX_NAME_SIZE])
{
    // strnlen is bounded by the field, so a caller's consumer field with no NUL is read no further
    // than its 32 bytes.
    return {field, strnlen(field, sizeof(field))};
}

} // namespace

// Words without '=' are switches; the rest are name=value. A false return, for an unknown word or
// a value that does not parse, leaves settings as they were.
bool apply_gpio_word(const std::string &word, GpioSettings &settings)
{
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    // With no '=', substr(0, npos) makes the name the whole word and the value is empty.
    const std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
    if (equals == std::string::npos) {
        if (name == "no-device-tree")
            settings.device_tree = false;
        else if (name == "no-cpuinfo")
            settings.cpuinfo = false;
        else if (name == "cpuinfo-0000")
            settings.cpuinfo_untold = true;
        else if (name == "no-expander")
            settings.expander = false;
        else
            return false;
        return true;
    }
    GpioSettings::LineText line{0, 0, ""};
    if (name == "chips" || name == "sets") {
        // A name that parses but stands for no error (0) is refused, since 0 in chips_errno or
        // sets_errno means no fault.
        int err = 0;
        if (!errno_from_name(value, err) || err == 0)
            return false;
        (name == "chips" ? settings.chips_errno : settings.sets_errno) = err;
        return true;
    }
    // "none" makes the persist file missing rather than answering N.
    if (name == "persist" && (value == "Y" || value == "N" || value == "none")) {
        settings.persist = value == "Y"   ? Persist::yes
                           : value == "N" ? Persist::no
                                          : Persist::absent;
        return true;
    }
    if ((name == "hold" || name == "name") && parse_line_text(value, line)) {
        (name == "hold" ? settings.holds : settings.names).push_back(line);
        return true;
    }
    // Only "up" and "down" are taken; any other pull text makes the word unknown.
    if (name == "pull" && parse_line_text(value, line) &&
        (line.text == "up" || line.text == "down")) {
        settings.pulls.push_back(line);
        return true;
    }
    return false;
}

bool is_board_file(const char *path)
{
    return std::strcmp(path, device_tree_revision) == 0 ||
           std::strcmp(path, firmware_tree_revision) == 0 || std::strcmp(path, cpuinfo_path) == 0 ||
           std::strcmp(path, persist_path) == 0;
}

// Every path with the prefix counts as a chip node. A suffix that is not a plain number, or has a
// leading zero ("01", "00", "" or "x"), gets UINT32_MAX, which open_error then answers with
// ENOENT; "/dev/gpiochip1" gives 1.
bool is_chip_path(const char *path, unsigned &number)
{
    if (std::strncmp(path, chip_prefix, sizeof(chip_prefix) - 1) != 0)
        return false;
    const std::string rest = path + sizeof(chip_prefix) - 1;
    const bool canonical = rest == "0" || (!rest.empty() && rest[0] != '0');
    if (!canonical || !parse_unsigned(rest, number))
        number = UINT32_MAX;
    return true;
}

// Raising the generation makes chip_at refuse handles opened before this build, and clearing
// requests makes line_ioctl refuse their line requests.
bool GpioKernel::build(uint32_t board_revision, const GpioSettings &chosen)
{
    revision = board_revision;
    settings = chosen;
    ++current_generation;
    requests.clear();
    chips.clear();
    const BoardLayout layout = board_layout(revision);
    chips.push_back({layout.soc_label, false, std::vector<Line>(layout.soc_lines)});
    if (layout.expander_names != nullptr && settings.expander) {
        chips.push_back({expander_label, true, std::vector<Line>(expander_lines)});
        for (unsigned k = 0; k < expander_lines; ++k)
            chips[1].lines[k].name = (*layout.expander_names)[k];
    }
    // A noted line on a chip the board does not have, such as the expander when it is turned off,
    // is skipped.
    for (unsigned i = 0; i < layout.noted_count; ++i) {
        const NotedLine &noted = layout.noted[i];
        if (noted.chip >= chips.size() || noted.offset >= chips[noted.chip].lines.size())
            continue;
        Line &line = chips[noted.chip].lines[noted.offset];
        if (noted.name != nullptr)
            line.name = noted.name;
        if (noted.consumer != nullptr) {
            // The regulators drive their lines, off until a camera runs.
            line.kernel_held = true;
            line.consumer = noted.consumer;
            line.output = true;
        }
    }
    // The result is false when a name, hold or pull word named a line the rebuilt chips lack.
    return apply_lines(settings);
}

// Only the scalar settings are copied; the name, hold and pull lists are laid onto the lines as
// they are now, so a line not named again keeps what it had.
bool GpioKernel::apply_lines(const GpioSettings &chosen)
{
    settings.device_tree = chosen.device_tree;
    settings.cpuinfo = chosen.cpuinfo;
    settings.cpuinfo_untold = chosen.cpuinfo_untold;
    settings.chips_errno = chosen.chips_errno;
    settings.sets_errno = chosen.sets_errno;
    settings.persist = chosen.persist;
    // A missing line does not stop the others from being applied; it only makes the result false.
    bool all_found = true;
    for (const GpioSettings::LineText &name : chosen.names) {
        Line *line = mutable_line(name.chip, name.offset);
        if (line != nullptr)
            line->name = name.text;
        all_found = all_found && line != nullptr;
    }
    for (const GpioSettings::LineText &hold : chosen.holds) {
        Line *line = mutable_line(hold.chip, hold.offset);
        if (line != nullptr) {
            line->kernel_held = true;
            line->consumer = hold.text;
        }
        all_found = all_found && line != nullptr;
    }
    // The expander's driver offers no bias: its lines read what the firmware
    // has, and a pull there would stand for nothing a board does.
    for (const GpioSettings::LineText &pull : chosen.pulls) {
        Line *line = mutable_line(pull.chip, pull.offset);
        // A pull on an expander line is dropped and counted as not found.
        const bool soc_line = line != nullptr && !chips[pull.chip].expander;
        if (soc_line)
            line->pulled_up = pull.text == "up";
        all_found = all_found && soc_line;
    }
    return all_found;
}

GpioKernel::Line *GpioKernel::mutable_line(unsigned chip, unsigned offset)
{
    if (chip >= chips.size() || offset >= chips[chip].lines.size())
        return nullptr;
    return &chips[chip].lines[offset];
}

const GpioKernel::Line *GpioKernel::line_at(unsigned chip, unsigned offset) const
{
    if (chip >= chips.size() || offset >= chips[chip].lines.size())
        return nullptr;
    return &chips[chip].lines[offset];
}

GpioKernel::Chip *GpioKernel::chip_at(unsigned number, unsigned generation)
{
    // A handle from an earlier build, or a number past the chips, gets nullptr, which chip_ioctl
    // answers with ENODEV.
    if (generation != current_generation || number >= chips.size())
        return nullptr;
    return &chips[number];
}

// A SoC line set to input reads its bias, down unless a pull word says up:
// nothing else drives the camera's pins.
uint32_t GpioKernel::level(const Chip &chip, unsigned offset) const
{
    if (chip.expander)
        return firmware.line_state(expander_first_line + offset);
    const Line &line = chip.lines[offset];
    // The stored level is physical; get_values applies active-low on top of it.
    if (line.output)
        return line.level;
    return line.pulled_up ? 1 : 0;
}

void GpioKernel::drive(Chip &chip, unsigned offset, uint32_t value)
{
    // An expander write goes to the firmware's per-line state, so a property request sees it; a
    // SoC write stays in the Line.
    if (chip.expander)
        firmware.set_line_state(expander_first_line + offset, value);
    else
        chip.lines[offset].level = value;
}

// Chips the board lacks answer ENOENT whatever the fault: there is no node
// to be refused. A chip opened read-only may request lines all the same, as
// the kernel checks no access mode on its ioctls.
int GpioKernel::open_error(unsigned number, int flags) const
{
    // The errors are positive errno values; trace_open takes the negated result of the open.
    if (number >= chips.size())
        return ENOENT;
    if (settings.chips_errno != 0)
        return settings.chips_errno;
    if ((flags & O_DIRECTORY) != 0)
        return ENOTDIR;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return EEXIST;
    return 0;
}

// Opens of nodes the board lacks are left out: a search of every node
// would bury the rest.
void GpioKernel::trace_open(unsigned number, int flags, int result) const
{
    // A negative result carries the errno.
    if (!trace || result == -ENOENT)
        return;
    if (result < 0)
        trace_out("gpio: open %s%u flags %d -> %s\n", chip_prefix, number, flags,
                  errno_name(-result).c_str());
    else
        trace_out("gpio: open %s%u flags %d -> %d\n", chip_prefix, number, flags, result);
}

void GpioKernel::trace_close(unsigned number, int fd) const
{
    if (trace)
        trace_out("gpio: close %s%u fd %d\n", chip_prefix, number, fd);
}

// Returns 0 or a positive errno. The caller supplies line_fd for a new request, and id receives
// the request's id.
int GpioKernel::chip_ioctl(unsigned number, unsigned generation, uint32_t code, void *arg,
                           int line_fd, unsigned &id)
{
    Chip *chip = chip_at(number, generation);
    if (chip == nullptr)
        return ENODEV;
    if (arg == nullptr)
        return EFAULT;
    // The first uAPI and the line watches are not played: the kernel answers
    // EINVAL for them where it is built without them.
    switch (code) {
    case GPIO_GET_CHIPINFO_IOCTL: {
        // Built from zero so the bytes the emulator does not fill read as 0.
        gpiochip_info info{};
        copy_name(info.name, "gpiochip" + std::to_string(number));
        copy_name(info.label, chip->label);
        info.lines = static_cast<uint32_t>(chip->lines.size());
        std::memcpy(arg, &info, sizeof(info));
        return 0;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL:
        return line_info(*chip, arg);
    case GPIO_V2_GET_LINE_IOCTL:
        return request_lines(number, *chip, arg, line_fd, id);
    default:
        return EINVAL;
    }
}

int GpioKernel::line_info(const Chip &chip, void *arg)
{
    gpio_v2_line_info info{};
    // The caller's struct is read for its offset and padding, then rebuilt from zero so none of
    // its other fields come back.
    std::memcpy(&info, arg, sizeof(info));
    if (!all_zero(info.padding) || info.offset >= chip.lines.size())
        return EINVAL;
    const unsigned offset = info.offset;
    const Line &line = chip.lines[offset];
    info = gpio_v2_line_info{};
    info.offset = offset;
    copy_name(info.name, line.name);
    copy_name(info.consumer, line.consumer);
    // A line held by another process carries a nonzero request too, so it also shows USED.
    if (line.kernel_held || line.request != 0)
        info.flags |= GPIO_V2_LINE_FLAG_USED;
    // Only the direction and active-low are reported; bias, drive and edge flags are not kept per
    // line.
    info.flags |= line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (line.active_low)
        info.flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    std::memcpy(arg, &info, sizeof(info));
    return 0;
}

// The kernel's checks in its order: the request's frame, the configuration,
// then each line (out of range: EINVAL; held, or twice in the request: EBUSY).
int GpioKernel::request_lines(unsigned number, Chip &chip, void *arg, int line_fd, unsigned &id)
{
    // Counted before any check, so refused requests count too.
    ++requests_received;
    gpio_v2_line_request request{};
    std::memcpy(&request, arg, sizeof(request));
    int err = 0;
    // num_lines is bounded before the loop reads offsets by it.
    if (request.num_lines == 0 || request.num_lines > GPIO_V2_LINES_MAX ||
        !all_zero(request.padding))
        err = EINVAL;
    if (err == 0)
        err = validate_config(request.config, request.num_lines);
    // Once err is set the loop stops. A repeated offset is busy even though it is free, so {17,
    // 17} fails with EBUSY at its second entry.
    for (unsigned i = 0; err == 0 && i < request.num_lines; ++i) {
        const unsigned offset = request.offsets[i];
        if (offset >= chip.lines.size()) {
            err = EINVAL;
            break;
        }
        const Line &line = chip.lines[offset];
        bool repeated = false;
        for (unsigned j = 0; j < i; ++j)
            repeated = repeated || request.offsets[j] == offset;
        if (line.kernel_held || line.request != 0 || repeated)
            err = EBUSY;
    }
    // Read before the "?" substitution, so the trace shows an empty consumer as empty.
    std::string consumer = fixed_name(request.consumer);
    if (trace)
        trace_request(number, chip, request, consumer, err == 0 ? line_fd : -err);
    if (err != 0)
        return err;

    // The counter goes back to 1 instead of reaching foreign_request, the marker of a line held by
    // another process.
    id = next_request++;
    if (next_request == foreign_request)
        next_request = 1;
    // A request without a consumer name shows as "?", as the kernel shows it.
    if (consumer.empty())
        consumer = "?";
    bool drove = false;
    // All lines take the request before the first is configured; drove stays true if any of them
    // became an output.
    for (unsigned i = 0; i < request.num_lines; ++i) {
        Line &line = chip.lines[request.offsets[i]];
        line.request = id;
        line.consumer = consumer;
        drove = configure_line(chip, request.offsets[i], request.config, i) || drove;
    }
    // One drive is counted per request, however many lines it drove.
    if (drove)
        ++drives;
    // release, line_ioctl and import_lines find the request by this id.
    requests[id] = {number,
                    std::vector<unsigned>(request.offsets, request.offsets + request.num_lines),
                    line_fd};
    // Only fd is written back into the caller's struct.
    static_cast<gpio_v2_line_request *>(arg)->fd = line_fd;
    return 0;
}

void GpioKernel::trace_request(unsigned number, const Chip &chip,
                               const gpio_v2_line_request &request, const std::string &consumer,
                               int result)
{
    // result is the line fd, or a negated errno.
    const std::string outcome = result < 0 ? errno_name(-result) : std::to_string(result);
    if (request.num_lines != 1) {
        trace_out("gpio: request %s%u lines %u consumer \"%s\" -> %s\n", chip_prefix, number,
                  request.num_lines, consumer.c_str(), outcome.c_str());
        return;
    }
    const unsigned offset = request.offsets[0];
    // A refused request may name an offset past the chip, so the name is looked up only when it is
    // in range.
    const std::string name = offset < chip.lines.size() ? chip.lines[offset].name : "";
    trace_out("gpio: request %s%u line %u \"%s\" %s consumer \"%s\" -> %s\n", chip_prefix, number,
              offset, name.c_str(), mode_text(request.config, 0).c_str(), consumer.c_str(),
              outcome.c_str());
}

// Sets one line as the configuration says: an output is driven to its
// value as it turns, with no level in between; without a direction flag the
// line stays as it is. True when the line was driven.
bool GpioKernel::configure_line(Chip &chip, unsigned offset, const gpio_v2_line_config &config,
                                unsigned index)
{
    Line &line = chip.lines[offset];
    const uint64_t flags = line_flags(config, index);
    // active_low is set again on every configure, even when no direction flag is given.
    line.active_low = (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
        line.output = true;
        // The physical level is the logical value XOR active-low: an active-low output asked for 1
        // is driven to 0.
        drive(chip, offset, output_value(config, index) ^ (line.active_low ? 1U : 0U));
        return true;
    }
    if ((flags & GPIO_V2_LINE_FLAG_INPUT) != 0)
        line.output = false;
    return false;
}

int GpioKernel::line_ioctl(unsigned id, uint32_t code, void *arg)
{
    const auto found = requests.find(id);
    // A released request, or one cleared by a rebuild, has no entry here.
    if (found == requests.end())
        return ENODEV;
    if (arg == nullptr)
        return EFAULT;
    switch (code) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
        return get_values(found->second, arg);
    case GPIO_V2_LINE_SET_VALUES_IOCTL:
        return set_values(found->second, arg);
    case GPIO_V2_LINE_SET_CONFIG_IOCTL:
        return set_config(found->second, arg);
    default:
        return EINVAL;
    }
}

// Values are logical: an active-low line reads and is set inverted.
int GpioKernel::get_values(const Request &request, void *arg)
{
    gpio_v2_line_values values{};
    std::memcpy(&values, arg, sizeof(values));
    if (values.mask == 0)
        return EINVAL;
    // request.chip is valid, since build clears requests whenever it replaces the chips.
    Chip &chip = chips[request.chip];
    uint64_t bits = 0;
    // Mask bits past the request's lines are ignored, and unmasked lines read 0 in bits.
    for (unsigned i = 0; i < request.offsets.size(); ++i) {
        if (!bit(values.mask, i))
            continue;
        const unsigned offset = request.offsets[i];
        // An active-low line at physical 0 reads 1.
        const uint32_t value = level(chip, offset) ^ (chip.lines[offset].active_low ? 1U : 0U);
        bits |= static_cast<uint64_t>(value) << i;
        if (trace)
            trace_out("gpio: get %s%u line %u -> %u\n", chip_prefix, request.chip, offset, value);
    }
    values.bits = bits;
    std::memcpy(arg, &values, sizeof(values));
    return 0;
}

// Every line of the mask must be an output before any is set.
int GpioKernel::set_values(const Request &request, void *arg)
{
    gpio_v2_line_values values{};
    std::memcpy(&values, arg, sizeof(values));
    if (values.mask == 0)
        return EINVAL;
    Chip &chip = chips[request.chip];
    // Every line is checked before any is driven, so a refused call changes nothing. The sets
    // fault refuses at the first line, whatever the mask says.
    for (unsigned i = 0; i < request.offsets.size(); ++i) {
        const unsigned offset = request.offsets[i];
        int err = settings.sets_errno;
        // EPERM only for masked lines that are inputs; an unmasked input does not matter.
        if (err == 0 && bit(values.mask, i) && !chip.lines[offset].output)
            err = EPERM;
        if (err != 0) {
            if (trace)
                trace_out("gpio: set %s%u line %u -> %s\n", chip_prefix, request.chip, offset,
                          errno_name(err).c_str());
            return err;
        }
    }
    bool drove = false;
    for (unsigned i = 0; i < request.offsets.size(); ++i) {
        if (!bit(values.mask, i))
            continue;
        const unsigned offset = request.offsets[i];
        const uint32_t value = bit(values.bits, i) ? 1 : 0;
        // The logical bit goes through active-low before it reaches the line or the firmware.
        drive(chip, offset, value ^ (chip.lines[offset].active_low ? 1U : 0U));
        drove = true;
        if (trace)
            trace_out("gpio: set %s%u line %u -> %u\n", chip_prefix, request.chip, offset, value);
    }
    if (drove)
        ++drives;
    return 0;
}

int GpioKernel::set_config(const Request &request, void *arg)
{
    gpio_v2_line_config config{};
    std::memcpy(&config, arg, sizeof(config));
    const auto lines = static_cast<unsigned>(request.offsets.size());
    // The configuration is checked against the request's line count; a refused one changes no
    // line.
    const int err = validate_config(config, lines);
    Chip &chip = chips[request.chip];
    if (err != 0) {
        if (trace)
            trace_out("gpio: config %s%u line %u -> %s\n", chip_prefix, request.chip,
                      request.offsets[0], errno_name(err).c_str());
        return err;
    }
    bool drove = false;
    for (unsigned i = 0; i < lines; ++i) {
        // An output line with no output-values attribute covering it is driven to logical 0.
        drove = configure_line(chip, request.offsets[i], config, i) || drove;
        if (trace)
            trace_out("gpio: config %s%u line %u -> %s\n", chip_prefix, request.chip,
                      request.offsets[i], mode_text(config, i).c_str());
    }
    if (drove)
        ++drives;
    return 0;
}

// A released SoC output keeps its level only where the kernel persists
// outputs; the expander's driver has no release step at all.
void GpioKernel::release(unsigned id)
{
    const auto found = requests.find(id);
    // An unknown id is ignored, so releasing the same id twice does nothing the second time.
    if (found == requests.end())
        return;
    const Request &request = found->second;
    Chip &chip = chips[request.chip];
    for (const unsigned offset : request.offsets) {
        Line &line = chip.lines[offset];
        // A forked child closing the request it inherited: with the state
        // shared, the line is its parent's.
        if (line.request != id)
            continue;
        let_go(chip, line);
        if (trace)
            trace_out("gpio: release %s%u line %u\n", chip_prefix, request.chip, offset);
    }
    // The entry is erased even when every line was skipped as held by another process.
    requests.erase(found);
}

// Also used by import_lines for a line whose holder is gone. An expander line keeps its direction
// and the firmware's state; a SoC line falls back to input at 0 unless persist is Y.
void GpioKernel::let_go(const Chip &chip, Line &line) const
{
    line.request = 0;
    line.foreign = Holder();
    line.consumer.clear();
    line.active_low = false;
    if (!chip.expander && settings.persist != Persist::yes) {
        line.output = false;
        line.level = 0;
    }
}

void GpioKernel::export_lines(SharedState &state, const Holder &self) const
{
    // The revision goes with the lines so that import_lines can refuse a table laid out for
    // another board.
    state.revision = revision;
    state.lines.clear();
    for (unsigned number = 0; number < chips.size(); ++number) {
        const Chip &chip = chips[number];
        for (unsigned offset = 0; offset < chip.lines.size(); ++offset) {
            const Line &line = chip.lines[offset];
            // Kernel-held lines are left out: build and apply_lines set them again in each
            // process.
            if (line.kernel_held)
                continue;
            SharedLine shared;
            shared.chip = number;
            shared.offset = offset;
            shared.level = line.level;
            shared.output = line.output;
            shared.active_low = line.active_low;
            // A line held by another process passes on that process's holder; this process's own
            // lines get self with the request id.
            if (line.request == foreign_request) {
                shared.holder = line.foreign;
            } else if (line.request != 0) {
                shared.holder = self;
                shared.holder.request = line.request;
            }
            shared.consumer = line.consumer;
            state.lines.push_back(shared);
        }
    }
}

void GpioKernel::import_lines(const SharedState &state, const Holder &self)
{
    // A table from another board revision is ignored whole, since its chips and offsets would not
    // match.
    if (state.revision != revision)
        return;
    for (const SharedLine &shared : state.lines) {
        Line *line = mutable_line(shared.chip, shared.offset);
        // Kernel-held lines keep what this process set, whatever the table says.
        if (line == nullptr || line->kernel_held)
            continue;
        line->level = shared.level;
        line->output = shared.output;
        line->active_low = shared.active_low;
        line->consumer = shared.consumer;
        line->foreign = Holder();
        const Holder &holder = shared.holder;
        // No pid means the line is free here.
        if (holder.pid == 0) {
            line->request = 0;
        } else if (holder.same_process(self) && requests.count(holder.request) != 0) {
            line->request = holder.request;
        } else if (!holder.same_process(self) && holder_alive(holder)) {
            line->request = foreign_request;
            line->foreign = holder;
        } else {
            let_go(chips[shared.chip], *line);
        }
    }
}

bool GpioKernel::board_file(const char *path, std::string &content) const
{
    // The revision comes from the firmware, the value the board revision tag answers, rather than
    // from the revision member.
    const uint32_t code = firmware.board_revision();
    if (std::strcmp(path, device_tree_revision) == 0 ||
        std::strcmp(path, firmware_tree_revision) == 0) {
        // The device tree cell is four bytes with the high byte first: 0xa02082 gives 00 a0 20 82.
        const char cell[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                              static_cast<char>(code >> 8), static_cast<char>(code)};
        content.assign(cell, sizeof(cell));
        // content is filled either way; the return value says whether the file exists.
        return settings.device_tree;
    }
    if (std::strcmp(path, cpuinfo_path) == 0) {
        char revision_line[32];
        // %04x prints the revision in hex, at least four digits, so 0xa02082 prints as a02082;
        // cpuinfo-0000 makes it 0000.
        std::snprintf(revision_line, sizeof(revision_line), "Revision\t: %04x\n",
                      settings.cpuinfo_untold ? 0U : code);
        content = "processor\t: 0\n"
                  "model name\t: ARMv7 Processor rev 4 (v7l)\n"
                  "BogoMIPS\t: 38.40\n"
                  "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt "
                  "vfpd32 lpae evtstrm crc32\n"
                  "CPU implementer\t: 0x41\n"
                  "CPU architecture: 7\n"
                  "CPU variant\t: 0x0\n"
                  "CPU part\t: 0xd03\n"
                  "CPU revision\t: 4\n"
                  "\n"
                  "Hardware\t: BCM2835\n";
        content += revision_line;
        content += "Serial\t\t: 00000000c0ffee01\n";
        return settings.cpuinfo;
    }
    if (std::strcmp(path, persist_path) == 0) {
        // Absent still fills "N\n" but reports the file missing.
        content = settings.persist == Persist::yes ? "Y\n" : "N\n";
        return settings.persist != Persist::absent;
    }
    return false;
}

int GpioKernel::line_value(unsigned chip, unsigned offset) const
{
    // The level is physical, and -1 stands for no such line; an expander line reads the firmware's
    // state.
    return line_at(chip, offset) != nullptr ? static_cast<int>(level(chips[chip], offset)) : -1;
}

int GpioKernel::line_output(unsigned chip, unsigned offset) const
{
    const Line *line = line_at(chip, offset);
    return line != nullptr ? (line->output ? 1 : 0) : -1;
}

int GpioKernel::line_requested(unsigned chip, unsigned offset) const
{
    const Line *line = line_at(chip, offset);
    // Any holder counts, including another process through foreign_request.
    return line != nullptr ? (line->request != 0 ? 1 : 0) : -1;
}

// Resets the request and drive tallies kept by request_lines, set_values and set_config.
void GpioKernel::forget_counts()
{
    requests_received = 0;
    drives = 0;
}

} // namespace vcioemu
