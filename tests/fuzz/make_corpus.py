"""Writes the seed corpora of corpus/<target>/: what real boards' kernels and
firmware hand the core, and command lines as users type them. Run it again
after changing a seed here; the files it writes are kept in git.

    python3 tests/fuzz/make_corpus.py
"""

import json
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

ARMV6_CORE = (
    "processor\t: 0\nmodel name\t: ARMv6-compatible processor rev 7 (v6l)\nBogoMIPS\t: 697.95\n"
    "Features\t: half thumb fastmult vfp edsp java tls \nCPU implementer\t: 0x41\n"
    "CPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: 0xb76\nCPU revision\t: 7\n\n"
)
ARMV7_CORE = (
    "processor\t: %d\nmodel name\t: ARMv7 Processor rev 4 (v7l)\nBogoMIPS\t: 38.40\n"
    "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae "
    "evtstrm crc32 \nCPU implementer\t: 0x41\nCPU architecture: 7\nCPU variant\t: 0x0\n"
    "CPU part\t: 0xd03\nCPU revision\t: 4\n\n"
)
ARMV8_CORE = (
    "processor\t: %d\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd evtstrm crc32 cpuid\n"
    "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd08\n"
    "CPU revision\t: 3\n\n"
)


def board(hardware, revision, serial, model):
    hardware_line = "Hardware\t: %s\n" % hardware if hardware else ""
    return "%sRevision\t: %s\nSerial\t\t: %s\nModel\t\t: %s\n" % (hardware_line, revision, serial, model)


CPUINFO = {
    # A Pi 1 Model B: an old-style code, printed with its leading zeros.
    "pi1-b": ARMV6_CORE + board("BCM2835", "000e", "00000000a1b2c3d4", "Raspberry Pi Model B Rev 2"),
    "zero-w": ARMV6_CORE + board("BCM2835", "9000c1", "00000000deadbeef", "Raspberry Pi Zero W Rev 1.1"),
    "pi3-b": "".join(ARMV7_CORE % n for n in range(4))
    + board("BCM2835", "a02082", "000000001234abcd", "Raspberry Pi 3 Model B Rev 1.2"),
    # A 64-bit kernel prints no Hardware line.
    "pi4-b-arm64": "".join(ARMV8_CORE % n for n in range(4))
    + board(None, "c03111", "10000000abcdef01", "Raspberry Pi 4 Model B Rev 1.1"),
    # The warranty bit set: seven digits.
    "pi3-b-warranty": "".join(ARMV7_CORE % n for n in range(4))
    + board("BCM2835", "2a02082", "000000001234abcd", "Raspberry Pi 3 Model B Rev 1.2"),
}

DEVICE_TREE = {
    "pi3-b": 0x00A02082,
    "zero-w": 0x009000C1,
    "pi4-b": 0x00C03111,
    "pi1-b": 0x0000000E,
    "zero-w-warranty": 0x029000C1,
    "pi5": 0x00D04170,
}

REGULATOR = {
    "name-cam1-reg": b"cam1-reg\n",
    "name-cam0_reg": b"cam0_reg\n",
    "name-3v3": b"3V3\n",
    "name-dummy": b"regulator-dummy\n",
    "state-enabled": b"enabled\n",
    "state-disabled": b"disabled\n",
    "state-unknown": b"unknown\n",
}

GPIO_MAX_NAME_SIZE = 32
FLAG_USED, FLAG_INPUT, FLAG_OUTPUT = 1 << 0, 1 << 2, 1 << 3


def name(text):
    return struct.pack("%ds" % GPIO_MAX_NAME_SIZE, text)


def chip_info(chip, label, lines):
    return name(chip) + name(label) + struct.pack("<I", lines)


def line_info(line, consumer, offset, flags):
    # name, consumer, offset, num_attrs, flags, attrs[10] of 16 bytes, padding[4]
    return name(line) + name(consumer) + struct.pack("<IIQ", offset, 0, flags) + bytes(160 + 16)


GPIOCHIP = {
    "soc-led-free": chip_info(b"gpiochip0", b"pinctrl-bcm2835", 54)
    + line_info(b"CAM_GPIO1", b"", 40, FLAG_INPUT),
    "expander-led-held": chip_info(b"gpiochip1", b"raspberrypi-exp-gpio", 8)
    + line_info(b"CAM_GPIO1", b"tallowick", 6, FLAG_USED | FLAG_OUTPUT),
    "soc-led-kernel": chip_info(b"gpiochip0", b"pinctrl-bcm2711", 58)
    + line_info(b"ACT", b"led0", 42, FLAG_USED | FLAG_OUTPUT),
    # Names filling their whole field, without a NUL.
    "unterminated": chip_info(b"g" * 32, b"pinctrl-bcm2835" + b"x" * 17, 54)
    + line_info(b"CAM_GPIO1" + b"y" * 23, b"z" * 32, 40, FLAG_USED),
}

SUCCESS, ERROR, ANSWERED = 0x80000000, 0x80000001, 0x80000000


def answer(value_size, words):
    return bytes(bytearray([value_size])) + struct.pack("<%dI" % len(words), *words)


FIRMWARE = {
    "board-revision": answer(4, [28, SUCCESS, 0x00010002, 4, ANSWERED | 4, 0x00A02082, 0]),
    "gpio-get-high": answer(8, [32, SUCCESS, 0x00030041, 8, ANSWERED | 8, 0, 1, 0]),
    "gpio-set-low": answer(8, [32, SUCCESS, 0x00038041, 8, ANSWERED | 8, 0, 0, 0]),
    "gpio-refused": answer(8, [32, SUCCESS, 0x00038041, 8, ANSWERED | 8, 1, 1, 0]),
    "status-error": answer(8, [32, ERROR, 0x00030041, 8, 0, 134, 0, 0]),
    "unanswered": answer(8, [32, SUCCESS, 0x00030041, 8, 0, 134, 0, 0]),
}

COMMAND = {
    "off": ["off"],
    "on-hold": ["on", "--hold"],
    "toggle-line": ["toggle", "--line", "134"],
    "state-line-equals": ["state", "--line=134"],
    "indicate": ["indicate"],
    "where": ["where"],
    "version": ["--version"],
    "line-largest": ["off", "--line", "2147483647"],
    "line-repeated": ["on", "--line", "129", "--line=134"],
    "line-arabic-indic": ["on", "--line", u"\u0663"],
    "line-superscript": ["off", u"--line=\u00b2"],
    "surrogate-escaped": ["off", "--line", u"13\udcff"],
}


def write(target, files, mode="wb"):
    folder = os.path.join(HERE, target)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    for stem, content in sorted(files.items()):
        with open(os.path.join(folder, stem), mode) as out:
            out.write(content)


def main():
    write("cpuinfo", dict((k, v.encode("ascii")) for k, v in CPUINFO.items()))
    write("device_tree", dict((k, struct.pack(">I", v)) for k, v in DEVICE_TREE.items()))
    write("regulator", REGULATOR)
    write("gpiochip", GPIOCHIP)
    write("firmware", FIRMWARE)
    write("command", dict((k + ".json", (json.dumps(v) + "\n").encode("ascii")) for k, v in COMMAND.items()))


if __name__ == "__main__":
    main()
