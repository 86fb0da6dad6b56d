"""tallowick.CameraLED in-process, on a board with its LED on the SoC's chip
and on one with it on the firmware's expander: a read changes nothing, a
switch drives the one line it holds, and the line is let go by close(), the
end of a with block, or the object's end."""

import errno
import gc
import pydoc
import sys
import unittest

import support
import vcioemu
from support import PI3B

from tallowick import CameraLED, CameraLEDError, _kernel

ZERO_W = 0x9000C1
# (board, chip, offset of the LED line)
BOARDS = [(ZERO_W, 0, 40), (PI3B, 1, 6)]


class Switching(support.TestCase):
    def test_read_switch_toggle_and_let_go(self):
        for board, chip, offset in BOARDS:
            with self.subTest(board=hex(board)):
                vcioemu.reset()
                vcioemu.board_revision(board)
                level, output, _ = vcioemu.gpio_line(chip, offset)
                with CameraLED() as led:
                    self.assertEqual(vcioemu.gpio_request_count(), 0)
                    self.assertEqual(led.is_lit, bool(level))
                    self.assertEqual(vcioemu.gpio_line(chip, offset), (level, output, True))
                    led.on()
                    self.assertEqual(vcioemu.gpio_line(chip, offset), (1, True, True))
                    self.assertTrue(led.is_lit)
                    led.toggle()
                    self.assertEqual(vcioemu.gpio_line(chip, offset), (0, True, True))
                    led.toggle()
                    led.off()
                    self.assertFalse(led.is_lit)
                    # One request, held from the read on; the firmware is not asked.
                    self.assertEqual(vcioemu.gpio_request_count(), 1)
                    self.assertEqual(vcioemu.gpio_drive_count(), 4)
                    self.assertEqual(vcioemu.request_count(), 0)
                self.assertEqual(vcioemu.gpio_line(chip, offset), (0, True, False))
                self.assertEqual(vcioemu.gpio_open_descriptors(), 0)
                self.assertRaises(ValueError, led.on)
                led.close()

    def test_a_forgotten_led_lets_the_line_go_at_once(self):
        # Before and after its first switch: nothing of it may wait for the
        # cycle collector.
        vcioemu.board_revision(ZERO_W)
        gc.disable()
        self.addCleanup(gc.enable)
        for switch in (False, True):
            with self.subTest(switched=switch):
                led = CameraLED()
                self.assertFalse(led.is_lit)
                if switch:
                    led.on()
                self.assertEqual(vcioemu.gpio_line(0, 40), (int(switch), switch, True))
                del led
                self.assertEqual(vcioemu.gpio_line(0, 40)[2], False)
                self.assertEqual(vcioemu.gpio_open_descriptors(), 0)

    def test_a_switch_that_fails_raises_the_leds_error_and_a_closed_one_refuses(self):
        vcioemu.board_revision(ZERO_W)
        chip = _kernel.find_chip(_kernel.SOC_CHIP)
        self.addCleanup(chip.close)
        # An as-is request is no output: the kernel refuses to set it.
        line = chip.request(40, "test")
        self.addCleanup(line.release)
        failures = []

        def failure(error):
            failures.append(error)
            return CameraLEDError("error: %s" % error.strerror)

        switch = line.switch(True, failure)
        self.assertRaisesText(CameraLEDError, "error: Operation not permitted", switch)
        self.assertEqual([error.errno for error in failures], [errno.EPERM])
        self.assertRaises(TypeError, switch, 1)
        line.release()
        self.assertRaises(ValueError, switch)
        self.assertEqual(vcioemu.gpio_drive_count(), 0)
        led = CameraLED()
        led.on()
        led.close()
        self.assertRaises(ValueError, led.on)
        self.assertRaises(ValueError, led.off)


    def test_arguments_from_text_are_checked_before_anything_is_opened(self):
        # The kernel would keep 31 bytes of a consumer name, and shows it to
        # whoever finds the line held; "no" as holding would be true.
        vcioemu.board_revision(ZERO_W)
        cases = [
            ({"consumer": b"cam" if not support.PY2 else bytearray(b"cam")}, TypeError),
            ({"consumer": None}, TypeError),
            ({"consumer": ""}, ValueError),
            ({"consumer": "x" * 32}, ValueError),
            ({"consumer": "led\n"}, ValueError),
            ({"consumer": "led\x00"}, ValueError),
            ({"consumer": u"l\u00e9d"}, ValueError),
            ({"holding": "no"}, TypeError),
        ]
        for kwargs, error in cases:
            with self.subTest(kwargs=kwargs):
                self.assertRaises(error, CameraLED, **kwargs)
                self.assertEqual(vcioemu.gpio_open_descriptors(), 0)
        # The longest name the kernel keeps whole is taken, and is the one shown.
        with CameraLED(consumer="c" * 31) as led:
            led.on()
            chip = _kernel.find_chip(_kernel.SOC_CHIP)
            self.addCleanup(chip.close)
            self.assertEqual(chip.line_info(40)[1], "c" * 31)


if __name__ == "__main__":
    unittest.main()


class Help(support.TestCase):
    """help() on a CameraLED and its switches reads as the user's functions,
    before and after the first switch, on both roads: no internal class."""

    def render(self, thing):
        return pydoc.plain(pydoc.render_doc(thing))

    def test_switches_are_documented_before_and_after_the_first(self):
        for board, setting in ((ZERO_W, ""), (PI3B, "no-expander")):
            with self.subTest(board=hex(board), gpio=setting):
                vcioemu.reset()
                vcioemu.board_revision(board)
                vcioemu.gpio_configure(setting)
                with CameraLED() as led:
                    for switched in (False, True):
                        for name in ("on", "off"):
                            switch = getattr(led, name)
                            self.assertEqual(switch.__name__, name)
                            text = self.render(switch)
                            self.assertIn(name + "(", text)
                            self.assertIn("LED", switch.__doc__)
                            for internal in ("_FirstSwitch", "_kernel", "partial", "SetState"):
                                self.assertNotIn(internal, text)
                        # Both roads' switches give None, as the methods do.
                        self.assertIsNone(led.on())
                        self.assertTrue(led.is_lit)
                        self.assertIsNone(led.off())
                        self.assertFalse(led.is_lit)
                    # Closed, they refuse.
                    led.close()
                    self.assertRaises(ValueError, led.on)
                    self.assertRaises(ValueError, led.off)

    def test_the_class_lists_every_public_name_with_its_text(self):
        text = self.render(CameraLED)
        for name in ("toggle(self)", "is_lit", "where", "close(self)", "on", "off"):
            self.assertIn(name, text)
        for name in ("toggle", "close", "__init__", "is_lit", "where"):
            self.assertTrue(getattr(CameraLED, name).__doc__, name)
        if sys.version_info >= (3, 8):
            # Before 3.8 a slot has no text of its own.
            self.assertIn("on(): lights the LED", text)
            self.assertIn("off(): switches the LED off", text)
