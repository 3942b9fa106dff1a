#!/usr/bin/env python3
"""The soak's checks find the faults they are there for: run on a made-up seed (launches, their output, a request
log and what the decoder read in it), made into a record as a seed's is, each check fails on its fault and stays
quiet on a sound run. Recorded seeds (records/) are judged as they were recorded."""

import base64
import datetime
import gzip
import json
import os
import plistlib
import resource
import random
import shlex
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOAK = os.path.join(os.path.dirname(HERE), "soak")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(HERE))
from soaklib import checks, damage, launching, options, record  # noqa: E402


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7f | 0x80])
        n >>= 7
    return out + bytes([n])


def field(tag, value):
    """A protocol-buffer field: a varint for an int, length-delimited for bytes."""
    if isinstance(value, int):
        return varint(tag << 3) + varint(value)
    return varint(tag << 3 | 2) + varint(len(value)) + value


def log_body(install, made_ms=None):
    """A log upload of the core's log collection: one log file whose one event names `install` as the core's
    install id, stamped with the device time `made_ms` (or with no time)."""
    event = (field(1, made_ms) if made_ms is not None else b"") + field(6, field(14, b"r$" + install.encode()))
    return gzip.compress(field(4, 1_800_000_000_000) + field(5, varint(len(event)) + event))


def defaults_damage(damage="cut", what="cut"):
    """The kit host's preferences file, damaged before a launch."""
    return [{"path": "home/Library/x/VZRUserDefaults.plist", "damage": damage, "what": what}]


