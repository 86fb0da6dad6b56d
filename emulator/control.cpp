// The emulator's control interface, for tests in the same process, and the
// environment variables that choose faults and the trace for a whole process.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "emulator.h"
#include "regulators.h"
#include "trace.h"

#pragma GCC visibility push(default)
#include "vcio_emulator.h"
#pragma GCC visibility pop

namespace vcioemu {

namespace {

struct ErrnoName {
    const char *name;
    int value;
};

// The errors a test is likely to want from open, ioctl or close.
constexpr ErrnoName errno_names[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},   {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},         {"EBADF", EBADF},     {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},   {"EBUSY", EBUSY},   {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},       {"ENFILE", ENFILE},   {"EMFILE", EMFILE}, {"ENOTTY", ENOTTY},
    {"EROFS", EROFS},         {"ENOSPC", ENOSPC},   {"EPIPE", EPIPE},   {"ENOSYS", ENOSYS},
    {"ETIMEDOUT", ETIMEDOUT}, {"ENOTDIR", ENOTDIR}, {"EEXIST", EEXIST}, {"EOPNOTSUPP", EOPNOTSUPP},
};

// A number in C notation (decimal, 0x hexadecimal, 0 octal) that fits 32 bits.
bool parse_number(const std::string &text, uint32_t &value)
{
    // An empty text is refused here because strtoull would read it as 0 with end already at the
    // terminator. A leading minus is refused because strtoull accepts it and negates the result.
    if (text.empty() || text[0] == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    // Trailing text such as "12abc" leaves end short of the terminator and is refused, as is
    // "0x100000000", which is one past UINT32_MAX. On failure value is left untouched.
    if (errno != 0 || *end != '\0' || number > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(number);
    return true;
}

// An exact, case-sensitive name from errno_names is tried first; anything else must be a number as
// parse_number reads it.
bool parse_errno(const std::string &text, uint32_t &value)
{
    for (const ErrnoName &entry : errno_names) {
        if (text == entry.name) {
            value = static_cast<uint32_t>(entry.value);
            return true;
        }
    }
    return parse_number(text, value);
}

// Applies one "name=value" item of VCIOEMU_FAULTS.
bool apply_fault(const std::string &item, Faults &faults)
{
    // The first '=' splits name from value, so "open=a=b" gives the value "a=b", which then fails
    // to parse.
    const size_t equals = item.find('=');
    if (equals == std::string::npos)
        return false;
    const std::string name = item.substr(0, equals);
    const std::string text = item.substr(equals + 1);
    uint32_t value = 0;
    // An unknown name or an unparsable value falls through to the final else and returns false,
    // leaving every field of faults unchanged.
    if (name == "open" && parse_errno(text, value))
        faults.open_errno = static_cast<int>(value);
    else if (name == "ioctl" && parse_errno(text, value))
        faults.ioctl_errno = static_cast<int>(value);
    else if (name == "close" && parse_errno(text, value))
        faults.close_errno = static_cast<int>(value);
    else if (name == "status" && parse_number(text, value))
        faults.firmware_status = value;
    else if (name == "raw_status" && parse_number(text, value))
        faults.raw_status = value;
    else if (name == "refuse" && parse_number(text, value)) {
        // "refuse" turns refusal on and names the line in one step; no item here turns it off
        // again.
        faults.firmware.refuse_line = true;
        faults.firmware.refused_line = value;
    } else if (name == "unanswered" && parse_number(text, value))
        faults.firmware.unanswered_tag = value;
    else
        return false;
    return true;
}

// Calls apply for each non-empty item of a comma separated list, and
// complain for each it refuses.
template <typename Apply>
bool apply_items(const std::string &list, Apply apply, void (*complain)(const std::string &))
{
    // The function keeps going after a refused item, so items already applied stay applied and the
    // result only reports that at least one was refused.
    bool all = true;
    size_t start = 0;
    // The <= bound visits the text after the last comma. For "a,,b" the items are "a", "" and "b",
    // and the empty one is skipped. For "a," the final empty item is skipped, and start then
    // passes the size and ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string item = list.substr(start, comma - start);
        if (!item.empty() && !apply(item)) {
            all = false;
            // complain may be null; configure_gpio passes nullptr, so a refused word there is
            // reported only through the false result.
            if (complain != nullptr)
                complain(item);
        }
        start = comma + 1;
    }
    return all;
}

// A fault or a board that is silently not what was asked for would let a
// test pass for the wrong reason: say so.
void complain_about_fault(const std::string &item)
{
    std::fprintf(stderr, "vcioemu: VCIOEMU_FAULTS: cannot use \"%s\"\n", item.c_str());
}

void complain_about_gpio(const std::string &item)
{
    std::fprintf(stderr, "vcioemu: VCIOEMU_GPIO: cannot use \"%s\"\n", item.c_str());
}

} // namespace

// This returns the first table entry with that value, or the plain decimal text for a value not
// listed, so 9999 gives "9999".
std::string errno_name(int err)
{
    const auto *entry = std::find_if(std::begin(errno_names), std::end(errno_names),
                                     [err](const ErrnoName &e) { return e.value == err; });
    return entry != std::end(errno_names) ? entry->name : std::to_string(err);
}

// Values above INT32_MAX, such as "0x80000000", are refused so that the cast to int never yields a
// negative error number.
bool errno_from_name(const std::string &text, int &err)
{
    uint32_t value = 0;
    if (!parse_errno(text, value) || value > INT32_MAX)
        return false;
    err = static_cast<int>(value);
    return true;
}

bool apply_gpio_words(const char *words, GpioSettings &settings,
                      void (*complain)(const std::string &word))
{
    return apply_items(
        words, [&settings](const std::string &word) { return apply_gpio_word(word, settings); },
        complain);
}

Settings settings_from_environment()
{
    Settings settings;
    const char *trace = std::getenv("VCIOEMU_TRACE");
    // Any non-empty value other than exactly "0" switches tracing on, so "1", "yes" and even "00"
    // all enable it.
    settings.trace = trace != nullptr && *trace != '\0' && std::strcmp(trace, "0") != 0;

    const char *revision = std::getenv("VCIOEMU_REVISION");
    // parse_number writes nothing on failure, so a bad revision is reported and the default
    // board_revision stays.
    if (revision != nullptr && !parse_number(revision, settings.board_revision))
        std::fprintf(stderr, "vcioemu: VCIOEMU_REVISION: cannot use \"%s\"\n", revision);

    const char *gpio = std::getenv("VCIOEMU_GPIO");
    // Each refused word is reported on its own, and the other words still apply.
    if (gpio != nullptr)
        apply_gpio_words(gpio, settings.gpio, complain_about_gpio);

    const char *shared = std::getenv("VCIOEMU_SHARED");
    // An empty value is stored as it is; the Emulator constructor creates no SharedFile for an
    // empty name.
    if (shared != nullptr)
        settings.shared = shared;

    const char *faults = std::getenv("VCIOEMU_FAULTS");
    if (faults != nullptr) {
        // Faults follow the same rule: refused items are reported and the others apply.
        apply_items(
            faults,
            [&settings](const std::string &item) { return apply_fault(item, settings.faults); },
            complain_about_fault);
    }
    return settings;
}

} // namespace vcioemu

