#!/usr/bin/env python3
"""The soak's checks find the faults they are there for: run on a made-up launch record and request log (the
decoder's answers given by a stand-in), each check fails on its fault and stays quiet on a sound run."""

import base64
import gzip
import importlib.machinery
import importlib.util
import json
import os
import plistlib
import shutil
import sqlite3
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("soak", os.path.join(HERE, "..", "soak"))
spec = importlib.util.spec_from_loader("soak", loader)
soak = importlib.util.module_from_spec(spec)
loader.exec_module(soak)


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

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def launch(self, number, status, crash=None, err="", tapped=(), seconds=5.0, waited=0):
        with open(os.path.join(self.folder, f"launch-{number}.err"), "w") as f:
            f.write(err)
        return {"status": status, "crash": crash, "tapped": list(tapped), "pushed": [], "seconds": seconds,
                "waited": waited, "log_end": len(self.requests)}

    def request(self, host, method="POST", path="/", decoded=None, **extra):
        self.requests.append(dict({"seq": len(self.requests) + 1, "method": method, "host": host, "path": path},
                                  **extra))
        if decoded is not None:
            self.decoded.append(dict(decoded, seq=len(self.requests)))

    def first_open(self, at=1000):
        """A measurement upload with one first open made at `at` (milliseconds)."""
        self.request("measurement.example.test",
                     decoded={"kind": "measurement", "ok": True, "events": ["_f"], "first_opens": [at]})

    def installation_id(self, value):
        self.request("settings.example.test", "GET", headers={"x-vuzidorazav-installation-id": value})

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
            soak.check_damage(number, launch, self.folder, found)
        soak.check_damage_left(launches, self.folder, found)
        soak.check_log(launches, soak.Programs("", "", decoder), self.folder, found)
        return sorted({check for check, _ in found})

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

    def test_an_identity_changes_only_after_its_state_was_damaged_and_named_or_a_launch_was_killed(self):
        for cause, expected in [(None, ["identity"]), ("damage named", []), ("damage unnamed", ["damage", "identity"]),
                                ("kill", []), ("empty", ["identity"])]:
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
                    self.launch(1, 0, err="VZRUserDefaults.plist does not parse\n" if cause == "damage named" else "")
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

    def test_an_old_identity_seen_first_in_late_records_may_have_been_replaced_in_any_launch_since(self):
        # Launch 0 sends nothing to the client's back end; launch 1 meets the damage, names it (or is killed)
        # and sends nothing either; launch 2 sends a late record of the old identity, then the new one.
        for cause, expected in [("named", []), ("killed", []), (None, ["identity"])]:
            with self.subTest(cause=cause):
                self.setUp()
                launches = self.sound_run()
                launches[1] = self.launch(1, -9 if cause == "killed" else 0,
                                          err="VZRUserDefaults.plist does not parse\n" if cause == "named" else "")
                launches[1]["killed"] = "after 1 s" if cause == "killed" else None
                launches[1]["damaged"] = defaults_damage()
                self.installation_id("A")
                self.installation_id("B")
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
        for what, expected in [(None, ["first-open"]), ("raw_events.data of row 1 set to cut", []),
                               ("user_attributes.value of row 1 set to a text", ["first-open"])]:
            with self.subTest(what=what):
                self.setUp()
                launch = self.launch(0, 0)
                if what:
                    launch["damaged"] = [{"path": "home/Library/Measurement/m.sql", "damage": "damaged-blob",
                                          "what": what}]
                # The damage check's own finding (no such file here) is beside the point.
                self.assertEqual([c for c in self.failures([launch]) if c != "damage"], expected)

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


