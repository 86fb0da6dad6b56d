# A correct script: mypy --strict must accept it (tools/check-packaging).
import threading
from typing import Optional

import pyTallowick
from tallowick import CameraLED
from tallowick.command import main
from tallowick.indicator import camera_powered, indicate

led = pyTallowick.Tallowick()
descriptor: int = led.Open(led_pin=134)
led.SetState(True)
state: int = led.GetState()
led.Close()
status: int = main(["off", "--line", "134"])
powered: Optional[bool] = camera_powered()
if powered is None:
    indicate(threading.Event(), CameraLED(consumer="mine", holding=True), interval=0.5)
