/*
 * Keeps the emulator's state that several processes share in one text file. format_shared turns a
 * SharedState into lines and parse_shared turns them back. SharedFile holds the file under an
 * exclusive flock from lock to unlock, and store, called between the two, writes only when the
 * text differs from what lock read. Each line of the state names its holder by pid, start time and
 * a per-image token, and holder_alive checks /proc to tell whether that holder still runs. Files
 * are opened with the openat system call itself, never through the interposed open.
 */
#include "shared.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "device.h"

namespace vcioemu {

namespace {

// The first line of every file format_shared writes; parse_shared rejects any text whose first
// line differs.
const char magic[] = "vcioemu-shared 1";

// The emulator's own files are opened by the system call itself: the C
// library's open is the emulator's in this process.
int raw_open(const char *path, int flags, mode_t mode = 0)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// Reads from the descriptor's current offset to end of file and retries on EINTR. It returns false
// on any other read error, and text then holds what was read before it.
bool read_all(int fd, std::string &text)
{
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// The state (field 3) and start time (field 22) of a process, from
// /proc/PID/stat; false when there is no such process.
bool process_stat(int64_t pid, char &state, uint64_t &start)
{
    // Relative to /proc, not by its absolute path: QEMU's user-mode
    // emulation answers a process's own "/proc/self/stat" and
    // "/proc/PID/stat" with a start time of its making, which no other
    // process would read there.
    const int proc = raw_open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return false;
    char path[32];
    // Any int64 pid, sign included, together with "/stat" and the terminating nul fits in these 32
    // bytes.
    std::snprintf(path, sizeof(path), "%" PRId64 "/stat", pid);
    // Opened relative to the /proc descriptor, which can be closed at once because the opened file
    // does not depend on it.
    const int fd = static_cast<int>(syscall(SYS_openat, proc, path, O_RDONLY | O_CLOEXEC, 0));
    real_close(proc);
    if (fd < 0)
        return false;
    std::string text;
    const bool read_ok = read_all(fd, text);
    real_close(fd);
    // The command name may hold spaces and parentheses: the fields start
    // after its last ')'.
    const size_t end = text.rfind(')');
    if (!read_ok || end == std::string::npos)
        return false;
    // The first field after the last ')' is field 3, the state, which is read straight into state.
    std::istringstream fields(text.substr(end + 1));
    std::string field;
    fields >> state;
    // Skips fields 4 through 21, which is 18 fields. Field 22, the start time, is then the next
    // one read.
    for (int number = 4; number < 22 && fields >> field; ++number) {
    }
    return static_cast<bool>(fields >> start);
}

// Empty bytes become "-" so a row never has a blank field and always splits into the same count.
// Byte 0x0a, for example, gives "0a".
std::string hex(const std::string &bytes)
{
    if (bytes.empty())
        return "-";
    std::string text;
    char digits[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// The inverse of hex: "-" gives empty bytes, an odd length fails, and each pair of digits becomes
// one byte.
bool unhex(const std::string &text, std::string &bytes)
{
    bytes.clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1)
            return false;
        bytes += static_cast<char>(value);
    }
    return true;
}

// Told apart from the image before an exec of the same process.
uint64_t image_token()
{
    // Monotonic nanoseconds, XORed with a stack address shifted left by 16. A new image under the
    // same pid keeps pid and start time, so the token is what tells it from the image before the
    // exec.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto address = reinterpret_cast<uintptr_t>(&now);
    return (static_cast<uint64_t>(now.tv_sec) * 1000000000U + static_cast<uint64_t>(now.tv_nsec)) ^
           (static_cast<uint64_t>(address) << 16U);
}

} // namespace

// The pid is checked on every call, so a forked child reads its own start time once. The token,
// set once per image, is inherited by the child, and the child's pid and start time tell it apart.
// If /proc cannot be read, start stays 0.
Holder this_process()
{
    // Cached per process; a forked child has its own pid and start time.
    static const uint64_t token = image_token();
    static int64_t pid = 0;
    static uint64_t start = 0;
    const int64_t now = getpid();
    if (now != pid) {
        char state = 0;
        pid = now;
        start = 0;
        process_stat(pid, state, start);
    }
    Holder self;
    self.pid = pid;
    self.start = start;
    self.token = token;
    return self;
}

bool holder_alive(const Holder &holder)
{
    // A pid of 0 marks a line with no holder.
    if (holder.pid == 0)
        return false;
    const Holder self = this_process();
    // A holder with this process's pid is alive only if it is this very image, as same_process
    // decides.
    if (holder.pid == self.pid)
        return holder.same_process(self);
    char state = 0;
    uint64_t start = 0;
    if (!process_stat(holder.pid, state, start))
        return false;
    // Any other holder counts as alive only while /proc shows it as neither a zombie ('Z') nor
    // dead ('X') and with the recorded start time. That keeps a reused pid from passing for the
    // old holder.
    return state != 'Z' && state != 'X' && start == holder.start;
}

// Writes the header, then generation, revision, the firmware lines listed as high, and one "line"
// row per shared line. Booleans are written as 0 or 1 and the consumer in hex, in the same field
// order parse_shared reads.
std::string format_shared(const SharedState &state)
{
    std::ostringstream text;
    text << magic << "\n";
    text << "generation " << state.generation << "\n";
    text << "revision " << state.revision << "\n";
    text << "firmware";
    for (const uint32_t line : state.high_firmware_lines)
        text << " " << line;
    text << "\n";
    for (const SharedLine &line : state.lines) {
        text << "line " << line.chip << " " << line.offset << " " << line.level << " "
             << (line.output ? 1 : 0) << " " << (line.active_low ? 1 : 0) << " " << line.holder.pid
             << " " << line.holder.start << " " << line.holder.token << " " << line.holder.request
             << " " << hex(line.consumer) << "\n";
    }
    return text.str();
}

bool parse_shared(const std::string &text, SharedState &state)
{
    // state is reset first and assigned only after the whole text parses. Any failure, including
    // an unknown row kind, therefore leaves an empty state with known false.
    state = SharedState();
    std::istringstream lines(text);
    std::string row;
    if (!std::getline(lines, row) || row != magic)
        return false;
    SharedState parsed;
    while (std::getline(lines, row)) {
        std::istringstream fields(row);
        std::string kind;
        fields >> kind;
        if (kind == "generation") {
            if (!(fields >> parsed.generation))
                return false;
        } else if (kind == "revision") {
            if (!(fields >> parsed.revision))
                return false;
        } else if (kind == "firmware") {
            uint32_t line = 0;
            // Reads numbers until the row ends or a field is not a number.
            while (fields >> line)
                parsed.high_firmware_lines.insert(line);
        } else if (kind == "line") {
            SharedLine line;
            int output = 0;
            int active_low = 0;
            std::string consumer;
            if (!(fields >> line.chip >> line.offset >> line.level >> output >> active_low >>
                  line.holder.pid >> line.holder.start >> line.holder.token >>
                  line.holder.request >> consumer) ||
                !unhex(consumer, line.consumer))
                return false;
            line.output = output != 0;
            line.active_low = active_low != 0;
            parsed.lines.push_back(line);
        } else {
            return false;
        }
    }
    parsed.known = true;
    state = parsed;
    return true;
}

// Opens the file, creating it if needed, and waits for an exclusive flock, retrying on EINTR. It
// then reads the whole file and keeps that text for store to compare. On any failure the
// descriptor is closed and the errno returned. The lock lasts until unlock.
int SharedFile::lock(SharedState &state)
{
    state = SharedState();
    fd = raw_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int err = errno;
            unlock();
            return err;
        }
    }
    if (!read_all(fd, read_text)) {
        const int err = errno;
        unlock();
        return err;
    }
    // An empty or foreign file: the process's own state stands, and is
    // written over it.
    parse_shared(read_text, state);
    return 0;
}

int SharedFile::store(const SharedState &state)
{
    const std::string text = format_shared(state);
    // Text equal to what lock read is left alone: nothing is truncated or written.
    if (text == read_text)
        return 0;
    // The write starts at offset 0 with pwrite, whatever offset read_all left the descriptor at.
    if (ftruncate(fd, 0) != 0)
        return errno;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as EIO rather than retried, so the loop cannot spin
        // forever.
        if (written <= 0)
            return written < 0 ? errno : EIO;
        done += static_cast<size_t>(written);
    }
    return 0;
}

// Closing the descriptor also drops the flock that lock took.
void SharedFile::unlock()
{
    if (fd >= 0)
        real_close(fd);
    fd = -1;
}

} // namespace vcioemu
