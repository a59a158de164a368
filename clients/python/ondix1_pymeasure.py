#
# This file is part of the Ondix-1 control program (MIT licence).
#
"""A PyMeasure instrument class for the Ondix-1 generator served by ``ondix1ctl serve``.

It needs PyMeasure 0.14 or later (``SCPIMixin``); any of the gateway's resources serves: the raw
socket (``TCPIP::HOST::PORT::SOCKET``), VXI-11 (``TCPIP::HOST::inst0::INSTR``) and HiSLIP
(``TCPIP::HOST::hislip0::INSTR``).
"""

import math

from pymeasure.instruments import Instrument, SCPIMixin
from pymeasure.instruments.validators import strict_discrete_set, strict_range

# The generator's own bounds, whatever its clock: those of the clock are asked of it.
MAX_POINTS = 1000000
MAX_LIST_POINTS = 100000
MAX_DWELL = 3600.0
MAX_PASSES = 1000000000


def _number(value):
    """A float as SCPI takes it, with every digit Python keeps (``%g`` would drop some)."""
    return repr(float(value))


def _passes(value):
    return "INF" if value == math.inf else str(int(value))


def _passes_read(value):
    # 9.9E37 is SCPI's infinity.
    return math.inf if value >= 9.9e37 else int(value)


def _numbers(values):
    return ",".join(_number(v) for v in values)


def _frequency(command, docs):
    """A frequency in Hz, within the clock's limits (set by update_limits)."""
    return Instrument.control(command + "?", command + " %s", docs, validator=strict_range, values=[0, 49999991],
                              set_process=_number, check_set_errors=True, dynamic=True)


def _seconds(command, docs, low=0.0):
    return Instrument.control(command + "?", command + " %s", docs, validator=strict_range, values=[low, MAX_DWELL],
                              set_process=_number, check_set_errors=True)


def _passes_setting(command, docs):
    return Instrument.control(command + "?", command + " %s", docs, validator=strict_range, values=[1, math.inf],
                              set_process=_passes, get_process=_passes_read, check_set_errors=True)


def _list(command, docs):
    return Instrument.control(command + "?", command + " %s", docs, set_process=_numbers,
                              get_process=lambda v: v if isinstance(v, list) else [v], check_set_errors=True)


def _choice(command, docs, values, mapped=False):
    return Instrument.control(command + "?", command + " %s", docs, validator=strict_discrete_set, values=values,
                              map_values=mapped, check_set_errors=True)


class Ondix1Error(Exception):
    """A command the generator refused: its SCPI errors, code and text."""

    def __init__(self, errors):
        self.errors = [(int(float(code)), ",".join(str(t) for t in text).strip('"')) for code, *text in errors]
        super().__init__("; ".join(f"{code}, {text}" for code, text in self.errors))