class SoakChecks(unittest.TestCase):
    def setUp(self):
        if hasattr(self, "folder"):
            shutil.rmtree(self.folder, ignore_errors=True)
        self.folder = tempfile.mkdtemp(prefix="soak-checks-")
        self.requests = []
        self.decoded = []
        self.flaky = False
        self.every_client()

    def every_client(self, skip=()):
        """A request to each client's back end, none of them an upload the other checks count."""
        self.requests = [r for r in self.requests if r.get("path") != "/soak-fixture"]
        for host, method in (("push.example.test", "GET"), ("measurement.example.test", "GET"),
                             ("logs.example.test", "GET"), ("api.example.test", "POST"),
                             ("events.example.test", "GET"), ("portal.example.test", "GET")):
            if host not in skip:
                self.request(host, method, "/soak-fixture")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def launch(self, number, status, crash=None, err="", tapped=(), seconds=5.0, waited=0):
        with open(os.path.join(self.folder, f"launch-{number}.err"), "w") as f:
            f.write(err)
        return {"status": status, "crash": crash, "tapped": list(tapped), "pushed": [], "seconds": seconds,
                "waited": waited, "log_end": len(self.requests)}

    def request(self, host, method="POST", path="/", decoded=None, **extra):
        self.requests.append(dict({"seq": len(self.requests) + 1, "method": method, "host": host, "path": path,
                                   "status": 200}, **extra))
        if decoded is not None:
            self.decoded.append(dict(decoded, seq=len(self.requests)))

    def store_first_open(self, made_ms):
        """The measurement database as the seed leaves it, its install's first open made at `made_ms`."""
        folder = os.path.join(self.folder, "home", "Library", "Application Support", "Razoza", "Measurement")
        os.makedirs(folder, exist_ok=True)
        db = sqlite3.connect(os.path.join(folder, "razoza-app-measurement.sql"))
        db.execute("CREATE TABLE user_attributes (name TEXT, set_timestamp REAL, value)")
        db.execute("INSERT INTO user_attributes VALUES ('_fot', ?, ?)", (made_ms / 1000, made_ms))
        db.commit()
        db.close()

    def first_open(self, at=1000):
        """A measurement upload with one first open made at `at` (milliseconds)."""
        self.request("measurement.example.test",
                     decoded={"kind": "measurement", "ok": True, "events": ["_f"], "first_opens": [at]})

    def installation_id(self, value):
        self.request("settings.example.test", "GET", headers={"x-vuzidorazav-installation-id": value})

    def record(self, launches):
        """The record of the made-up seed, as the soak makes it when the seed's last launch has ended."""
        with open(os.path.join(self.folder, "requests.log"), "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in self.requests)
        for launch in launches:
            record.note_damage_met(launch, self.folder)
        lines = "".join(json.dumps(d) + "\n" for d in self.decoded).encode()
        return record.build(launches, self.folder, lambda log: (lines, None), self.flaky)

    def failures(self, launches):
        return sorted({check for check, _ in checks.run(self.record(launches))})

    def sound_run(self, crash_status=-6):
        self.first_open()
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
            (("duplicate", "reports"), lambda launches: self.request(
                "reports.example.test", decoded={"kind": "report", "ok": True, "report_id": "r1"})),
            ("first-open", lambda launches: self.first_open(2000)),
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
                self.assertEqual(self.failures(launches), [check] if isinstance(check, str) else list(check))

    def test_a_crash_whose_report_was_damaged_before_a_launch_read_it_may_be_lost(self):
        record = {"path": "home/Library/Caches/kit/v3/active/1/signal.vzrrecord", "damage": "symlink",
                  "what": "a symlink to /dev/zero in its place", "aside_before": []}
        # Crash in launch 0; the report's crash record is damaged before launch `at`; launches in `killed` die.
        for at, killed, lost in ((1, (), True), (2, (1,), True), (3, (1, 2), True), (2, (), False),
                                 (3, (1,), False)):
            with self.subTest(at=at, killed=killed):
                self.setUp()
                self.first_open()
                launches = [self.launch(0, -4, crash="trap")]
                for number in range(1, 4):
                    launch = self.launch(number, -9 if number in killed else 0)
                    launch["killed"] = number in killed
                    launch["damaged"] = [dict(record)] if number == at else []
                    launches.append(launch)
                found = "reports" in self.failures(launches)
                self.assertEqual(found, not lost)

    def test_a_damaged_file_is_read_or_set_aside_with_a_line_naming_it(self):
        prefs = "home/Library/Preferences/app.plist"
        package = "home/Library/Caches/kit/v3/active/1/metadata.vzrrecord"
        cases = [
            # (damaged file, what is there after the launch, a line names it, expected checks)
            (prefs, "set aside", False, ["damage"]),
            (prefs, "set aside", True, []),
            (prefs, "folder", False, ["damage"]),
            (prefs, "folder", True, []),
            (prefs, "removed", False, ["damage"]),
            (prefs, "rewritten", False, []),
            (package, "removed", False, []),
        ]
        for rel, after, named, expected in cases:
            with self.subTest(file=rel, after=after, named=named):
                self.setUp()
                path = os.path.join(self.folder, rel)
                os.makedirs(os.path.dirname(path))
                if after == "set aside":
                    open(path + ".damaged", "w").close()
                elif after == "folder":
                    os.mkdir(path)
                elif after == "rewritten":
                    open(path, "w").close()
                launches = self.sound_run()
                launches[1]["damaged"] = [{"path": rel, "damage": "folder" if after == "folder" else "cut",
                                           "what": "cut at byte 3 of 40"}]
                if named:
                    with open(os.path.join(self.folder, "launch-1.err"), "a") as f:
                        f.write(f"keychain: {path} does not parse; set aside as {path}.damaged, starting empty\n")
                self.assertEqual(self.failures(launches), expected)

    def test_an_identity_changes_only_after_a_file_that_holds_it_was_damaged_and_named_never_after_a_kill(self):
        for cause, expected in [(None, ["identity"]), ("damage named", []), ("damage unnamed", ["damage", "identity"]),
                                ("kill", ["identity"]), ("empty", ["identity"]),
                                ("damage named, another client's file", ["identity"])]:
            with self.subTest(cause=cause):
                self.setUp()
                launches = self.sound_run()
                self.installation_id("A")
                launches[0]["log_end"] = len(self.requests)
                launches[0]["killed"] = "after 1 s" if cause == "kill" else None
                if cause == "empty":
                    self.request("push.example.test", "GET", "/api/v1/apps/a/ios_params.js", query="player_id=")
                else:
                    self.installation_id("B")
                launches[1]["log_end"] = len(self.requests)
                if cause and cause.startswith("damage"):
                    launches[1]["damaged"] = defaults_damage()
                    if "another" in cause:
                        launches[1]["damaged"][0]["path"] = "home/Library/Preferences/com.razoza.rmp.measurement.plist"
                    self.launch(1, 0, err="" if cause == "damage unnamed" else
                                os.path.basename(launches[1]["damaged"][0]["path"]) + " does not parse\n")
                if cause == "kill":
                    launches[0]["crash"] = None
                    self.launch(0, -9)
                found = [c for c in self.failures(launches) if c not in ("status", "reports")]
                self.assertEqual(found, expected)

    def test_an_identity_may_change_in_a_later_launch_than_the_one_that_met_the_damage(self):
        # Launch 1 meets the damage and names it but sends nothing to the client's back end; launch 2 does.
        for named, expected in [(True, []), (False, ["damage", "identity"])]:
            with self.subTest(named=named):
                self.setUp()
                launches = self.sound_run()
                self.installation_id("A")
                launches[0]["log_end"] = len(self.requests)
                launches[1] = self.launch(1, 0, err="VZRUserDefaults.plist does not parse\n" if named else "")
                launches[1]["damaged"] = defaults_damage()
                self.installation_id("B")
                launches.append(self.launch(2, 0))
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped")]
                self.assertEqual(found, expected)

    def test_a_damage_a_killed_launch_met_may_be_named_by_the_next_and_a_moved_value_needs_no_line(self):
        # The holder is damaged before launch 1, which is killed before it reads it; launch 2 makes the new one.
        for damage, said_by, expected in [("cut", 2, []), ("cut", None, ["identity"]), ("other-key", None, []),
                                          ("impossible-value", None, ["identity"])]:
            with self.subTest(damage=damage, said_by=said_by):
                self.setUp()
                launches = self.sound_run()
                self.installation_id("A")
                launches[0]["log_end"] = len(self.requests)
                launches[1] = self.launch(1, -9)
                launches[1].update(killed="after 1 s", damaged=defaults_damage(damage, damage))
                self.installation_id("B")
                launches.append(self.launch(2, 0, err="VZRUserDefaults.plist does not parse\n" if said_by else ""))
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped", "damage")]
                self.assertEqual(found, expected)

    def test_an_identity_is_placed_at_the_launch_that_made_its_record_not_the_one_that_sent_it(self):
        # Four launches, 100 s apart on the device's clock; a log record made in launch n carries a time in it (a
        # record of no time may have been made in any launch up to the one that sent it). The core's install id
        # file is damaged before the launches in `met`, which name it, are killed, or neither.
        t = 1_800_000_000
        a, b, c = (n * 8 + "-" + n * 4 + "-4" + n * 3 + "-8" + n * 3 + "-" + n * 12 for n in "ABC")
        # (launch that sends, install id, launch that made the record or None)
        sent_last = [(2, b, 2), (3, b, 3), (3, a, 1)]  # a record made before the damage is sent after the new id
        late = [(2, a, None), (2, b, 2)]  # the old id in a late record, then the new one
        two_new = [(0, a, 0), (3, b, None), (3, c, None)]  # two new ones first seen together, from two damages
        for records, met, cause, expected in [
                (sent_last, (2,), "named", []), (sent_last, (2,), None, ["identity"]), (sent_last, (), None,
                                                                                         ["identity"]),
                ([(1, a, 1), (2, b, 2), (3, a, 3)], (2,), "named", []),
                (late, (1,), "named", []), (late, (1,), "killed", ["identity"]), (late, (1,), None, ["identity"]),
                (two_new, (1, 2), "named", []), (two_new, (1, 2), None, ["identity"])]:
            with self.subTest(records=records, met=met, cause=cause):
                self.setUp()
                launches = []
                for number in range(4):
                    for sender, install, made in records:
                        if sender == number:
                            at = None if made is None else (t + 100 * made + 1) * 1000
                            self.request("logs.example.test", "POST", "/log",
                                         body_base64=base64.b64encode(log_body(install, at)).decode())
                    killed = cause == "killed" and number in met
                    launch = self.launch(number, -9 if killed else 0, err="VEDUDODU_UNIQUE_INSTALL holds no install "
                                         "identifier; set aside\n" if cause == "named" and number in met else "")
                    launch.update(began_at=t + 100 * number, killed="after 1 s" if killed else None,
                                  damaged=[{"path": "home/Library/Application Support/Razoza/DAVApp/"
                                                    "VEDUDODU_UNIQUE_INSTALL", "damage": "cut",
                                            "what": "cut at byte 21 of 36"}] if number in met else [])
                    launches.append(launch)
                self.assertEqual([c for c in self.failures(launches) if c == "identity"], expected)

    def test_recorded_seeds_are_judged_as_they_were_recorded(self):
        # Seed 70017 of --damage --kill --flaky-server: the last launch began with the kit host's settings as a
        # damage left them (a sampling rate of 2^63-1), and its event kit sampled every event away.
        self.assertEqual(checks.run(record.load(os.path.join(HERE, "records", "seed-70017-damage-kill-flaky.json"))),
                         [])
        # Seed 80016 of --damage --kill --flaky-server: one random byte renamed the push player ID's key in a
        # preference file that still reads; the push client found no ID and was given a new one.
        # Seed 81016: the measurement database was damaged and named under a clock a year behind; the install's
        # new first open aged out once the clock was right, and the first one (shed) was lost with the database.
        # Seed 81018: launch 1 met a 503 to a measurement upload and crashed as told half a second later; the last
        # launch uploaded within the back-off the crashed launch had not stored.
        for seed in (80016, 81016, 81018):
            with self.subTest(seed=seed):
                path = os.path.join(HERE, "records", f"seed-{seed}-damage-kill-flaky.json")
                self.assertEqual(checks.run(record.load(path)), [])
        # Seed 9813 of --damage --kill --flaky-server, with the timings of the run that failed on a busy machine:
        # the event kit sent a package again 2.009 s after a 429 (it waits 1.8 s at least), and the lines written
        # after the retry were read 0.48 s late. They show the device's clock as it was when they were written.
        path = os.path.join(HERE, "records", "seed-9813-damage-kill-flaky.json")
        self.assertEqual(checks.run(record.load(path)), [])
        # Seed 59578 of --damage --kill --flaky-server: launch 2 named the damaged install id file and made a new
        # id; a log request made in launch 1 under the old id was sent last, after the new one.
        made = record.load(os.path.join(HERE, "records", "seed-59578-damage-kill-flaky.json"))
        self.assertEqual(checks.run(made), [])
        # Without the line that named it, the same change is a fault.
        for launch in made["launches"]:
            for damaged in launch["damaged"]:
                if damaged["path"].endswith("VEDUDODU_UNIQUE_INSTALL"):
                    damaged["named"] = []
        self.assertEqual([check for check, _ in checks.run(made)], ["identity"])

    def test_an_upload_with_the_old_and_the_new_identity_shows_late_records_of_the_old(self):
        # Launch 0 sends under A; launch 1 meets a damage of the holder (named or not), makes B and is killed
        # before it sends; launch 2 sends one bundle with records of both, then B alone.
        for named, expected in [(True, []), (False, ["identity"])]:
            with self.subTest(named=named):
                self.setUp()
                launches = self.sound_run()
                holder = "home/Library/Preferences/com.razoza.rmp.measurement.plist"
                measurement = lambda ids: self.request("measurement.example.test", decoded={
                    "kind": "measurement", "ok": True, "events": ["_e"] * len(ids), "app_instance_ids": ids})
                measurement(["AAAA0000"])
                launches[0]["log_end"] = len(self.requests)
                launches[1] = self.launch(1, -9, err="com.razoza.rmp.measurement.plist is read as empty\n"
                                          if named else "")
                launches[1].update(killed="after 1 s", damaged=[{"path": holder, "damage": "random-bytes",
                                                                 "what": "64 random bytes at byte 107"}])
                measurement(["AAAA0000", "BBBB1111"])
                measurement(["BBBB1111"])
                launches.append(self.launch(2, 0))
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped", "damage")]
                self.assertEqual(found, expected)

    def test_measurement_bundles_of_the_old_identity_sent_late_do_not_narrow_where_it_changed(self):
        # Launch 0 fetches its configuration under A; launch 1 meets a damage of the holder (named or not), makes
        # B and is killed before it sends; launch 2 sends bundles of A's events, then B's.
        for named, expected in [(True, []), (False, ["identity"])]:
            with self.subTest(named=named):
                self.setUp()
                launches = self.sound_run()
                self.request("measurement.example.test", "GET", "/config/app/x", query="app_instance_id=AAAA0000")
                launches[0]["log_end"] = len(self.requests)
                launches[1] = self.launch(1, -9, err="com.razoza.rmp.measurement.plist is read as empty\n"
                                          if named else "")
                launches[1].update(killed="after 1 s", damaged=[{
                    "path": "home/Library/Preferences/com.razoza.rmp.measurement.plist", "damage": "cut",
                    "what": "cut at byte 809 of 856"}])
                for ids in (["AAAA0000"], ["AAAA0000"], ["BBBB1111"]):
                    self.request("measurement.example.test", decoded={
                        "kind": "measurement", "ok": True, "events": ["_e"], "app_instance_ids": ids})
                launches.append(self.launch(2, 0))
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped", "damage")]
                self.assertEqual(found, expected)

    def test_an_identity_altered_in_place_by_random_bytes_is_the_damage_not_a_new_identity(self):
        # The file still reads whole, with a byte of the identity changed: same length, most bytes kept.
        old = "D823A0EF-81F9-47A5-8584-57B7520E1181"
        for new, damaged, expected in [("D823A0EF-8(F9-47A5-8584-57B7520E1181", True, []),
                                       ("D823A0EF-8(F9-47A5-8584-57B7520E1181", False, ["identity"]),
                                       ("17AA5329-4A9F-4880-A002-C939D48C34B9", True, ["identity"])]:
            with self.subTest(new=new, damaged=damaged):
                self.setUp()
                launches = self.sound_run()
                self.installation_id(old)
                launches[0]["log_end"] = len(self.requests)
                self.installation_id(new)
                launches[1]["log_end"] = len(self.requests)
                if damaged:
                    launches[1]["damaged"] = defaults_damage("random-bytes", "1 random bytes at byte 224")
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped", "damage")]
                self.assertEqual(found, expected)

    def test_an_identity_changed_under_its_own_key_or_its_apps_in_a_file_that_still_reads_is_the_damage(self):
        # The push player ID cut to half its length is still a printable ID the service takes; the client keeps
        # it. An app identifier changed in place reads as another app's: the client takes a new identity. Random
        # bytes that rename the identity's key leave a file without it: the client starts afresh. Only a damage
        # of those keys excuses the change.
        push = "home/Library/Preferences/test.example.portal.plist"
        measurement = "home/Library/Preferences/com.razoza.rmp.measurement.plist"
        old = "5f1c2b3a-acce-4ba7-8c11-0a1b2c3d4e5f"
        new = old[:len(old) // 2]
        random = "1 random bytes at byte 86"
        for holder, what, changed, expected in [
                (push, "['RV_PLAYER_ID'] set to an identifier of half its length", None, []),
                (push, "['RV_PLAYER_ID_LAST'] set to an identifier of half its length", None, ["identity"]),
                (push, "['RV_DEVICE_TOKEN'] set to empty data", None, ["identity"]),
                (push, "a byte that is no UTF-8 in ['RV_PLAYER_ID']", None, []),
                (push, "['RV_APP_ID'] set to an identifier of twice its length", None, []),
                (push, random, [["RV_PLAYER_ID"]], []), (push, random, [["RV_APP_ID"]], []),
                (push, random, [["RV_LAST_CLOSED_TIME"]], ["identity"]), (push, random, [], ["identity"]),
                (measurement, "['/razoza/measurement/rmp_app_id'] set to an identifier of twice its length", None, []),
                (measurement, "['/razoza/measurement/last_backoff'] set to the time 0", None, ["identity"])]:
            with self.subTest(holder=holder, what=what, changed=changed):
                self.setUp()
                launches = self.sound_run()
                send = (lambda v: self.request("push.example.test", "GET", f"/api/v1/players/{v}")) \
                    if holder == push else (lambda v: self.request("measurement.example.test", "GET", "/config/app/x",
                                                                   query=f"app_instance_id={v}"))
                send(old)
                launches[0]["log_end"] = len(self.requests)
                send(new)
                launches[1]["log_end"] = len(self.requests)
                launches[1]["damaged"] = [{"path": holder, "damage": "random-bytes" if changed is not None
                                           else "impossible-value", "what": what}]
                if changed is not None:
                    launches[1]["damaged"][0]["changed"] = changed
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped", "damage")]
                self.assertEqual(found, expected)

    def test_an_identity_changed_within_the_launch_that_named_the_damage_or_back_to_an_earlier_one_is_sound(self):
        # Launch 1 first sends a record made under the old identity, meets the damage, names it and makes a new
        # one; launch 2 sends a late record of the old identity, then the new one again.
        for named, expected in [(True, []), (False, ["damage", "identity"])]:
            with self.subTest(named=named):
                self.setUp()
                launches = self.sound_run()
                self.installation_id("A")
                launches[0]["log_end"] = len(self.requests)
                self.installation_id("A")
                self.installation_id("B")
                launches[1] = self.launch(1, 0, err="VZRUserDefaults.plist does not parse\n" if named else "")
                launches[1]["damaged"] = defaults_damage()
                self.installation_id("A")
                self.installation_id("B")
                launches.append(self.launch(2, 0))
                found = [c for c in self.failures(launches) if c not in ("status", "reports", "stopped")]
                self.assertEqual(found, expected)

    def test_a_copy_set_aside_before_the_damage_is_not_this_damages(self):
        rel = "home.device/Library/Preferences/group.plist"
        for before, expected in [(["group.plist.damaged"], []), ([], ["damage"])]:
            with self.subTest(before=before):
                self.setUp()
                launches = self.sound_run()
                path = os.path.join(self.folder, rel)
                os.makedirs(os.path.dirname(path))
                open(path, "w").close()
                open(path + ".damaged", "w").close()
                launches[1]["damaged"] = [{"path": rel, "damage": "out-of-range", "what": "set to -1",
                                           "aside_before": before}]
                self.assertEqual(self.failures(launches), expected)

    def test_a_database_journal_consumed_by_the_next_open_needs_no_line(self):
        launches = self.sound_run()
        rel = "home/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql-journal"
        os.makedirs(os.path.dirname(os.path.join(self.folder, rel)))
        launches[1]["damaged"] = [{"path": rel, "damage": "huge-value", "what": "2 MB appended"}]
        self.assertEqual(self.failures(launches), [])

    def test_an_event_uploaded_twice_is_a_duplicate_unless_a_kill_fell_between(self):
        body = base64.b64encode(b"--b\r\n\r\n" + gzip.compress(b'1\tapp_launched\t20\t{"eventId":"E-1"}\n'))
        for killed, expected in [(None, ["duplicate"]), ("when a package appeared", [])]:
            with self.subTest(killed=killed):
                self.setUp()
                launches = self.sound_run()
                self.request("events.example.test", body_base64=body.decode(),
                             decoded={"kind": "events", "ok": True})
                launches[0].update(log_end=len(self.requests), killed=killed, status=-9 if killed else -6)
                if killed:
                    launches[0]["crash"] = None
                    self.launch(0, -9)
                self.request("events.example.test", body_base64=body.decode(),
                             decoded={"kind": "events", "ok": True})
                launches[1]["log_end"] = len(self.requests)
                self.assertEqual([c for c in self.failures(launches) if c not in ("reports", "status")], expected)

    def test_a_crash_report_packaged_again_in_one_launch_is_excused_only_by_damage_to_its_package_note(self):
        for damaged, expected in [(None, ["duplicate"]),
                                  ("home/Library/Caches/x/v3/processing/r1/.package", []),
                                  ("home/Library/Caches/x/v3/processing/r2/.package", ["duplicate"])]:
            with self.subTest(damaged=damaged):
                self.setUp()
                launches = self.sound_run()
                if damaged:
                    launches[1]["damaged"] = [{"path": damaged, "damage": "link-to-zero",
                                               "what": "a symlink to /dev/zero in its place"}]
                    self.launch(1, 0, err=f"Removed the damaged report file {self.folder}/{damaged}: it is a "
                                          "symbolic link, not a file\n")
                self.request("reports.example.test", decoded={"kind": "report", "ok": True, "report_id": "r1"})
                launches[1]["log_end"] = len(self.requests)
                self.assertEqual([c for c in self.failures(launches) if c != "reports"], expected)

    def test_a_first_open_sent_again_at_the_same_time_is_one_unless_no_kill_fell_between(self):
        # Launch 0 sends its first open; launch 1 sends a first open made at `at`.
        for at, killed, expected in [(1000, True, []), (1000, False, ["first-open"]), (2000, True, ["first-open"])]:
            with self.subTest(at=at, killed=killed):
                self.setUp()
                self.first_open()
                first = self.launch(0, -9 if killed else 0)
                first["killed"] = "after 1 s" if killed else None
                self.first_open(at)
                self.assertEqual(self.failures([first, self.launch(1, 0)]), expected)

    def test_no_first_open_is_sound_only_where_a_raw_event_was_damaged_before_it_was_sent(self):
        # A header row of raw events damaged takes its events with it (they cannot be bundled without it).
        for what, expected in [(None, ["first-open"]), ("raw_events.data of row 1 set to cut", []),
                               ("raw_events_metadata.metadata_fingerprint of row 7 set to 2^31", []),
                               ("user_attributes.value of row 1 set to a text", ["first-open"])]:
            with self.subTest(what=what):
                self.setUp()
                launch = self.launch(0, 0)
                if what:
                    launch["damaged"] = [{"path": "home/Library/Measurement/m.sql", "damage": "damaged-blob",
                                          "what": what}]
                # The damage check's own finding (no such file here) is beside the point.
                self.assertEqual([c for c in self.failures([launch]) if c != "damage"], expected)

    def test_no_first_open_is_sound_where_it_was_made_more_than_the_queue_time_before_a_later_clock(self):
        # The first open was made under a clock a year behind; a later launch's clock is right again, and the
        # event is a year old by it. Made a day before, it is no excuse.
        year, day = 369 * 86400, 86400
        for made_before, database, expected in [(year, True, []), (day, True, ["first-open"]),
                                                (year, False, ["first-open"])]:
            with self.subTest(made_before=made_before, database=database):
                self.setUp()
                began = 1797185000.0
                first, later = self.launch(0, 0), self.launch(1, 0)
                first.update(began_at=began, clock_back=made_before)
                later.update(began_at=began + 60, clock_back=0)
                if database:
                    folder = os.path.join(self.folder, "home", "Library", "Application Support", "Razoza",
                                          "Measurement")
                    os.makedirs(folder)
                    db = sqlite3.connect(os.path.join(folder, "razoza-app-measurement.sql"))
                    db.execute("CREATE TABLE user_attributes (name TEXT, set_timestamp REAL, value)")
                    db.execute("INSERT INTO user_attributes VALUES ('_fot', ?, ?)",
                               (began - made_before, int((began - made_before) * 1000)))
                    db.commit()
                    db.close()
                self.assertEqual(self.failures([first, later]), expected)

    # ---- Checks that excuse nothing ----

    def test_a_client_that_sends_nothing_in_a_seed_fails_it_unless_its_own_files_were_damaged_and_named(self):
        events = "home/Library/Caches/com.vuzidorazav.data/app/analytics/v2/events/A.log"
        for silent, damaged, named, expected in [
                (None, None, False, []),
                ("events.example.test", None, False, ["silent"]),
                ("events.example.test", events, True, []),
                ("events.example.test", events, False, ["silent"]),
                ("events.example.test", "home/Library/Preferences/com.razoza.rmp.measurement.plist", True,
                 ["silent"]),
                ("portal.example.test", None, False, ["silent"])]:
            with self.subTest(silent=silent, damaged=damaged, named=named):
                self.setUp()
                self.every_client(skip=(silent,))
                launches = self.sound_run()
                if damaged:
                    launches[1]["damaged"] = [{"path": damaged, "damage": "cut", "what": "cut at byte 3 of 40"}]
                    if named:
                        self.launch(1, 0, err=f"event kit: {os.path.basename(damaged)} cannot be read; removed\n")
                self.assertEqual([c for c in self.failures(launches) if c != "damage"], expected)

    def test_the_crash_reporter_must_send_only_where_a_crash_happened(self):
        for crashed, expected in [(True, ["reports", "silent"]), (False, [])]:
            with self.subTest(crashed=crashed):
                self.setUp()
                self.first_open()
                first = self.launch(0, -6 if crashed else 0, crash="segv" if crashed else None,
                                    err="[device] > crash segv\n" if crashed else "")
                self.assertEqual(self.failures([first, self.launch(1, 0)]), expected)

    def test_identities_in_bodies_change_only_with_a_file_that_holds_them(self):
        register = "/iid/register"
        for client, send, holder, expected in [
                ("instance-ID identity", lambda v: self.request("iid.example.test", "POST", register,
                                                                body=f"sender=1&appid={v}&app=x"), None,
                 ["identity"]),
                ("instance-ID identity", lambda v: self.request("iid.example.test", "POST", register,
                                                                body=f"appid={v}"), "home.device/keychain.plist", []),
                ("measurement app instance id", lambda v: self.request(
                    "measurement.example.test", decoded={"kind": "measurement", "ok": True, "events": ["_e"],
                                                         "app_instance_ids": [v]}), None, ["identity"]),
                ("measurement app instance id", lambda v: self.request(
                    "measurement.example.test", decoded={"kind": "measurement", "ok": True, "events": ["_e"],
                                                         "app_instance_ids": [v]}),
                 "home/Library/Preferences/com.razoza.rmp.measurement.plist", [])]:
            with self.subTest(client=client, holder=holder):
                self.setUp()
                launches = self.sound_run()
                send("AAAAAAAA")
                launches[0]["log_end"] = len(self.requests)
                send("BBBBBBBB")
                launches[1]["log_end"] = len(self.requests)
                if holder:
                    launches[1]["damaged"] = [{"path": holder, "damage": "cut", "what": "cut at byte 3 of 40"}]
                    self.launch(1, 0, err=f"{os.path.basename(holder)} does not parse; set aside\n")
                found = [c for c in self.failures(launches) if c not in ("damage", "first-open")]
                self.assertEqual(found, expected)

    def test_every_later_upload_of_an_install_carries_its_first_opens_app_instance_id(self):
        # A killed first launch that split the app instance ID: the first open under one, the rest under another.
        # The ID moved under another key leaves a sound file without it: the client starts afresh, saying nothing.
        # Random bytes that change a few of the ID's characters in place leave a file that reads, with an ID the
        # client cannot tell from its own; so does an ID cut to half its length under its own key.
        for killed, renewed, expected in [(False, False, []), (True, False, ["first-open", "identity"]),
                                          (True, True, []), (False, "other-key", []), (False, "altered", []),
                                          (False, "own key", [])]:
            with self.subTest(killed=killed, renewed=renewed):
                self.setUp()
                self.request("measurement.example.test", decoded={
                    "kind": "measurement", "ok": True, "events": ["_f"], "first_opens": [1000],
                    "first_open_instances": ["AAAA0000"], "app_instance_ids": ["AAAA0000"]})
                first = self.launch(0, -9 if killed else 0)
                first["killed"] = "after 1 s" if killed else None
                self.request("measurement.example.test", decoded={
                    "kind": "measurement", "ok": True, "events": ["_e"],
                    "app_instance_ids": ["AAAA0900" if renewed == "altered" else "AAAA" if renewed == "own key" else
                                         "BBBB1111" if killed or renewed else "AAAA0000"]})
                second = self.launch(1, 0, err="com.razoza.rmp.measurement.plist is no property list; set "
                                               "aside\n" if renewed is True else "")
                if renewed:
                    damage, what = {
                        True: ("cut", "cut at byte 3 of 40"),
                        "other-key": ("other-key", "['app_instance_id'] moved under the key 'other.app_instance_id'"),
                        "altered": ("random-bytes", "1 random bytes at byte 93"),
                        "own key": ("impossible-value", "['/razoza/measurement/app_instance_id'] set to an "
                                                        "identifier of half its length")}[renewed]
                    second["damaged"] = [{"path": "home/Library/Preferences/com.razoza.rmp.measurement.plist",
                                          "damage": damage, "what": what}]
                found = [c for c in self.failures([first, second]) if c != "damage"]
                self.assertEqual(found, expected)

    def test_an_install_may_begin_anew_from_the_launch_that_made_its_first_open(self):
        # Launch 0 makes the first open under A and sends nothing; the holder of the app instance ID is damaged
        # before launch 1, which names it (or not); launch 2 sends the first open under A, then uploads under B.
        # A first open that launch 2 made itself came after the damage: B must be its ID.
        t = 1_800_000_000
        holder = "home/Library/Preferences/com.razoza.rmp.measurement.plist"
        for made, named, expected in [(0, True, []), (0, False, ["first-open", "identity"]),
                                      (2, True, ["first-open"])]:
            with self.subTest(made=made, named=named):
                self.setUp()
                launches = [self.launch(0, 0), self.launch(1, 0, err=f"{os.path.basename(holder)} does not parse; "
                                                                      "set aside\n" if named else "")]
                launches[1]["damaged"] = [{"path": holder, "damage": "cut", "what": "cut at byte 3 of 40"}]
                at = (t + made * 100 * 86400 + 2) * 1000
                self.request("measurement.example.test", decoded={
                    "kind": "measurement", "ok": True, "events": ["_f"], "first_opens": [at],
                    "first_open_instances": ["AAAA0000"], "app_instance_ids": ["AAAA0000"]})
                self.request("measurement.example.test", decoded={
                    "kind": "measurement", "ok": True, "events": ["_e"], "app_instance_ids": ["BBBB1111"]})
                launches.append(self.launch(2, 0))
                for number, launch in enumerate(launches):
                    launch["began_at"] = t + number * 100 * 86400
                self.assertEqual([c for c in self.failures(launches) if c != "damage"], expected)

    # ---- A back end that sheds load ----

    def measurement_upload(self, at, **extra):
        """A measurement upload sent at `at` seconds (device time)."""
        self.request("measurement.example.test", path="/a", status=extra.pop("status", 204),
                     decoded={"kind": "measurement", "ok": True, "events": ["_e"], "upload_ms": int(at * 1000)},
                     **extra)

    def test_no_measurement_upload_comes_within_43200_s_of_a_503_or_429_to_one(self):
        t = 1_800_000_000
        for answer, later, between, expected in [
                ("503", 43200, None, []), ("503", 3600, None, ["backoff"]), ("429", 1, None, ["backoff"]),
                ("drop", 1, None, []), ("503", 3600, "config", []), ("503", 3600, "shed config", ["backoff"])]:
            with self.subTest(answer=answer, later=later, between=between):
                self.setUp()
                self.flaky = True
                self.first_open()
                if answer == "drop":
                    self.measurement_upload(t, status=None, fault="drop")
                else:
                    self.measurement_upload(t, status=int(answer), fault=answer)
                if between:
                    self.request("measurement.example.test", "GET", "/config/app/x",
                                 **({"status": 503, "fault": "503"} if between.startswith("shed") else {}))
                self.measurement_upload(t + later)
                launch = self.launch(0, 0)
                self.assertEqual(self.failures([launch]), expected)

    def test_a_measurement_back_off_is_found_once_and_ends_with_the_next_upload_that_succeeds(self):
        t = 1_800_000_000
        self.measurement_upload(t, status=503, fault="503")
        self.measurement_upload(t + 1)  # too soon, and taken: the client's back-off ends here
        self.measurement_upload(t + 3600)
        launch = self.launch(0, 0)
        found = checks.check_backoff(self.record([launch]))
        self.assertEqual(len(found), 1, found)
        self.assertIn("sent 1 s after a 503", found[0][1])

    def test_a_measurement_back_off_is_compared_across_launches_where_the_clock_started_less_than_one_behind(self):
        # A launch whose clock was set back a day starts a back-off or more behind the failure however late it
        # began; one that began before the failure (the failing launch's waits took its clock ahead) counts from
        # the stamp all the same.
        t = 1_800_000_000
        for began_at, back, expected in [(t - 100, 0, ["backoff"]), (t - 43000, 0, ["backoff"]),
                                         (t - 43200, 0, []), (t + 5, 0, ["backoff"]), (t + 5, 86400, [])]:
            with self.subTest(began_at=began_at, back=back):
                self.setUp()
                self.first_open()
                self.measurement_upload(t, status=503, fault="503")
                first = self.launch(0, 0)
                self.measurement_upload(t + 60 - back)
                second = self.launch(1, 0)
                second.update(began_at=began_at, clock_back=back)
                self.assertEqual(self.failures([first, second]), expected)

    def test_a_measurement_back_off_whose_stamp_was_damaged_after_the_failure_may_be_gone(self):
        # Launch 0 meets a 503; its preferences file is damaged before launch `at`, which uploads a minute later.
        # Set aside and named, the file starts empty; a stamp set to 0 is no back-off, one moved away none.
        t = 1_800_000_000
        stamp = "['/razoza/measurement/last_backoff'] set to the time 0"
        other = "['/razoza/measurement/last_successful_upload'] set to the time 0"
        for at, damage, what, named, expected in [
                (1, "cut", "cut at byte 80 of 900", True, []),
                (1, "cut", "cut at byte 80 of 900", False, ["backoff"]),
                (1, "impossible-value", stamp, False, []),
                (1, "other-key", "['/razoza/measurement/last_backoff'] moved under the key 'other.x'", False, []),
                (1, "impossible-value", other, False, ["backoff"]),
                (0, "cut", "cut at byte 80 of 900", True, ["backoff"])]:
            with self.subTest(at=at, what=what, named=named):
                self.setUp()
                self.first_open()
                self.measurement_upload(t, status=503, fault="503")
                launches = [self.launch(0, 0)]
                self.measurement_upload(t + 60)
                launches.append(self.launch(1, 0))
                launches[1]["began_at"] = t + 5
                rel = "home/Library/Preferences/com.razoza.rmp.measurement.plist"
                launches[at]["damaged"] = [{"path": rel, "damage": damage, "what": what}]
                self.launch(at, 0, err=f"{os.path.basename(rel)} does not parse; set aside\n" if named else "")
                self.assertEqual([c for c in self.failures(launches) if c != "damage"], expected)

    def test_a_measurement_back_off_met_by_a_launch_that_died_at_once_may_not_have_been_stored(self):
        # Launch 0 meets a 503 and then quits, crashes as it was told, or is killed; launch 1 uploads a minute
        # later. A launch that dies at once loses the stamp it had not stored yet.
        t = 1_800_000_000
        for end, expected in [("quit", ["backoff"]), ("crash", []), ("kill", [])]:
            with self.subTest(end=end):
                self.setUp()
                self.first_open()
                self.measurement_upload(t, status=503, fault="503")
                first = self.launch(0, {"quit": 0, "crash": -6, "kill": -9}[end],
                                    crash="segv" if end == "crash" else None,
                                    err="[device] > crash segv\n" if end == "crash" else "")
                first["killed"] = "after 1 s" if end == "kill" else None
                self.measurement_upload(t + 60)
                second = self.launch(1, 0)
                second["began_at"] = t + 5
                self.assertEqual([c for c in self.failures([first, second]) if c in ("backoff",)], expected)

    def test_a_later_failure_replaces_the_measurement_back_off_of_an_earlier_one(self):
        # Launch 0 meets a 429, waits a day on the device's clock and meets another; launch 1 starts from the real
        # clock, behind the second failure, and uploads: the client keeps the second stamp only.
        t = 1_800_000_000
        self.first_open()
        self.measurement_upload(t, status=429, fault="429")
        self.measurement_upload(t + 86400, status=429, fault="429")
        first = self.launch(0, 0)
        self.measurement_upload(t + 6)
        second = self.launch(1, 0)
        second["began_at"] = t + 5
        self.assertEqual(self.failures([first, second]), [])

    def retried(self, host, method, path, first, second, clock=None, commands=(), **headers):
        """One launch in which `host` answered `first` (a fault) and the client sent the same request again,
        `second` seconds later on the real clock; `clock` holds (real, device) console samples (by default one
        line just after), `commands` the commands its console showed (how many samples came before each, when it
        was read, how far it may skip the clock: none by default, so the device's clock surely skipped nothing)."""
        t = 1_800_000_000
        extra = {"headers": dict(headers)} if headers else {}
        status = None if first.startswith("drop") else 200 if first.startswith("slow") else int(first[:3])
        clock = ((second + 1, second + 1),) if clock is None else clock
        self.request(host, method, path, status=status, fault=first.split(" on ")[0], time=t,
                     on_connection=2 if first.endswith("on a kept-alive connection") else 1, **extra)
        self.request(host, method, path, time=t + second, **extra)
        launch = self.launch(0, 0)
        launch["clock"] = [(t + real, t + device) for real, device in clock]
        launch["commands"] = [(position, t + real, skip) for position, real, skip in commands]
        return launch

    def test_the_kit_host_event_kit_crash_reporter_and_push_client_wait_as_their_answer_says(self):
        settings = ("settings.example.test", "GET", "/spi/v2/platforms/ios/apps/a/settings")
        events = ("events.example.test", "POST", "/spi/v2/events")
        reports = ("reports.example.test", "POST", "/sdk-api/v1/platforms/ios/apps/a/reports")
        opened = ("push.example.test", "PUT", "/api/v1/notifications/n-1")
        focus = ("push.example.test", "POST", "/api/v1/players/p/on_focus")
        cases = [
            (settings, "503 Retry-After: 10", 5, None, ["backoff"]),
            (settings, "503 Retry-After: 10", 9.5, None, []),
            (settings, "429", 1, None, ["backoff"]),
            (settings, "429 Retry-After: -5", 1, None, ["backoff"]),
            (settings, "429 Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", 1, None, ["backoff"]),
            (settings, "429 Retry-After: 9223372036854775807", 3000, None, ["backoff"]),
            (settings, "429 Retry-After: 9223372036854775807", 3700, None, []),
            # A wait the console showed between the two may have skipped the device's clock by its seconds: they
            # may be far apart on it, whatever the lines after it show.
            (settings, "503 Retry-After: 10", 1, ((0.5, 0.5), (3, 3000)), [], [(1, 0.7, 3600)]),
            (settings, "503 Retry-After: 10", 1, ((0.5, 0.5), (3, 3)), ["backoff"], ()),
            (settings, "503 Retry-After: 10", 1, (), [], [(0, 0.7, 3600)]),
            # A wait over before the failure (the next command was read by then) skips nothing between them, nor
            # does one shown after a line written after the retry.
            (settings, "503 Retry-After: 10", 1, (), ["backoff"], [(0, -5, 3600), (0, -1, 0)]),
            (settings, "503 Retry-After: 10", 1, ((1.5, 1.5),), ["backoff"], [(1, 1.6, 3600)]),
            # A line read late (the soak's reader starved on a busy machine) is no later on the device's clock:
            # a retry 2.009 s after a 429 that the event kit waits 1.8 s for at least is sound, though the first
            # line after it was read 0.48 s after it was written.
            (events, "429", 2.009, ((0.1, 0.1), (2.53, 2.05)), [], ()),
            (events, "429", 1.5, ((0.1, 0.1), (2.53, 2.05)), ["backoff"], ()),
            (settings, "drop", 0.1, None, ["backoff"]),
            (settings, "drop on a kept-alive connection", 0.1, None, []),
            (events, "503", 1, None, ["backoff"]),
            (events, "503 Retry-After: 30", 20, None, ["backoff"]),
            (reports, "503 Retry-After: 30", 20, None, ["backoff"]),
            (reports, "503", 1, None, ["backoff"]),
            (reports, "503 Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", 0.5, None, []),
            (opened, "503", 5, None, ["backoff"]),
            (opened, "503", 31, None, []),
            (opened, "slow 500 ms", 0.5, None, []),
            (opened, "429 Retry-After: 3", 40, None, ["backoff"]),
            # Unsent focus time goes out again with the next background, whenever that is.
            (focus, "503", 1, None, []),
        ]
        for (host, method, path), first, second, clock, expected, *commands in cases:
            with self.subTest(host=host, first=first, second=second, clock=clock, commands=commands):
                self.setUp()
                self.flaky = True
                launch = self.retried(host, method, path, first, second, clock, *commands,
                                      **{"content-type": "multipart/form-data; boundary=B"})
                found = self.failures([launch])
                self.assertEqual([c for c in found if c not in ("first-open", "silent", "opens")], expected)

    def test_the_push_client_sends_a_notifications_open_three_times_at_the_most(self):
        t = 1_800_000_000
        for sends, expected in [(3, []), (4, ["backoff"])]:
            with self.subTest(sends=sends):
                self.setUp()
                self.flaky = True
                for n in range(sends):
                    last = n == sends - 1
                    self.request("push.example.test", "PUT", "/api/v1/notifications/n-1", time=t + 31 * n,
                                 **({} if last else {"status": 503, "fault": "503"}))
                launch = self.launch(0, 0, tapped=["n-1"])
                launch["clock"] = [(t + 31 * sends, t + 31 * sends)]
                self.assertEqual([c for c in self.failures([launch]) if c != "first-open"], expected)

    def test_an_event_package_timer_made_by_a_drop_keeps_its_value_after_a_long_retry_after(self):
        # The drop on a kept-alive connection reached the client, whose timer for the package took 2 s from it;
        # the 429 after it asks for far longer, and the second retry comes 2^2 s later: the timer's own rule.
        t = 1_800_000_000
        self.flaky = True
        headers = {"content-type": "multipart/form-data; boundary=B",
                   "x-vuzidorazav-api-client-packaged-timestamp": "1800000000"}
        self.request("events.example.test", "POST", "/spi/v2/events", status=None, fault="drop", time=t,
                     on_connection=2, headers=headers)
        self.request("events.example.test", "POST", "/spi/v2/events", status=429, fault="429 Retry-After: 1e300",
                     time=t + 1.9, headers=headers)
        self.request("events.example.test", "POST", "/spi/v2/events", time=t + 1.9 + 4.0, headers=headers)
        launch = self.launch(0, 0)
        launch["clock"] = [(t + 10, t + 10)]
        self.assertEqual([c for c in self.failures([launch]) if c not in ("first-open", "silent", "opens")], [])

    def test_each_retry_of_an_event_package_waits_longer(self):
        # Retries of one package wait max(Retry-After, 2) to the power of their number: 2, 4, 8 s and more.
        t = 1_800_000_000
        for third, expected in [(8, []), (5, ["backoff"])]:
            with self.subTest(third=third):
                self.setUp()
                self.flaky = True
                headers = {"content-type": "multipart/form-data; boundary=B",
                           "x-vuzidorazav-api-client-packaged-timestamp": "1800000000"}
                at = t
                for gap in (0, 2, 4):
                    at += gap
                    self.request("events.example.test", "POST", "/spi/v2/events", status=503, fault="503",
                                 time=at, headers=headers)
                self.request("events.example.test", "POST", "/spi/v2/events", time=at + third, headers=headers)
                launch = self.launch(0, 0)
                launch["clock"] = [(at + third + 1, at + third + 1)]
                self.assertEqual([c for c in self.failures([launch]) if c not in ("first-open",)], expected)

    def test_the_device_clock_is_bounded_by_the_console_lines_around_a_request(self):
        # A line at 100 s, `wait 3600` shown at 104 s, lines after it: the clock skipped by 3600 s at the most.
        launch = {"clock": [(100.0, 100.0), (110.0, 3710.0), (120.0, 3720.0)], "commands": [(1, 104.0, 3600)]}
        self.assertEqual(checks.device_time(launch, 105.0, False), 105.0)  # skipped nothing before, surely
        self.assertEqual(checks.device_time(launch, 105.0, True), 105.0 + 3600)
        self.assertEqual(checks.device_time(launch, 115.0, False), 3715.0)
        self.assertIsNone(checks.device_time(launch, 125.0, True), "no line surely after it: no upper bound")
        self.assertEqual(checks.device_time({}, 50.0, False), 50.0)
        # A line read 0.48 s after it was written bounds the clock as it would read at once.
        late = {"clock": [(100.0, 100.0), (106.48, 106.0)], "commands": []}
        self.assertEqual(checks.device_time(late, 105.5, True), 105.5)
        # A launch whose clock was set back a day starts that far behind the real clock, before any line says so.
        back = {"clock_back": 86400, "clock": [(100.0, 100.0 - 86400), (110.0, 3710.0 - 86400)],
                "commands": [(1, 104.0, 3600)]}
        self.assertEqual(checks.device_time(back, 50.0, False), 50.0 - 86400)
        self.assertEqual(checks.device_time(back, 105.0, False), 105.0 - 86400)
        self.assertEqual(checks.device_time(back, 105.0, True), 105.0 + 3600 - 86400)

    def test_the_device_clock_moves_on_between_two_requests_by_the_real_time_and_the_waits_that_may_fall_between(self):
        wait, after = (0, 90.0, 3600), (0, 95.0, 0)  # `wait 3600` read at 90 s, the next command at 95 s
        for launch, expected in [
                ({"commands": []}, 2),
                ({"commands": [wait, after]}, 2),  # over before the first
                ({"commands": [(0, 90.0, 3600), (0, 100.5, 0)]}, 3602),  # the next command read only after it
                ({"commands": [wait]}, 3602),  # nothing came after it
                ({"clock": [(103.0, 103.0)], "commands": [(1, 104.0, 3600)]}, 2),  # begun after the second
                # A record without the commands: a line surely written after the second, with every wait of the
                # script before it.
                ({"waited": 600, "clock": [(103.0, 703.0)]}, 602),
                ({"waited": 600}, None)]:
            with self.subTest(launch=launch):
                self.assertEqual(checks.device_gap(launch, 100.0, 102.0), expected)

    def test_a_retry_in_a_launch_whose_clock_was_set_back_is_measured_on_that_clock(self):
        # The only console line comes after the retry: before it, the clock is known only by where it started.
        settings = ("settings.example.test", "GET", "/spi/v2/platforms/ios/apps/a/settings")
        for second, expected in [(11, []), (5, ["backoff"])]:
            with self.subTest(second=second):
                self.setUp()
                self.flaky = True
                launch = self.retried(*settings, "503 Retry-After: 10", second, ((second + 1, second + 1 - 86400),))
                launch["clock_back"] = 86400
                self.assertEqual([c for c in self.failures([launch]) if c not in ("first-open", "silent", "opens")],
                                 expected)

    def test_a_launch_whose_clock_did_not_start_where_it_was_set_fails_the_clock_check(self):
        # Console lines show the device's clock: a day behind the real one where it was set back a day.
        for back, behind, expected in [(86400, 86400, []), (86400, 0, ["clock"]), (0, 86400, ["clock"]), (0, 0, [])]:
            with self.subTest(back=back, behind=behind):
                self.setUp()
                launches = self.sound_run()
                launches[1].update(clock_back=back, clock=[(1e9 + 5, 1e9 + 4 - behind), (1e9 + 9, 1e9 + 3609 - behind)])
                self.assertEqual(self.failures(launches), expected)

    def test_everything_reaches_its_back_end_once_the_server_is_sound_again(self):
        body = base64.b64encode(b"--b\r\n\r\n" + gzip.compress(b'1\tapp_launched\t20\t{"eventId":"E-1"}\n'))
        for answers, said, expected in [(["503"], "", ["delivered"]), (["503", None], "", []),
                                        (["drop", "429", None], "", []), ([None], "", []),
                                        (["503"], "[Zuvidir] Failed to upload 'P': offline\n", []),
                                        (["503"], "[Zuvidir] Failed to upload 'Q': offline\n", ["delivered"])]:
            with self.subTest(answers=answers, said=said):
                self.setUp()
                self.flaky = True
                launches = self.sound_run()
                launches[1]["settle"] = True
                self.launch(1, 0, err=said)
                for fault in answers:
                    self.request("events.example.test", body_base64=body.decode(),
                                 decoded={"kind": "events", "ok": True},
                                 headers={"content-type": "multipart/form-data; boundary=P"},
                                 **({"fault": fault, "status": None if fault == "drop" else int(fault)}
                                    if fault else {}))
                launches[1]["log_end"] = len(self.requests)
                self.assertEqual([c for c in self.failures(launches) if c != "stopped"], expected)

    def test_what_only_a_damaged_package_held_is_lost_once_a_launch_named_the_damage(self):
        # Launch 0's upload of package P is shed; P's file is damaged before launch `at` (the last), which names
        # it or not. The file was the only copy of what it carried: events, or a crash report.
        kit = "home/Library/Caches/com.vuzidorazav.data/app/"
        body = base64.b64encode(b"--b\r\n\r\n" + gzip.compress(b'1\tapp_launched\t20\t{"eventId":"E-1"}\n'))
        for upload, damaged, at, named, expected in [
                ("events", "analytics/v2/events/P.multipartmime", 1, True, []),
                ("events", "analytics/v2/events/P.multipartmime", 1, False, ["delivered"]),
                ("events", "analytics/v2/events/Q.multipartmime", 1, True, ["delivered"]),
                ("events", "analytics/v2/events/P.multipartmime", 0, True, ["delivered"]),
                ("report", "v3/prepared/P.multipartmime", 1, True, []),
                ("report", "v3/prepared/P.multipartmime", 1, False, ["delivered"])]:
            with self.subTest(upload=upload, damaged=damaged, at=at, named=named):
                self.setUp()
                self.flaky = True
                self.first_open()
                headers = {"content-type": "multipart/form-data; boundary=P"}
                if upload == "events":
                    self.request("events.example.test", body_base64=body.decode(), headers=headers, status=503,
                                 fault="503", decoded={"kind": "events", "ok": True})
                else:
                    self.request("reports.example.test", headers=headers, status=429, fault="429",
                                 decoded={"kind": "report", "ok": True, "report_id": "r1"})
                launches = [self.launch(0, 0), self.launch(1, 0)]
                launches[1]["settle"] = True
                launches[at]["damaged"] = [{"path": kit + damaged, "damage": "fifo", "what": "a FIFO in its place"}]
                self.launch(at, 0, err=f"Set aside {self.folder}/{kit}{damaged}: it is no regular file\n"
                            if named else "")
                self.assertEqual([c for c in self.failures(launches) if c not in ("damage", "stopped")], expected)

    def test_a_first_open_may_give_way_to_another_after_a_named_damage_of_the_measurement_database(self):
        # Launch 0's first open is shed; the database is damaged before launch 1, which names it (or not), makes a
        # new first open and delivers it (or not).
        database = "home/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql"
        prefs = "home/Library/Preferences/com.razoza.rmp.measurement.plist"
        for damaged, named, renewed, expected in [(database, True, True, []), (database, False, True, ["delivered"]),
                                                  (database, True, False, ["delivered"]),
                                                  (prefs, True, True, ["delivered"])]:
            with self.subTest(damaged=damaged, named=named, renewed=renewed):
                self.setUp()
                self.flaky = True
                self.request("measurement.example.test", status=503, fault="503", decoded={
                    "kind": "measurement", "ok": True, "events": ["_f"], "first_opens": [1000]})
                launches = [self.launch(0, 0)]
                if renewed:
                    self.first_open(5000)
                launches.append(self.launch(1, 0, err=f"{os.path.basename(damaged)} is a folder; set aside\n"
                                            if named else ""))
                launches[1].update(settle=True, damaged=[{"path": damaged, "damage": "folder",
                                                          "what": "a folder in its place"}])
                self.assertEqual([c for c in self.failures(launches) if c not in ("damage", "stopped")], expected)

    def test_a_first_open_may_give_way_to_one_that_aged_out_after_a_named_damage_of_the_measurement_database(self):
        # Launch 0's first open is shed; the database is damaged before launch 1, which names it (or not) and,
        # under a clock a year behind, makes the install's new first open; launch 2's clock is right again, and
        # the new one is purged as stale before any upload. The database holds the first open it keeps.
        database = "home/Library/Application Support/Razoza/Measurement/razoza-app-measurement.sql"
        t, year = 1_800_000_000, 369 * 86400
        for named, stored, expected in [(True, (t - year) * 1000, []), (False, (t - year) * 1000, ["delivered"]),
                                        (True, 1000, ["delivered"]), (True, (t - 86400) * 1000, ["delivered"]),
                                        (True, None, ["delivered"])]:
            with self.subTest(named=named, stored=stored):
                self.setUp()
                self.flaky = True
                self.request("measurement.example.test", status=503, fault="503", decoded={
                    "kind": "measurement", "ok": True, "events": ["_f"], "first_opens": [1000]})
                launches = [self.launch(0, 0), self.launch(1, 0, err=f"{os.path.basename(database)} is a folder; "
                                                                     "set aside\n" if named else "")]
                launches[1].update(began_at=t - year, clock_back=year, damaged=[{
                    "path": database, "damage": "folder", "what": "a folder in its place"}])
                launches.append(self.launch(2, 0))
                launches[2].update(settle=True, began_at=t + 60)
                if stored is not None:
                    self.store_first_open(stored)
                self.assertEqual([c for c in self.failures(launches) if c == "delivered"], expected)

    def test_what_a_failed_answer_leaves_unsure_may_come_again(self):
        # An event sent again after a shed answer is no duplicate; after one that was taken, it is.
        body = base64.b64encode(b"--b\r\n\r\n" + gzip.compress(b'1\tapp_launched\t20\t{"eventId":"E-1"}\n'))
        for fault, expected in [("503", []), ("drop", []), ("slow 500 ms", []), (None, ["duplicate"])]:
            with self.subTest(fault=fault):
                self.setUp()
                launches = self.sound_run()
                self.request("events.example.test", body_base64=body.decode(), decoded={"kind": "events", "ok": True},
                             **({"fault": fault, "status": None if fault == "drop" else
                                 200 if fault.startswith("slow") else int(fault)} if fault else {}))
                self.request("events.example.test", body_base64=body.decode(), decoded={"kind": "events", "ok": True})
                launches[1]["log_end"] = len(self.requests)
                self.assertEqual(self.failures(launches), expected)

    def test_an_open_the_server_shed_every_time_is_lost_not_missing_and_a_shed_report_is_sent_again(self):
        self.first_open()
        self.request("push.example.test", "PUT", "/api/v1/notifications/n-1", status=503, fault="503")
        first = self.launch(0, -6, crash="segv", tapped=["n-1"],
                            err="[device] > crash segv\nAddressSanitizer: SEGV on unknown address\n")
        self.request("reports.example.test", status=429, fault="429",
                     decoded={"kind": "report", "ok": True, "report_id": "r1"})
        self.request("reports.example.test", decoded={"kind": "report", "ok": True, "report_id": "r1"})
        self.assertEqual(self.failures([first, self.launch(1, 0)]), [])

    def test_a_shed_report_whose_package_was_damaged_and_named_since_may_be_lost(self):
        package = "home/Library/Caches/kit/v3/prepared/B1.multipartmime"
        for named, expected in [(True, []), (False, ["reports"])]:
            with self.subTest(named=named):
                self.setUp()
                self.first_open()
                first = self.launch(0, -6, crash="segv",
                                    err="[device] > crash segv\nAddressSanitizer: SEGV on unknown address\n")
                self.request("reports.example.test", status=503, fault="503",
                             headers={"content-type": "multipart/form-data; boundary=B1"},
                             decoded={"kind": "report", "ok": True, "report_id": "r1"})
                second = self.launch(1, 0)
                third = self.launch(2, 0, err=f"Removed the damaged package {self.folder}/{package}: a pipe\n"
                                    if named else "")
                third["damaged"] = [{"path": package, "damage": "fifo", "what": "a FIFO in its place",
                                     "aside_before": []}]
                self.assertEqual([c for c in self.failures([first, second, third]) if c != "damage"], expected)

    def test_in_the_last_launch_an_upload_the_server_shed_is_no_upload(self):
        self.flaky = True
        launches = self.sound_run()
        self.request("events.example.test", decoded={"kind": "events", "ok": True})
        launches[0]["log_end"] = len(self.requests)
        self.request("events.example.test", status=503, fault="503", decoded={"kind": "events", "ok": True})
        launches[1]["log_end"] = len(self.requests)
        launches[1]["settle"] = True
        self.assertEqual(self.failures(launches), ["stopped"])

    def test_a_client_that_uploaded_at_first_and_not_in_the_last_launch_has_stopped(self):
        launches = self.sound_run()
        self.request("events.example.test", decoded={"kind": "events", "ok": True})
        launches[0]["log_end"] = len(self.requests)
        launches.append(self.launch(2, 0))
        launches[2]["settle"] = True
        self.assertEqual(self.failures(launches), ["stopped"])
        self.request("events.example.test", decoded={"kind": "events", "ok": True})
        self.request("measurement.example.test", decoded={"kind": "measurement", "ok": True, "events": []})
        launches[2]["log_end"] = len(self.requests)
        self.assertEqual(self.failures(launches), [])

    def test_no_events_in_the_last_launch_are_sound_where_it_began_with_settings_a_damage_changed(self):
        # Launch 0 uploads events; the kit host's cached settings are damaged before launch 1; the last launch
        # (2) uploads none. The event kit takes its settings as a launch begins: a sampling rate that samples the
        # device out holds for the launch, unless a launch since the damage fetched the settings anew.
        settings = "home/Library/Caches/ro.darazo.rev.ara.data/test.example.portal/settings.json"
        sampled = "['analytics', 'sampling_rate'] set to 2^63-1"
        for rel, what, fetched, expected in [(settings, sampled, False, []), (settings, sampled, True, ["stopped"]),
                                             (settings, "['app', 'status'] set to ''", False, ["stopped"]),
                                             ("home/Library/Preferences/x.plist", sampled, False, ["stopped"])]:
            with self.subTest(what=what, fetched=fetched, file=rel):
                self.setUp()
                launches = self.sound_run()
                self.request("events.example.test", decoded={"kind": "events", "ok": True})
                launches[0]["log_end"] = len(self.requests)
                if fetched:
                    self.request("settings.example.test", "GET", "/spi/v2/platforms/ios/apps/a/settings")
                launches[1].update(log_end=len(self.requests), damaged=[{"path": rel, "damage": "impossible-value",
                                                                         "what": what}])
                self.request("measurement.example.test", decoded={"kind": "measurement", "ok": True, "events": []})
                launches.append(self.launch(2, 0))
                launches[2]["settle"] = True
                self.assertEqual([c for c in self.failures(launches) if c != "damage"], expected)

    def test_a_host_flooded_within_the_launchs_device_time_fails_the_rate_check(self):
        launches = self.sound_run()
        for _ in range(checks.RATE_SLACK + 60):
            self.request("logs.example.test", decoded={"kind": "log", "ok": True})
        launches[1].update(log_end=len(self.requests), seconds=10.0)
        self.assertEqual(self.failures(launches), ["rate"])
        launches[1]["waited"] = 3600  # the same requests over an hour of device time are no storm
        self.assertEqual(self.failures(launches), [])

    def test_the_same_seed_gives_the_same_launches(self):
        self.assertEqual(options.generate(7), options.generate(7))
        self.assertNotEqual(options.generate(7), options.generate(8))
        for seed in range(1, 40):
            launches = options.generate(seed)
            self.assertIsNone(launches[-1]["crash"], "the last launch quits, so its crash is reported")
            for before, after in zip(launches, launches[1:]):
                self.assertFalse(before["crash"] and after["crash"], "a crash is followed by a launch that quits")


def make_home(top):
    """A small app home and device folder with one file of each kind the catalogue knows."""
    home = os.path.join(top, "home")
    prefs = os.path.join(home, "Library", "Preferences")
    os.makedirs(prefs)
    os.makedirs(home + ".device")
    with open(os.path.join(prefs, "app.plist"), "wb") as f:
        plistlib.dump({"id": "5f1c2b3a-acce", "count": 3, "items": [{"a": 1}, {"a": 2}], "at": 1.7e9,
                       "made": datetime.datetime(2024, 1, 2)}, f, fmt=plistlib.FMT_BINARY)
    with open(os.path.join(home + ".device", "keychain.plist"), "wb") as f:
        plistlib.dump([{"class": "genp", "acct": "x", "v_Data": b"secret"}], f)
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump({"settings": {"interval": 60, "name": "portal"}, "list": [1, 2],
                   "key": base64.b64encode(bytes(range(32))).decode()}, f)
    db = sqlite3.connect(os.path.join(home, "store.sql"))
    db.execute("CREATE TABLE t (n INTEGER, name TEXT, data BLOB)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", [(i, f"row{i}", bytes(range(i, i + 40))) for i in range(5)])
    db.commit()
    db.close()
    with open(os.path.join(home + ".device", "deviceToken"), "wb") as f:
        f.write(bytes(range(32)))
    with open(os.path.join(home + ".device", "events.log"), "w") as f:
        f.write("1\tapp_launched\t2\t{}\n")
    return home


def snapshot(top):
    found = {}
    for folder, _, files in os.walk(top):
        for name in files + [d for d in os.listdir(folder) if not os.path.isfile(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                found[rel] = "link " + os.readlink(path)
            elif stat.S_ISFIFO(os.lstat(path).st_mode):
                found[rel] = "fifo"
            elif os.path.isdir(path):
                found[rel] = "folder"
            else:
                with open(path, "rb") as f:
                    found[rel] = f.read()
    return found


class DamageCatalogue(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="soak-damage-")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def damaged(self, seed, number, name):
        top = os.path.join(self.top, name)
        os.makedirs(top)
        home = make_home(top)
        done = damage.damage_home(seed, number, home)
        return done, snapshot(top)

    def test_the_same_seed_gives_the_same_damage_and_others_differ(self):
        results = set()
        for seed in range(1, 16):
            first = self.damaged(seed, 1, f"{seed}-a")
            self.assertEqual(first, self.damaged(seed, 1, f"{seed}-b"), f"seed {seed}")
            results.add(json.dumps(first[0]))
            self.assertTrue(first[0] and all(d["path"].startswith("home") for d in first[0]))
        self.assertGreater(len(results), 10, "seeds draw different files and damages")

    def test_every_damage_of_every_kind_changes_its_file_as_it_says(self):
        files = {"plist": "home/Library/Preferences/app.plist", "xml plist": "home.device/keychain.plist",
                 "json": "home/settings.json", "sqlite": "home/store.sql", "data": "home.device/deviceToken"}
        for label, rel in files.items():
            kind = "plist" if "plist" in label else label
            for how in damage.DAMAGES[kind] + damage.PLACE:
                with self.subTest(file=label, damage=how):
                    top = os.path.join(self.top, f"{label}-{how}")
                    os.makedirs(top)
                    make_home(top)
                    path = os.path.join(top, rel)
                    before = snapshot(top)[rel]
                    done, what = damage.damage_file(random.Random(how), path, how)
                    after = snapshot(top)[rel]
                    self.assertNotEqual(before, after, what)
                    if done in ("wrong-shape", "foreign-element", "out-of-range") and kind == "plist":
                        value = plistlib.loads(after)  # a sound file of the wrong shape or with a bad value
                        self.assertNotEqual(value, plistlib.loads(before))
                    if done == "wrong-shape":
                        loaded = plistlib.loads(after) if kind == "plist" else json.loads(after)
                        self.assertNotIsInstance(loaded, type(plistlib.loads(before) if kind == "plist"
                                                              else json.loads(before)))
                    if done == "not-utf8":
                        self.assertRaises(UnicodeDecodeError, after.decode)
                    if done == "huge-value":
                        self.assertGreaterEqual(os.path.getsize(path), damage.HUGE)
                    if done in ("damaged-blob", "wrong-type"):
                        db = sqlite3.connect(path)
                        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                        db.close()
                    if how in damage.PLACE:
                        self.assertEqual(done, how)
                    if done in ("impossible-value", "other-key", "bytes-in-value") and kind in ("plist", "json"):
                        load = plistlib.loads if kind == "plist" else json.loads
                        old, new = ({p: v for p, v in damage.leaves(load(data)) if not isinstance(v, list)}
                                    for data in (before, after))
                        if done == "other-key":  # the same values, one of them under another key
                            self.assertEqual(sorted(map(repr, old.values())), sorted(map(repr, new.values())))
                            self.assertNotEqual(set(old), set(new))
                        else:  # one value changed in place, of the same type (and length, for bytes)
                            changed = [k for k in old if old[k] != new.get(k)]
                            self.assertEqual(len(changed), 1, what)
                            self.assertEqual(type(old[changed[0]]), type(new[changed[0]]), what)
                            if done == "bytes-in-value":
                                self.assertEqual(len(old[changed[0]]), len(new[changed[0]]), what)
                    if done in ("impossible-value", "other-key", "bytes-in-value") and kind == "sqlite":
                        db = sqlite3.connect(path)
                        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                        rows = db.execute("SELECT n, name, data FROM t ORDER BY rowid").fetchall()
                        db.close()
                        self.assertEqual(len(rows), 5)
                        if done == "bytes-in-value":
                            self.assertEqual([len(r[2]) for r in rows], [40] * 5, what)
                        if done == "other-key":  # one row's name (the table's key) is another
                            self.assertEqual(sum(r[1] != f"row{i}" for i, r in enumerate(rows)), 1, what)

    def test_an_impossible_value_keeps_its_type_and_is_one_no_client_writes(self):
        now = time.time()
        values = [5, 1.5, 1_700_000_000, 1_700_000_000_000, 1.7e9, datetime.datetime(2024, 1, 2),
                  "5f1c2b3a-acce-4ba7", "portal", b"key bytes", True]
        for value in values:
            for seed in range(40):
                made = damage.impossible_value(random.Random(seed), value)
                with self.subTest(value=value, seed=seed, made=made and repr(made)[:60]):
                    if isinstance(value, bool):
                        self.assertIsNone(made)
                        continue
                    new, what = made
                    self.assertIs(type(new), type(value), what)
                    if isinstance(value, datetime.datetime):
                        self.assertTrue(new.year < 1970 or new.year > 2100 or new.year >= 2030, what)
                    elif isinstance(value, (int, float)) and value >= 1e9:
                        seconds = new / (1000 if value >= 1e12 else 1)
                        self.assertTrue(seconds <= 0 or seconds > 4102444800 or seconds > now + 5 * damage.YEAR, what)
                    elif isinstance(value, (int, float)):
                        self.assertIn(new, [type(value)(n) for n in (-1, 0, 2 ** 31, 2 ** 32, 2 ** 63 - 1, -(2 ** 63))],
                                      what)
                    elif value == "5f1c2b3a-acce-4ba7":
                        self.assertTrue(len(new) != len(value) or not damage.IDENTIFIER.match(new), what)
                    elif isinstance(value, str):
                        self.assertIn(len(new), (0, damage.MIB), what)
                    else:
                        self.assertIn(len(new), (0, damage.MIB), what)

    def test_a_damage_that_leaves_a_file_readable_says_which_values_it_changed(self):
        # Random bytes may rename a key in a binary plist or change a value in place; a file that no longer reads,
        # or is no file, changed nothing that can be said.
        prefs = plistlib.dumps({"RV_PLAYER_ID": "5f1c2b3a", "RV_APP_ID": "4e1b", "n": 3}, fmt=plistlib.FMT_BINARY)
        settings = json.dumps({"analytics": {"sampling_rate": 1, "url": "u"}, "app": [1, 2]}).encode()
        for before, after, changed in [
                (prefs, prefs.replace(b"RV_PLAYER_ID", b"RV_PLiYER_ID"), [["RV_PLAYER_ID"]]),
                (prefs, prefs.replace(b"4e1b", b"4e9b"), [["RV_APP_ID"]]),
                (prefs, prefs, []),
                (prefs, prefs[:40], None),
                (settings, settings.replace(b'"sampling_rate": 1', b'"sampling_rate": 9'),
                 [["analytics", "sampling_rate"]]),
                (settings, settings.replace(b"[1, 2]", b"[1]"), [["app"], ["app", 1]]),
                (settings, b"\xff" + settings, None),
                (b"SQLite format 3\0", b"SQLite format 3\0", None)]:
            with self.subTest(after=after[:60]):
                path = os.path.join(self.top, "file")
                with open(path, "wb") as f:
                    f.write(after)
                self.assertEqual(damage.changed_values(before, path), changed)
        os.remove(path)
        os.mkfifo(path)
        self.assertIsNone(damage.changed_values(prefs, path))

    def test_set_aside_copies_locks_and_the_system_log_are_left_alone(self):
        home = make_home(self.top)
        for name in ("keychain.plist.damaged", "keychain.plist.lock", "SystemLog/system.log",
                     "state.plist/" + damage.FOLDER_FILLER, ".keychain.plist.ct6Oue"):
            os.makedirs(os.path.dirname(os.path.join(home + ".device", name)), exist_ok=True)
            open(os.path.join(home + ".device", name), "w").close()
        files = damage.state_files(home)
        self.assertIn("home.device/keychain.plist", files)
        self.assertFalse([f for f in files if "damaged" in f or f.endswith(".lock") or "SystemLog" in f
                          or "state.plist" in f or "ct6Oue" in f])


class DecoderFields(unittest.TestCase):
    """What the checks read from devserver-decode (SOAK_DECODER names the built program)."""

    @unittest.skipUnless(os.environ.get("SOAK_DECODER"), "SOAK_DECODER names no devserver-decode")
    def test_a_measurement_upload_says_when_it_was_sent_and_under_which_app_instance_ids(self):
        def bundle(instance, sent, first_open=None):
            event = field(2, b"_f" if first_open else b"_e") + field(3, first_open or 5)
            return field(1, 1) + field(2, event) + field(4, sent) + field(21, instance)
        batch = b"".join(field(1, b) for b in (bundle(b"AAAA", 1_800_000_000_000, 1_799_999_000_000),
                                                    bundle(b"BBBB", 1_800_000_002_000), bundle(b"AAAA", 1)))
        line = {"seq": 7, "method": "POST", "host": "measurement.example.test", "path": "/a", "query": "",
                "status": 204, "headers": {"content-encoding": "gzip",
                                           "content-type": "application/x-www-form-urlencoded"},
                "body_base64": base64.b64encode(gzip.compress(batch)).decode()}
        out = subprocess.run([os.environ["SOAK_DECODER"]], input=json.dumps(line).encode() + b"\n",
                                  capture_output=True, check=True)
        upload = json.loads(out.stdout)
        self.assertTrue(upload["ok"], upload)
        self.assertEqual(upload["first_opens"], [1_799_999_000_000])
        self.assertEqual(upload["first_open_instances"], ["AAAA"])
        self.assertEqual(upload["app_instance_ids"], ["AAAA", "BBBB"])
        self.assertEqual(upload["upload_ms"], 1_800_000_002_000, "the latest: an older one may be a stale time")


class KillsMidWrite(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="soak-kill-")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_writer(self, kill, write):
        # A stand-in program that makes a folder and writes a preference file into it (by `write`), says so and
        # then waits for a file that never comes: only a kill or the time bound ends it.
        script = (f"mkdir -p home/Library/Preferences && {write} && echo written; "
                  "while [ ! -e never ]; do sleep 0.05; done")
        with open(os.path.join(self.top, "out"), "w") as out:
            return launching.run_launch(["sh", "-c", f"cd {self.top} && {script}"], dict(os.environ), out, out,
                                   self.top, kill, 60)

    def test_a_launch_is_killed_when_a_named_file_appears_in_a_folder_made_as_it_started(self):
        # The folders and the file may all be there before the watch reaches them: the file still counts.
        for write in ("echo x > home/Library/Preferences/.t && mv home/Library/Preferences/.t "
                      "home/Library/Preferences/a.plist", "echo x > home/Library/Preferences/a.plist"):
            with self.subTest(write=write):
                shutil.rmtree(os.path.join(self.top, "home"), ignore_errors=True)
                status, killed, _ = self.run_writer({"on": "preferences", "nth": 1}, write)
                self.assertEqual(status, -signal.SIGKILL)
                self.assertIn("home/Library/Preferences/a.plist", killed)

    def test_a_launch_is_killed_at_its_moment_and_one_past_its_time_is_a_hang(self):
        status, killed, _ = self.run_writer({"after": 0.5}, "true")
        self.assertEqual((status, killed), (-signal.SIGKILL, "after 0.5 s"))
        status, killed, _ = launching.run_launch(["sh", "-c", f"cd {self.top} && while [ ! -e never ]; do sleep 0.05; "
                                             "done"], dict(os.environ), None, None, self.top, None, 0.5)
        self.assertEqual((status, killed), ("timeout", "at its time bound"))

    def test_kills_fall_only_on_launches_that_neither_crash_nor_come_last(self):
        planned = 0
        for seed in range(1, 40):
            launches = options.plan(seed, kill=True)
            self.assertEqual(launches, options.plan(seed, kill=True))
            self.assertTrue(launches[-1].get("settle"))
            for launch in launches:
                if launch["kill"]:
                    planned += 1
                    self.assertFalse(launch["crash"] or launch.get("settle"))
        self.assertGreater(planned, 20)


class HomesClocksAndFaults(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="soak-plan-")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def test_some_damage_seeds_reach_the_home_through_a_link_and_some_switch_between_paths(self):
        ways = {"none": 0, "always": 0, "switch": 0}
        for seed in range(1, 80):
            links = [launch["home_link"] for launch in options.plan(seed, damage=True)]
            self.assertEqual(links, [l["home_link"] for l in options.plan(seed, damage=True)])
            self.assertEqual({l["home_link"] for l in options.plan(seed, kill=True, flaky=True)}, {None})
            if set(links) == {None}:
                ways["none"] += 1
            elif None in links:
                ways["switch"] += 1
            else:
                ways["always"] += 1
        self.assertTrue(all(n >= 8 for n in ways.values()), ways)

    def test_a_linked_home_path_has_a_link_in_it_and_leads_to_the_same_home(self):
        folder = os.path.join(self.top, "seed")
        os.makedirs(os.path.join(folder, "home"))
        real = os.path.realpath(os.path.join(folder, "home"))
        self.assertEqual(launching.home_path(folder, None), os.path.join(folder, "home"))
        for link in ("parent", "above", "parent"):
            with self.subTest(link=link):
                path = launching.home_path(folder, link)
                self.assertEqual(os.path.realpath(path), real)
                self.assertTrue(any(os.path.islink(path[:i]) for i in range(len(path)) if path[i] == "/"), path)

    def test_the_devices_clock_is_read_from_the_console_lines_as_they_come(self):
        self.assertEqual(launching.console_time(b"2026-12-13 05:24:46.780652+0000 portal-app[1:2] [Zuvidir] x\n"),
                         datetime.datetime(2026, 12, 13, 5, 24, 46, 780652,
                                                tzinfo=datetime.timezone.utc).timestamp())
        self.assertIsNone(launching.console_time(b"[device] > wait 5\n"))
        self.assertIsNone(launching.console_time(b"2026-13-45 99:24:46.780652+0000 portal-app\n"))
        lines = ("2030-01-01 00:00:00.000000+0000 portal-app[1:1] one", "[device] > wait 3600",
                 "2030-01-01 01:00:00.500000+0000 portal-app[1:1] two")
        clock = []
        with open(os.path.join(self.top, "err"), "w") as err:
            status, _, _ = launching.run_launch(["sh", "-c", "printf '%s\\n' " + " ".join(shlex_quote(l) for l in lines)
                                            + " >&2"], dict(os.environ), None, err, self.top, None, 60, clock)
        self.assertEqual(status, 0)
        with open(os.path.join(self.top, "err")) as f:
            self.assertEqual(f.read(), "".join(l + "\n" for l in lines))
        self.assertEqual([device for _, device in clock], [1893456000.0, 1893459600.5])
        self.assertTrue(all(abs(real - time.time()) < 600 for real, _ in clock))

    def test_the_modes_set_the_clock_back_before_a_seeded_share_of_the_launches_between_the_first_and_last(self):
        days, far, launches_seen = 0, 0, 0
        for seed in range(1, 80):
            launches = options.plan(seed, damage=True, kill=True, flaky=True)
            backs = [launch["clock_back"] for launch in launches]
            self.assertEqual(backs, [l["clock_back"] for l in options.plan(seed, damage=True, kill=True, flaky=True)])
            self.assertEqual(backs[0], 0)
            self.assertEqual(backs[-1], 0, "the last launch runs on the real clock")
            self.assertEqual({l["clock_back"] for l in options.plan(seed)}, {0}, "the plain soak keeps the real clock")
            launches_seen += len(backs) - 2
            for back in backs:
                with self.subTest(seed=seed, back=back):
                    self.assertTrue(back == 0 or 86400 <= back <= 3 * 86400 or 366 * 86400 <= back <= 400 * 86400)
                    days += 86400 <= back <= 3 * 86400
                    far += back > 365 * 86400
        self.assertTrue(far >= 5 and days >= 3 * far and days + far < launches_seen / 2, (days, far, launches_seen))

    def test_the_flaky_server_mode_ends_with_a_sound_launch_and_sheds_a_seeded_share(self):
        for seed in range(1, 20):
            launches = options.plan(seed, flaky=True)
            self.assertTrue(launches[-1].get("settle"))
            self.assertEqual(launches, options.plan(seed, flaky=True))
            self.assertIn(options.fault_rate(seed), options.FAULT_RATES)
            self.assertEqual(options.fault_rate(seed), options.fault_rate(seed))
        self.assertEqual(len({options.fault_rate(seed) for seed in range(1, 20)}), len(options.FAULT_RATES))


class StandInRuns(unittest.TestCase):
    """The soak itself, run on stand-in programs: what it says and leaves behind."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="soak-run-")
        self.work = os.path.join(self.top, "work")
        self.marks = os.path.join(self.top, "marks")
        os.makedirs(self.work)
        os.makedirs(self.marks)
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)  # after the soak's programs are stopped

    def program(self, name, text):
        path = os.path.join(self.top, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, stat.S_IRWXU)
        return path

    def soak(self, app, *options, env=None, limit=None):
        """Starts the soak on the stand-in app, a devserver that only says where it listens and a decoder that
        reads nothing; with `limit`, under that bound of address space (bytes)."""
        devserver = self.program("devserver", 'touch "$SOAK_TEST_MARKS/server-$$"\necho "listening on 127.0.0.1:9"\n'
                                              "exec sleep 600\n")
        decoder = self.program("decoder", "cat >/dev/null\n")
        env = dict(os.environ, TMPDIR=self.work, SOAK_TEST_MARKS=self.marks, **(env or {}))

        def bounded():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        return subprocess.Popen([sys.executable, SOAK, *options, "--app", app, "--devserver", devserver,
                                 "--decoder", decoder], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, preexec_fn=bounded if limit else None)

    def started(self, kind):
        """The process ids of the stand-in launches ("app") or devservers ("server") that started so far (each
        leaves a mark named by its process id)."""
        return [int(name.split("-")[1]) for name in os.listdir(self.marks) if name.startswith(kind + "-")]

    def wait_for_launches(self, count, proc):
        """Waits until `count` more launches have started."""
        count += len(self.started("app"))
        deadline = time.monotonic() + 120
        while len(self.started("app")) < count:
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "the launches did not start")
            time.sleep(0.05)

    def stop(self, proc):
        """Whatever the soak left running when it failed its test."""
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in self.started("app") + self.started("server"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_the_builds_steps_show_a_line_each_off_a_terminal_and_its_whole_output_is_kept(self):
        script = "echo '-- Configuring'; echo '[1/2] Building CXX a.o'; echo 'warning: x' >&2; echo '[2/2] Linking b'"
        with open(os.path.join(self.top, "err"), "w+") as err:
            real, log = sys.stderr, []
            sys.stderr = err
            try:
                status = launching.run_showing_progress(["sh", "-c", script + "; exit 3"], self.top, log)
            finally:
                sys.stderr = real
            err.seek(0)
            self.assertEqual(err.read(), "[1/2] Building CXX a.o\n[2/2] Linking b\n")
        self.assertEqual(status, 3)
        self.assertEqual("".join(log), "-- Configuring\n[1/2] Building CXX a.o\nwarning: x\n[2/2] Linking b\n")

    def assert_stopped(self, proc, status, kept=0):
        """The soak ended with `status`, saying so without a traceback, left `kept` folders of the seeds it had not
        reported (and said where), and no program of its running."""
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, status, err)
        self.assertNotIn("Traceback", err)
        folders = [os.path.join(self.work, n) for n in os.listdir(self.work) if n.startswith("portal-soak-")]
        unreported = [f for f in folders if f"folder: {f}\n" not in out]
        self.assertEqual(len(unreported), kept, unreported)
        for folder in folders:
            self.assertIn(folder, err if folder in unreported else out)
            shutil.rmtree(folder)
        for pid in self.started("app") + self.started("server"):
            self.assertRaises(ProcessLookupError, os.kill, pid, 0)
        return err

    def test_ctrl_c_or_sigterm_ends_quietly_stops_what_runs_and_keeps_a_folder_only_where_asked(self):
        app = self.program("app", 'touch "$SOAK_TEST_MARKS/app-$$"\nexec sleep 600\n')
        for options, kept in [(["--seeds", "4", "--jobs", "2", "--damage", "--kill"], False),
                              (["--seed", "3", "--flaky-server"], True)]:
            for stop, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
                with self.subTest(options=options, signal=stop):
                    proc = self.soak(app, *options)
                    self.addCleanup(self.stop, proc)
                    self.wait_for_launches(2 if "--jobs" in options else 1, proc)
                    proc.send_signal(stop)  # to the soak alone: it stops its programs itself
                    self.assert_stopped(proc, status, 1 if kept else 0)

    def test_a_billion_seeds_run_one_after_another_in_bounded_memory(self):
        # Each seed's launch fails at once; the soak goes on to the next until it is stopped.
        app = self.program("app", 'touch "$SOAK_TEST_MARKS/app-$$"\nexit 1\n')
        proc = self.soak(app, "--seeds", "1000000000", limit=1 << 30)
        self.addCleanup(self.stop, proc)
        self.wait_for_launches(3, proc)
        proc.send_signal(signal.SIGTERM)
        self.assert_stopped(proc, 143)

    def test_a_full_tmpdir_stops_the_soak_with_a_message_and_removes_its_folder(self):
        # TMPDIR is a small file system of its own, which the stand-in app fills.
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.work],
                          capture_output=True).returncode != 0:
            self.skipTest("no file system of a bounded size can be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", self.work])
        app = self.program("app", 'touch "$SOAK_TEST_MARKS/app-$$"\nwhile [ "$1" != --home ]; do shift; done\n'
                                  'head -c 1048576 /dev/zero > "$2/filler"\nexit 0\n')
        proc = self.soak(app, "--seeds", "3", "--damage")
        self.addCleanup(self.stop, proc)
        err = self.assert_stopped(proc, 1)
        self.assertIn("No space left on device", err)

    def test_a_build_of_more_parallel_jobs_than_any_machine_has_is_refused_before_it_starts(self):
        tools = os.path.join(self.top, "tools")
        os.makedirs(tools)
        for tool in ("cmake", "bash"):
            self.program(os.path.join("tools", tool), 'echo "$0 $*" >> "$SOAK_TEST_MARKS/tools"\nexit 1\n')
        for jobs in ("99999999999999999999", "0", "-3", "2x", "\u0663"):
            with self.subTest(jobs=jobs):
                proc = subprocess.run([sys.executable, SOAK, "--seeds", "1", "--build", os.path.join(self.top, "b")],
                                      env=dict(os.environ, PORTAL_JOBS=jobs, SOAK_TEST_MARKS=self.marks,
                                               PATH=tools + os.pathsep + os.environ["PATH"]),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertEqual(proc.stderr, f"soak: PORTAL_JOBS must be a whole number from 1 to 1024 (the build's "
                                              f"parallel jobs), not \"{jobs}\"\n")
                self.assertFalse(os.path.exists(os.path.join(self.marks, "tools")), "nothing was set up or built")

    def test_a_careless_value_of_any_option_is_refused_before_anything_is_built_or_run(self):
        # Each is named with exit status 2 before the set-up, the build (stand-in tools that leave a mark) or a
        # launch: taken, a missing bundle failed every launch and a launch timeout of 0 every launch of a mode,
        # and both were reported as the app's faults.
        tools = os.path.join(self.top, "tools")
        os.makedirs(tools)
        for tool in ("cmake", "bash"):
            self.program(os.path.join("tools", tool), 'echo "$0 $*" >> "$SOAK_TEST_MARKS/tools"\nexit 1\n')
        app = self.program("app", 'touch "$SOAK_TEST_MARKS/app-$$"\n')
        programs = ["--app", app, "--devserver", app, "--decoder", app]
        missing = os.path.join(self.top, "missing")
        a_file = self.program("a-file", "")
        unbundled = os.path.join(self.top, "unbundled")
        os.makedirs(unbundled)
        last = 2 ** 64 - 1
        timeout = "--launch-timeout takes 1 to 86400 seconds (how long one launch of a mode may run), not "
        cases = [
            (["--seed", "1", "--bundle", missing],
             f"--bundle {missing}: no folder there (an app bundle is a folder with an Info.plist)"),
            (["--seed", "1", "--bundle", a_file] + programs,
             f"--bundle {a_file}: no folder there (an app bundle is a folder with an Info.plist)"),
            (["--seed", "1", "--bundle", unbundled],
             f"--bundle {unbundled}: a folder without an Info.plist (an app bundle is a folder with an Info.plist)"),
            (["--seed", "1", "--damage", "--launch-timeout", "0"], timeout + "0"),
            (["--seed", "1", "--kill", "--launch-timeout", "-5"] + programs, timeout + "-5"),
            (["--seed", "1", "--flaky-server", "--launch-timeout", "86401"], timeout + "86401"),
            (["--seed", "1", "--damage", "--launch-timeout", "99999999999999999999"], timeout + "99999999999999999999"),
            (["--seed", "1", "--launch-timeout", "30"],
             "--launch-timeout bounds the launches of a mode: give it with --damage, --kill or --flaky-server"),
            (["--seed", "-1"], f"--seed takes a seed from 0 to {last}, not -1"),
            (["--seed", str(last + 1)], f"--seed takes a seed from 0 to {last}, not {last + 1}"),
            (["--seeds", "0"], "--seeds takes at least 1 seed, not 0"),
            (["--seeds", "-3"], "--seeds takes at least 1 seed, not -3"),
            (["--seeds", "2", "--start", str(last)], f"--seeds 2 from seed {last} goes past the last seed, {last}"),
            (["--seeds", "1", "--start", "-1"], f"--start takes a seed from 0 to {last}, not -1"),
            (["--seed", "1", "--start", "3"], "--start goes with --seeds (the first of the seeds), not with --seed"),
            (["--seed", "1", "--jobs", "0"], "--jobs takes 1 to 16 seeds side by side, not 0"),
            (["--seed", "1", "--build", ""], "--build names no folder"),
            (["--seed", "1", "--build", a_file], f"--build {a_file}: there is something there that is no folder"),
            (["--seed", "1", "--build", os.path.join(missing, "b")],
             f"--build {os.path.join(missing, 'b')}: its folder {missing} does not exist"),
            (["--seed", "1", "--build", self.top] + programs,
             "give --build or the three programs (--app, --devserver, --decoder), not both"),
            (["--seed", "1", "--app", "", "--devserver", app, "--decoder", app], "--app names no program"),
            # Counts and seeds are whole numbers in ASCII digits; argparse names the option.
            (["--seed", "x"], None),
            (["--seeds", "1.5"], None),
            (["--seed", "1", "--jobs", "\u0663"], None),
            (["--seed", "1", "--damage", "--launch-timeout", " 5"], None),
        ]
        for options, said in cases:
            with self.subTest(options=options):
                proc = subprocess.run([sys.executable, SOAK, *options],
                                      env=dict(os.environ, TMPDIR=self.work, SOAK_TEST_MARKS=self.marks,
                                               PATH=tools + os.pathsep + os.environ["PATH"]),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                if said is None:
                    option = next(o for o in reversed(options) if o.startswith("--"))
                    self.assertIn(f"soak: error: argument {option}: \"{options[options.index(option) + 1]}\" is no "
                                  "whole number\n", proc.stderr)
                else:
                    self.assertEqual(proc.stderr, f"soak: {said}; --help says more\n")
                self.assertEqual(os.listdir(self.marks), [], "something was set up, built or run")
                self.assertEqual(os.listdir(self.work), [], "a seed's folder was made")

    def test_a_failing_seeds_replay_line_carries_every_option_that_shapes_it(self):
        app = self.program("app", "exit 1\n")
        bundle = os.path.join(self.top, "My Bundle")
        os.makedirs(bundle)
        open(os.path.join(bundle, "Info.plist"), "w").close()
        for options, shaping in [(["--damage"], []),
                                 (["--damage", "--launch-timeout", "30", "--bundle", bundle],
                                  ["--launch-timeout", "30", "--bundle", bundle])]:
            with self.subTest(options=options):
                proc = self.soak(app, "--seeds", "1", "--start", "5", *options)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 1, err)
                replay = next(line for line in out.splitlines() if line.strip().startswith("replay:"))
                words = shlex.split(replay.split("replay:", 1)[1])
                self.assertEqual(words[:5], ["scripts/soak", "--seed", "5", "--damage", "--show"])
                self.assertEqual(words[5:5 + len(shaping)], shaping)
                self.assertEqual(words[5 + len(shaping)], "--app")
                for folder in os.listdir(self.work):
                    shutil.rmtree(os.path.join(self.work, folder))


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(unittest.main())
