import pyTallowick
from tallowick.command import main

led = pyTallowick.Tallowick()
led.SetState("x")
led.Open(pin=1)
main(134)
from tallowick.indicator import camera_powered
camera_powered(1)
