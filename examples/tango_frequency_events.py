#!/usr/bin/python3
"""Prints every change of a generator's frequency and state, whoever makes it: another Tango
client, a VISA client over the raw socket, VXI-11 or HiSLIP, the web page, a sweep, an unplug.

    tango_frequency_events.py DEVICE
e.g. tango_frequency_events.py 'tango://127.0.0.1:45450/lab/dds/1#dbase=no', or lab/dds/1 with
TANGO_HOST set. Ctrl+C ends it."""

import sys
import threading

import tango


def changed(event):
    if event.err:
        print("%s: %s" % (event.attr_name, event.errors[0].desc), flush=True)
    else:
        value = event.attr_value
        print("%s %s = %s" % (value.time.isoformat(), value.name, value.value), flush=True)


device = tango.DeviceProxy(sys.argv[1])
subscriptions = [device.subscribe_event(name, tango.EventType.CHANGE_EVENT, changed)
                 for name in ("frequency", "State")]
try:
    threading.Event().wait()
except KeyboardInterrupt:
    pass
finally:
    for subscription in subscriptions:
        device.unsubscribe_event(subscription)