def make_home(top):
    """A small app home and device folder with one file of each kind the catalogue knows."""
    home = os.path.join(top, "home")
    prefs = os.path.join(home, "Library", "Preferences")
    os.makedirs(prefs)
    os.makedirs(home + ".device")
    with open(os.path.join(prefs, "app.plist"), "wb") as f:
        plistlib.dump({"id": "5f1c2b3a-acce", "count": 3, "items": [{"a": 1}, {"a": 2}]}, f, fmt=plistlib.FMT_BINARY)
    with open(os.path.join(home + ".device", "keychain.plist"), "wb") as f:
        plistlib.dump([{"class": "genp", "acct": "x", "v_Data": b"secret"}], f)
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump({"settings": {"interval": 60, "name": "portal"}, "list": [1, 2]}, f)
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
        done = soak.damage_home(seed, number, home)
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
            for how in soak.DAMAGES[kind] + soak.PLACE:
                with self.subTest(file=label, damage=how):
                    top = os.path.join(self.top, f"{label}-{how}")
                    os.makedirs(top)
                    make_home(top)
                    path = os.path.join(top, rel)
                    before = snapshot(top)[rel]
                    done, what = soak.damage_file(soak.random.Random(how), path, how)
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
                        self.assertGreaterEqual(os.path.getsize(path), soak.HUGE)
                    if done in ("damaged-blob", "wrong-type"):
                        db = sqlite3.connect(path)
                        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
                        db.close()
                    if how in soak.PLACE:
                        self.assertEqual(done, how)

    def test_set_aside_copies_locks_and_the_system_log_are_left_alone(self):
        home = make_home(self.top)
        for name in ("keychain.plist.damaged", "keychain.plist.lock", "SystemLog/system.log",
                     "state.plist/" + soak.FOLDER_FILLER, ".keychain.plist.ct6Oue"):
            os.makedirs(os.path.dirname(os.path.join(home + ".device", name)), exist_ok=True)
            open(os.path.join(home + ".device", name), "w").close()
        files = soak.state_files(home)
        self.assertIn("home.device/keychain.plist", files)
        self.assertFalse([f for f in files if "damaged" in f or f.endswith(".lock") or "SystemLog" in f
                          or "state.plist" in f or "ct6Oue" in f])


class KillsMidWrite(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="soak-kill-")

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_writer(self, kill):
        # A stand-in program that makes a folder, then writes a preference file by rename, then keeps going.
        script = ("mkdir -p home/Library/Preferences; sleep 1.5; echo x > home/Library/Preferences/.t; "
                  "mv home/Library/Preferences/.t home/Library/Preferences/a.plist; echo renamed; sleep 20")
        with open(os.path.join(self.top, "out"), "w") as out:
            return soak.run_launch(["sh", "-c", f"cd {self.top} && {script}"], dict(os.environ), out, out,
                                   self.top, kill, 60)

    def test_a_launch_is_killed_when_a_named_file_is_renamed_into_a_new_folder(self):
        began = soak.time.monotonic()
        status, killed, _ = self.run_writer({"on": "preferences", "nth": 1})
        self.assertEqual(status, -soak.signal.SIGKILL)
        self.assertIn("home/Library/Preferences/a.plist", killed)
        self.assertLess(soak.time.monotonic() - began, 15)

    def test_a_launch_is_killed_at_its_moment_and_one_past_its_time_is_a_hang(self):
        status, killed, _ = self.run_writer({"after": 0.5})
        self.assertEqual((status, killed), (-soak.signal.SIGKILL, "after 0.5 s"))
        with open(os.path.join(self.top, "out")) as f:
            self.assertNotIn("renamed", f.read())
        status, killed, _ = soak.run_launch(["sleep", "30"], dict(os.environ), None, None, self.top, None, 0.5)
        self.assertEqual((status, killed), ("timeout", "at its time bound"))

    def test_kills_fall_only_on_launches_that_neither_crash_nor_come_last(self):
        planned = 0
        for seed in range(1, 40):
            launches = soak.plan(seed, kill=True)
            self.assertEqual(launches, soak.plan(seed, kill=True))
            self.assertTrue(launches[-1].get("settle"))
            for launch in launches:
                if launch["kill"]:
                    planned += 1
                    self.assertFalse(launch["crash"] or launch.get("settle"))
        self.assertGreater(planned, 20)


if __name__ == "__main__":
    sys.exit(unittest.main())
