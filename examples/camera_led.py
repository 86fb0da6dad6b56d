"""Switches firmware line 134 (the camera LED of the Pi 3 family) on, reads
it back, switches it off, reads it back and closes the mailbox again. Where
the line is not the LED but the SD card's power, the module refuses it."""
from __future__ import print_function

import sys

import pyTallowick

CAMERA_LED_LINE = 134


def main():
    led = pyTallowick.Tallowick()
    descriptor = led.Open(led_pin=CAMERA_LED_LINE)
    if descriptor == -1:
        # The mailbox opened, and the module closed it again: on this board
        # the line carries the SD card's power or voltage (its message above).
        print("line %d refused on this board: nothing was driven" % CAMERA_LED_LINE)
        return 1
    print("opened the firmware mailbox as descriptor %d, LED on line %d"
          % (descriptor, CAMERA_LED_LINE))

    led.SetState(1)
    print("LED switched on,  firmware reports state %d" % led.GetState())
    led.SetState(0)
    print("LED switched off, firmware reports state %d" % led.GetState())

    led.Close()
    print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
