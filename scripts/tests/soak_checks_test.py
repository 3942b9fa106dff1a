#!/usr/bin/env python3
"""The soak's checks find the faults they are there for: run on a made-up launch record and request log (the
decoder's answers given by a stand-in), each check fails on its fault and stays quiet on a sound run."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("soak", os.path.join(HERE, "..", "soak"))
spec = importlib.util.spec_from_loader("soak", loader)
soak = importlib.util.module_from_spec(spec)
loader.exec_module(soak)


class SoakChecks(unittest.TestCase):
    def setUp(self):
        if hasattr(self, "folder"):
            shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = tempfile.mkdtemp(prefix="soak-checks-")
        self.requests = []
        self.decoded = []

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def launch(self, number, status, crash=None, err="", tapped=(), seconds=5.0, waited=0):
        with open(os.path.join(self.folder, f"launch-{number}.err"), "w") as f:
            f.write(err)
        return {"status": status, "crash": crash, "tapped": list(tapped), "pushed": [], "seconds": seconds,
                "waited": waited, "log_end": len(self.requests)}

    def request(self, host, method="POST", path="/", decoded=None):
        self.requests.append({"seq": len(self.requests) + 1, "method": method, "host": host, "path": path})
        if decoded is not None:
            self.decoded.append(dict(decoded, seq=len(self.requests)))

    def failures(self, launches):
        with open(os.path.join(self.folder, "requests.log"), "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in self.requests)
        decoder = os.path.join(self.folder, "decoder")
        with open(decoder, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\ncat <<'END'\n" + "".join(json.dumps(d) + "\n" for d in self.decoded)
                    + "END\n")
        os.chmod(decoder, stat.S_IRWXU)
        found = []
        for number, launch in enumerate(launches):
            soak.check_launch(number, launch, self.folder, found)
        soak.check_log(launches, soak.Programs("", "", decoder), self.folder, found)
        return sorted({check for check, _ in found})

    def sound_run(self, crash_status=-6):
        self.request("measurement.example.test", decoded={"kind": "measurement", "ok": True, "events": ["_f"]})
        self.request("push.example.test", "PUT", "/api/v1/notifications/n-1")
        first = self.launch(0, crash_status, crash="segv", tapped=["n-1"],
                            err="[device] > crash segv\nAddressSanitizer: SEGV on unknown address\n")
        self.request("reports.example.test", decoded={"kind": "report", "ok": True, "report_id": "r1"})
        return [first, self.launch(1, 0)]

    def test_a_sound_run_passes_every_check(self):
        self.assertEqual(self.failures(self.sound_run()), [])

    def test_each_fault_fails_its_check(self):
        cases = [
            ("status", lambda launches: launches[1].update(status=1)),
            ("status", lambda launches: launches[0].update(status=0)),
            ("sanitizer", lambda launches: self.launch(1, 0, err="WARNING: ThreadSanitizer: data race\n")),
            ("reports", lambda launches: self.request(
                "reports.example.test", decoded={"kind": "report", "ok": True, "report_id": "r1"})),
            ("first-open", lambda launches: self.request(
                "measurement.example.test", decoded={"kind": "measurement", "ok": True, "events": ["_f"]})),
            ("decode", lambda launches: self.request("events.example.test", decoded={"kind": "events", "ok": False})),
            ("opens", lambda launches: self.request("push.example.test", "PUT", "/api/v1/notifications/n-1")),
            ("opens", lambda launches: launches[1]["tapped"].append("n-2")),
        ]
        for check, fault in cases:
            with self.subTest(check=check):
                self.setUp()
                launches = self.sound_run()
                fault(launches)
                launches[1]["log_end"] = len(self.requests)
                self.assertEqual(self.failures(launches), [check])

    def test_a_host_flooded_within_the_launchs_device_time_fails_the_rate_check(self):
        launches = self.sound_run()
        for _ in range(soak.RATE_SLACK + 60):
            self.request("logs.example.test", decoded={"kind": "log", "ok": True})
        launches[1].update(log_end=len(self.requests), seconds=10.0)
        self.assertEqual(self.failures(launches), ["rate"])
        launches[1]["waited"] = 3600  # the same requests over an hour of device time are no storm
        self.assertEqual(self.failures(launches), [])

    def test_the_same_seed_gives_the_same_launches(self):
        self.assertEqual(soak.generate(7), soak.generate(7))
        self.assertNotEqual(soak.generate(7), soak.generate(8))
        for seed in range(1, 40):
            launches = soak.generate(seed)
            self.assertIsNone(launches[-1]["crash"], "the last launch quits, so its crash is reported")
            for before, after in zip(launches, launches[1:]):
                self.assertFalse(before["crash"] and after["crash"], "a crash is followed by a launch that quits")


if __name__ == "__main__":
    sys.exit(unittest.main())