using vcioemu::Emulator;
using vcioemu::Fault;

// Counting live descriptors also drops those closed behind the emulator's back, so this can shrink
// the emulator's table.
int vcioemu_open_descriptors(void)
{
    return Emulator::instance().open_descriptors();
}

int vcioemu_last_open_flags(void)
{
    return Emulator::instance().last_open_flags();
}

unsigned vcioemu_request_count(void)
{
    return Emulator::instance().request_count();
}

int vcioemu_request_words(unsigned index, uint32_t *words, unsigned max)
{
    return Emulator::instance().request_words(index, words, max);
}

unsigned long vcioemu_last_request_code(void)
{
    return Emulator::instance().last_request_code();
}

int vcioemu_line_state(uint32_t line)
{
    return Emulator::instance().line_state(line);
}

void vcioemu_set_line_state(uint32_t line, int state)
{
    Emulator::instance().set_line_state(line, state);
}

// The regulator counts live outside the Emulator, so they are reset here separately, after the
// emulator's own reset.
void vcioemu_reset(void)
{
    Emulator::instance().reset();
    vcioemu::reset_regulator_counts();
}

void vcioemu_fail_open(int err)
{
    // The error goes through uint32_t and set_fault casts it back to int, so the value the test
    // passed is restored unchanged.
    Emulator::instance().set_fault(Fault::open, static_cast<uint32_t>(err));
}

void vcioemu_fail_ioctl(int err)
{
    Emulator::instance().set_fault(Fault::ioctl, static_cast<uint32_t>(err));
}

void vcioemu_fail_close(int err)
{
    Emulator::instance().set_fault(Fault::close, static_cast<uint32_t>(err));
}

void vcioemu_firmware_status(uint32_t status)
{
    Emulator::instance().set_fault(Fault::firmware_status, status);
}

void vcioemu_raw_status(uint32_t status)
{
    Emulator::instance().set_fault(Fault::raw_status, status);
}

void vcioemu_refuse_line(uint32_t line, int on)
{
    // With on zero the line number is still stored, but refusal is switched off.
    Emulator::instance().refuse_line(on != 0, line);
}

void vcioemu_leave_unanswered(uint32_t tag)
{
    Emulator::instance().set_fault(Fault::unanswered_tag, tag);
}

void vcioemu_board_revision(uint32_t revision)
{
    Emulator::instance().set_board_revision(revision);
}

void vcioemu_trace(int on)
{
    Emulator::instance().set_trace(on != 0);
}

int vcioemu_gpio_configure(const char *words)
{
    // A null pointer is treated as an empty list, which applies no words and leaves the current
    // settings to apply_lines. The return value is 0 on success or -1 when a word or the resulting
    // layout is refused.
    return Emulator::instance().configure_gpio(words != nullptr ? words : "") ? 0 : -1;
}

int vcioemu_gpio_open_descriptors(void)
{
    return Emulator::instance().gpio_open_descriptors();
}

int vcioemu_gpio_line_value(unsigned chip, unsigned offset)
{
    return Emulator::instance().gpio_line_value(chip, offset);
}

int vcioemu_gpio_line_output(unsigned chip, unsigned offset)
{
    return Emulator::instance().gpio_line_output(chip, offset);
}

int vcioemu_gpio_line_requested(unsigned chip, unsigned offset)
{
    return Emulator::instance().gpio_line_requested(chip, offset);
}

unsigned vcioemu_gpio_request_count(void)
{
    return Emulator::instance().gpio_request_count();
}

unsigned vcioemu_gpio_drive_count(void)
{
    return Emulator::instance().gpio_drive_count();
}

void vcioemu_regulators(const char *folder)
{
    vcioemu::set_regulator_folder(folder);
}

unsigned vcioemu_regulator_state_opens(void)
{
    return vcioemu::regulator_state_opens();
}

void vcioemu_share(const char *path)
{
    // A null or empty path stops sharing; any other path opens a new shared file. Either way the
    // generation is forgotten and complaints are allowed again.
    Emulator::instance().share(path);
}