class Ondix1(SCPIMixin, Instrument):
    """Represents an Ondix-1 direct-digital-synthesis generator behind ``ondix1ctl serve``.

    The frequency limits are those of the generator's clock (100, 80 or 66 MHz), asked of it when
    the instrument is made and again by :meth:`update_limits`. A setting the generator refuses
    raises :class:`Ondix1Error` with the generator's own errors.

    .. code-block:: python

        gen = Ondix1("TCPIP::127.0.0.1::5025::SOCKET")
        gen.frequency = 1e6
        gen.list_frequencies = [1e3, 2e3, 3e3]
        gen.list_dwells = [0.01]
        gen.frequency_mode = "LIST"
        gen.initiate()
        gen.complete  # waits for the list's end
        print(gen.check_errors())
    """

    def __init__(self, adapter, name="Ondix-1 generator", **kwargs):
        kwargs.setdefault("read_termination", "\n")
        kwargs.setdefault("write_termination", "\n")
        super().__init__(adapter, name, **kwargs)
        self.update_limits()

    def update_limits(self):
        """Take the frequency limits from the clock of the generator now served."""
        highest = self.maximum_frequency
        for name in ("frequency", "sweep_start", "sweep_stop"):
            setattr(self, name + "_values", [0, highest])

    def check_set_errors(self):
        """Raise :class:`Ondix1Error` with the generator's errors, if a setting left any."""
        errors = self.check_errors()
        if errors:
            raise Ondix1Error(errors)
        return errors

    maximum_frequency = Instrument.measurement(
        "FREQ? MAX",
        """Get the highest frequency of the generator's clock in Hz (float).""",
    )

    frequency = _frequency(
        "FREQ",
        """Control the output frequency in Hz (float): the output the tuning word makes, which
        is the nearest the clock allows.""")

    frequency_exact = Instrument.measurement(
        "FREQ?",
        """Get the output frequency in Hz as the exact decimal the generator makes (str).""",
        cast=str,
    )

    output_enabled = Instrument.control(
        "OUTP?", "OUTP %d",
        """Control whether the output is on (bool).""",
        validator=strict_discrete_set,
        values={True: 1, False: 0},
        map_values=True,
        check_set_errors=True,
    )

    frequency_mode = _choice(
        "FREQ:MODE",
        """Control what INITiate runs: a fixed frequency, the sweep or the list (str:
        'FIXED', 'SWEEP' or 'LIST').""",
        {"FIXED": "CW", "SWEEP": "SWE", "LIST": "LIST"}, mapped=True)

    sweep_start = _frequency("FREQ:STAR", """Control the sweep's first frequency in Hz (float).""")

    sweep_stop = _frequency("FREQ:STOP", """Control the sweep's last frequency in Hz (float).""")

    sweep_points = Instrument.control(
        "SWE:POIN?", "SWE:POIN %d",
        """Control the sweep's number of points (int).""",
        validator=strict_range,
        values=[2, MAX_POINTS],
        cast=int,
        check_set_errors=True,
    )

    sweep_dwell = _seconds("SWE:DWEL", """Control the time at each point of the sweep in s (float).""")

    sweep_spacing = _choice(
        "SWE:SPAC", """Control the sweep's steps: equal ('LIN') or of equal ratio ('LOG') (str).""", ["LIN", "LOG"])

    sweep_count = _passes_setting("SWE:COUN", """Control the sweep's passes (int, or math.inf until aborted).""")

    list_frequencies = _list("LIST:FREQ", """Control the list's frequencies in Hz (list of floats).""")

    list_dwells = _list(
        "LIST:DWEL", """Control the list's dwells in s (list of floats): one for every point, or one each.""")

    list_count = _passes_setting("LIST:COUN", """Control the list's passes (int, or math.inf until aborted).""")

    trigger_source = _choice(
        "TRIG:SOUR",
        """Control what starts the sweep or the list once initiated (str): 'IMM' at once, 'BUS'
        a trigger (:meth:`trigger`), 'TIM' each pass on :attr:`trigger_timer`.""",
        ["IMM", "BUS", "TIM"])

    list_trigger_source = _choice(
        "LIST:TRIG:SOUR",
        """Control what steps the list (str): 'IMM' its dwells, 'BUS' a trigger for each point.""",
        ["IMM", "BUS"])

    trigger_timer = _seconds("TRIG:TIM", """Control the period of the 'TIM' trigger in s (float).""", low=1e-9)

    def store(self):
        """Store the output's word in the generator, as its frequency at power-on."""
        self.write("*SAV 0")
        self.check_set_errors()

    def recall(self):
        """Set the output to the stored word."""
        self.write("*RCL 0")
        self.check_set_errors()

    def initiate(self):
        """Start the sweep or the list (or arm it, with the 'BUS' trigger source)."""
        self.write("INIT")
        self.check_set_errors()

    def abort(self):
        """End the sweep or the list, the output back at the stored word."""
        self.write("ABOR")

    def trigger(self):
        """Send a trigger (*TRG): starts an armed sweep, or steps a list by its point trigger."""
        self.write("*TRG")
