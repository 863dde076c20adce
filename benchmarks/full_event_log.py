#!/usr/bin/python3
"""Writes a connection event log at its event-count cap, events of the last hour, to argv[1]:
the store as a long-used installation holds it, for the harness's full-store rows."""
import json
import sys
import time
import uuid

scope = str(uuid.uuid4())
now_ms = int(time.time() * 1000)
shapes = [
    {"stage": "prepare", "durationMs": 10, "code": "ok", "httpStatus": 200},
    {"stage": "tunnelStart", "durationMs": 0, "code": "unknown"},
    {"stage": "osStatus", "durationMs": 0, "code": "vpn.no_network", "status": "disconnected",
     "networkKind": "wifi"},
]
events = []
for n in range(2000):
    shape = shapes[n % len(shapes)]
    event = {"time": now_ms - 3600000 + n * 1000, "stage": shape["stage"],
             "durationMs": shape["durationMs"], "durationMeasured": True, "code": shape["code"],
             "source": "app", "producer": "appClient", "scopeId": scope, "sequence": n}
    for key in ("httpStatus", "status", "networkKind"):
        if key in shape:
            event[key] = shape[key]
    events.append(event)
document = {"schemaVersion": 2, "events": events, "truncatedEvents": 0, "droppedEvents": 0}
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write(json.dumps(document, separators=(",", ":")))
