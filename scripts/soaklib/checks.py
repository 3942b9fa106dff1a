"""The checks: each reads a seed's record (soaklib.record) and answers its findings as (check, text) pairs. What
may excuse a finding is an excuse below, one rule over the record written once, which every check that allows it
asks."""

import math
import re
import signal

from soaklib.damage import PLACE
from soaklib.options import BUNDLE_ID, CRASHES, MEMORY_KIB, MOMENTS, clock_offset

# Requests per second of device time that a host may receive in one launch, and the few any launch may make at
# once (a launch's first seconds make several calls to some hosts).
RATE = 5.0
RATE_SLACK = 25
# How far the first console line's clock may stand from where the launch's clock was set (the line is read a
# little after it was written; a busy machine delays it).
CLOCK_START_SLACK = 60
MEASUREMENT_BACKOFF = 43200
# An answer comes within the measurement client's network timeout (60 s) of its upload, and no console wait
# skips the device's clock while it is on its way.
MEASUREMENT_ANSWER_SLACK = 120
PUSH_REATTEMPT = 30
JITTER = 0.9  # the kit host's and the event kit's random factor is at least this
# The longest wait after a failed answer that the checks demand: the clients cap what a server may ask of them
# (a Retry-After of 2^63 seconds would stop a client for good).
RETRY_CAP = 3600
# The measurement client purges raw events older than its queue time (28 days unless the configuration says
# otherwise) by the device's clock.
MEASUREMENT_QUEUE_TIME = 28 * 86400

# Files their client consumes: uploads, crash records, the crash reporter's launch marker (only its being there
# counts), and SQLite's journal, which the next open rolls back (or finds no journal) and deletes. Their going
# away is no loss.
CONSUMED = re.compile(MOMENTS["package"] + "|" + MOMENTS["record"] + r"|/sdk\.log$|/launchmarker$|\.sql-journal$")
# The files that hold each client's identity: only their damage (or loss) may give it a new one.
IDENTITY_FILES = {
    "kit host installation id": re.compile(r"/VZRUserDefaults\.plist(\.previous)?$"),
    "push player id": re.compile(r"Library/Preferences/" + re.escape(BUNDLE_ID) + r"\.plist$|radirivoz\.plist$"),
    "measurement app instance id": re.compile(r"com\.razoza\.rmp\.measurement\.plist$|/Measurement/"),
    "core install id": re.compile(r"/DAVApp/"),
    "instance-ID identity": re.compile(r"keychain\.plist$|/VedudoduInstanceID/"),
}
# The keys a preference file holds an identity under, and those of the values it is bound to: a change of the
# app's identifier (or of the advertising identifier) is a new install to the client, which takes a new identity.
IDENTITY_KEYS = {
    "kit host installation id": ("com.vuzidorazav.iuuid", "com.vuzidorazav.install.adid"),
    "push player id": ("RV_PLAYER_ID", "RV_APP_ID"),
    "measurement app instance id": ("/razoza/measurement/app_instance_id", "/razoza/measurement/rmp_app_id",
                                    "/razoza/measurement/adnet_app_id"),
}
# The clients by the hosts they send to, and the files that are theirs alone (a client whose files were damaged
# past repair may fall silent, if it says so).
CLIENTS = {
    "push client": (("push.example.test",), re.compile(r"Library/Preferences/" + re.escape(BUNDLE_ID)
                                                       + r"\.plist$|radirivoz")),
    "measurement client": (("measurement.example.test",), re.compile(r"/Measurement/|com\.razoza\.rmp\.")),
    "core's log collection": (("logs.example.test",), re.compile(r"/DAVApp/|DAVZarezuveLogger|/Razoza/")),
    "kit host": (("settings.example.test", "api.example.test"),
                 re.compile(r"VZRUserDefaults|ro\.darazo\.rev\.ara\.data/")),
    "event kit": (("events.example.test",), re.compile(r"/analytics/v2/")),
    "shell": (("portal.example.test",), re.compile(r"^$")),
}
CRASH_REPORTER = (("reports.example.test",), re.compile(r"com\.vuzidorazav\.data/.*/v3/"))
UPLOADS = {"events": ("events.example.test", "POST"), "measurement": ("measurement.example.test", "POST"),
           "logs": ("logs.example.test", "POST"), "push session": ("push.example.test", "POST"),
           "kit host settings": ("settings.example.test", "GET")}
# The measurement client's preferences: its back-off stamp ("/razoza/measurement/last_backoff") among them.
MEASUREMENT_PREFERENCES = re.compile(r"com\.razoza\.rmp\.measurement\.plist$")
# The kit host's settings as it caches them (the event kit's among them).
KIT_SETTINGS = re.compile(r"ro\.darazo\.rev\.ara\.data/.*settings\.json$")
# The measurement database: its raw events and bundles (the first open among them).
MEASUREMENT_DATABASE = re.compile(r"razoza-app-measurement\.sql$")


# ---- The record read --------------------------------------------------------------------------------------------

def damages(record, first=0, last=None):
    """(launch that met it, damage) for each damage met from launch `first` to `last` (both included)."""
    launches = record["launches"]
    last = len(launches) - 1 if last is None else last
    return [(met, d) for met in range(max(first, 0), last + 1) for d in launches[met].get("damaged", [])]


def fault_of(request):
    return request.get("fault") or ""


def shed(request):
    """Whether devserver shed the request (--flaky-server): its back end never took it."""
    return bool(fault_of(request)) and not fault_of(request).startswith("slow")


def delivered(request):
    """Whether the request reached its back end and was answered with success."""
    status = request.get("status")
    return not shed(request) and status is not None and 200 <= status < 300


def boundary_of(request):
    """The multipart boundary of an upload: its package file is <boundary>.multipartmime."""
    return request.get("headers", {}).get("content-type", "").partition("boundary=")[2]


def upload_of(request):
    return request.get("upload") or {}


def report_id(request):
    upload = upload_of(request)
    return upload.get("report_id") if upload.get("kind") == "report" else None


def skipped_before(launch):
    """For each console line of the launch (launch["clock"]), the most the device's clock may have been skipped
    ahead when the line was written: the seconds of every wait the console showed before it (a wait is shown
    before it skips anything, and skips its seconds at the most), or all of its script's waits where the record
    holds no commands."""
    clock = launch.get("clock", [])
    commands = launch.get("commands")
    if commands is None:
        return [launch.get("waited", math.inf)] * len(clock)
    skips, total, shown = [], 0, 0
    for index in range(len(clock)):
        while shown < len(commands) and commands[shown][0] <= index:
            total += commands[shown][2]
            shown += 1
        skips.append(total)
    return skips


def written_after(launch):
    """For each console line of the launch, the earliest real time it may have been written at: the device time
    it shows, less where the launch's clock started and the most it may have been skipped by then. Read from the
    line alone, never from when the soak read it: a line read late says nothing of when it was written."""
    start = clock_offset(launch)
    return [device - start - skipped for (_, device), skipped in zip(launch.get("clock", []), skipped_before(launch))]


def device_time(launch, at, later):
    """Bounds on the device's clock (seconds since 1970) when devserver received a request at real time `at` in
    `launch`: the device runs ahead of where its clock started (the real clock, or behind it where it was set
    back) by what it skipped so far, which only grows, and only while a wait plays. The lower bound with `later`
    False: a line read by then was written by then, and its clock was as far ahead at least. The upper bound
    (None when unknown) with it True: a line surely written after `at` (written_after) shows a later time, and
    the clock had skipped no more by `at` than by that line. A late read only widens them."""
    clock = launch.get("clock", [])
    start = clock_offset(launch)
    if not later:
        # The launch's clock started where it was set (the real one, or behind it) and only moves on from there.
        ahead = max([device - real for real, device in clock if real <= at], default=start)
        return at + max(ahead, start)
    bounds = [min(device, at + start + skipped)
              for (_, device), skipped, earliest in zip(clock, skipped_before(launch), written_after(launch))
              if earliest >= at]
    return min(bounds, default=None)


def device_gap(launch, earlier, later):
    """The most the device's clock may have moved on between the real times `earlier` and `later` of the launch
    (None where no bound is known): the real time between them, and the seconds of each wait that may have
    skipped it in between, one neither surely over by `earlier` (the command after it was read by then) nor
    surely begun after `later` (a console line surely written after `later` came before it); or what the bounds
    of device_time allow, if that is less (the only bound of a record that holds no commands)."""
    gaps = []
    commands = launch.get("commands")
    if commands is not None:
        earliest = written_after(launch)
        skip = 0
        for number, (position, _, seconds) in enumerate(commands):
            over = number + 1 < len(commands) and commands[number + 1][1] <= earlier
            begun_after = any(written >= later for written in earliest[:position])
            if seconds and not over and not begun_after:
                skip += seconds
        gaps.append(later - earlier + skip)
    upper = device_time(launch, later, True)
    if upper is not None:
        gaps.append(upper - device_time(launch, earlier, False))
    gaps = [gap for gap in gaps if math.isfinite(gap)]
    return min(gaps) if gaps else None


def made_in(launches, at, first, last):
    """The launch from `first` to `last` whose device time spans `at` (seconds since 1970): the earliest where
    several do (a clock set back makes launches overlap), else `last`."""
    for number in range(max(first, 0), last + 1):
        launch = launches[number]
        start = launch.get("began_at", 0) + clock_offset(launch)
        end = max([device for _, device in launch.get("clock", [])]
                  + [start + launch.get("seconds", 0) + launch.get("waited", 0)])
        if start - CLOCK_START_SLACK <= at <= end + CLOCK_START_SLACK:
            return number
    return last


# ---- Excuses: each one rule over the record -----------------------------------------------------------------------

def named(damage, first, last):
    """The damage was named (its file, by path or name) in the output of a launch from `first` to `last`: the
    launch that met it may have been killed before it read the file, and the next one meets it then."""
    return any(first <= number <= last for number, _ in damage.get("named", []))


def changes_key(damage, key):
    """The damage changed or removed the value under `key` in a file that still reads: its text names the key as
    the last element of the value's path, or the values it changed (random bytes may rename a key) hold it."""
    return f"{key!r}]" in damage["what"] or any(path and path[-1] == key for path in damage.get("changed", []))


def names_key(damage, client):
    """The damage changed the value under the identity's own key, or one it is bound to, in a file that still
    reads: the client reads the damaged value as its own (an identity may still be valid cut to half its
    length), or as an app identifier that changed, or finds none (a renamed key) and starts afresh."""
    return any(changes_key(damage, key) for key in IDENTITY_KEYS.get(client, ()))


def renews(damage, met, client, last):
    """A damage of a file that holds the client's identity may give it a new one by launch `last`: named by a
    launch since, or a value moved under another key (a sound file without it: the client cannot tell that from
    a file it never wrote the value to, and starts afresh), or one changed under the identity's own key or the
    key it is bound to."""
    return IDENTITY_FILES[client].search(damage["path"]) and (
        named(damage, met, last) or damage["damage"] == "other-key" or names_key(damage, client))


def altered_in_place(before, value):
    """`value` is `before` with a few of its bytes changed in place (the same length, most bytes kept): random
    bytes written into a file that still reads whole, not a new identity of the client's."""
    return len(before) == len(value) >= 8 and sum(a != b for a, b in zip(before, value)) <= len(value) // 4


def died(launch):
    """The launch died at once, killed or by the crash it was told to make: what a client had not stored yet of
    an answer it had (the measurement client's back-off stamp) died with it."""
    return bool(launch.get("killed") or (launch.get("crash") and launch.get("told")))


def killed_between(record, first, last):
    """A launch from `first` to `last` (both included) was killed: what it sent may come again."""
    return any(l.get("killed") for l in record["launches"][first:last + 1])


def unsure(request):
    """The client may not know that the request arrived: answered with a failure, not at all, or so late that it
    may have given up or died first. It may then send it again."""
    return not delivered(request) or fault_of(request).startswith("slow")


def package_note_damaged(record, last, key):
    """The note that ties a crash report's processing folder to its package (written before the package takes its
    name, removed with the folder) was damaged by launch `last`: a launch killed between the two left both, and
    without the note the report is packaged and sent again (the report id lets the back end drop it)."""
    return key[0] == "crash report" and any(d["path"].endswith(f"/processing/{key[1]}/.package")
                                            for _, d in damages(record, 0, last))


def package_lost(record, carried):
    """A package file that carried something ((launch, boundary) of each upload of it) was damaged after an
    upload of it, and a launch since named it: it was the only copy of what it carried."""
    last = len(record["launches"]) - 1
    return any(boundary and d["path"].rsplit("/", 1)[-1] == boundary + ".multipartmime" and named(d, met, last)
               for number, boundary in carried for met, d in damages(record, number + 1))


def backoff_lost(record, failed_in, number):
    """The measurement client's stored back-off of a failure in launch `failed_in` may be gone by launch `number`:
    its preferences file was damaged after the failure and a launch named it (set aside, it starts empty), or a
    damage changed the stamp itself (0 means no back-off yet, and one moved under another key is none)."""
    return any(MEASUREMENT_PREFERENCES.search(d["path"])
               and ("last_backoff" in d["what"] or changes_key(d, "/razoza/measurement/last_backoff")
                    or named(d, met, number))
               for met, d in damages(record, failed_in + 1, number))


def first_open_renewed(record, first, at, delivered_in):
    """The first open made at `at` (first sent in launch `first`) gave way to another one: the measurement
    database was damaged after it was sent, a launch named the damage, and the install began anew: another
    first open was delivered from the damage on, or the one the database holds now is another that aged out
    (first_open_aged_out) before an upload took it."""
    last = len(record["launches"]) - 1
    met_at = [met for met, d in damages(record, first + 1)
              if MEASUREMENT_DATABASE.search(d["path"]) and named(d, met, last)]
    if met_at and record.get("first_open_stored_ms") not in (None, at) and first_open_aged_out(record):
        return True
    return any(kind == "first open" and other != at and max(numbers) >= met
               for (kind, other), numbers in delivered_in.items() for met in met_at)


def first_open_aged_out(record):
    """The install's first open, as the measurement database stores its time, was made more than the queue time
    before a later launch's clock started: made under a clock set back by a year, it is a year old once the
    clock is right again, and purged as stale before any upload took it."""
    stored = record.get("first_open_stored_ms")
    if stored is None:
        return False
    return any(launch.get("began_at", 0) + clock_offset(launch) > stored / 1000 + MEASUREMENT_QUEUE_TIME
               for launch in record["launches"])


def crash_files_damaged(record, number):
    """The files of the crash in launch `number` were damaged before a launch that may not have read them yet:
    any launch after it up to the first that was not killed (the one sure to have read the report). A crash
    record removed as damaged leaves the report no crash to send."""
    launches = record["launches"]
    readers = next((n for n in range(number + 1, len(launches)) if not launches[n].get("killed")), len(launches) - 1)
    return any(CONSUMED.search(d["path"]) and "/v3/" in d["path"] for _, d in damages(record, number + 1, readers))


def measurement_state_damaged(record, number):
    """A file of the measurement client was damaged in a launch up to `number`: a database replaced by something
    unreadable is made anew only once its opens have failed a few launches in a row, so a renewed first open
    may come some launches after the damage."""
    return any("Measurement" in d["path"] or "measurement" in d["path"] for _, d in damages(record, 0, number))


def first_open_dropped(record):
    """A raw event was damaged in the measurement database: one damaged before it was sent is dropped as
    unreadable, the first open among them; so are the raw events whose header row (raw_events_metadata) was
    damaged, since none can be bundled without it."""
    return any(d["what"].startswith(("raw_events.", "raw_events_metadata.")) for _, d in damages(record))


def event_settings_changed(record):
    """The last launch began with the kit host's settings as a damage left them, a value of their analytics
    section changed in a file that still reads (a sampling rate of 2^63-1 samples the device out of its events):
    no launch since the damage fetched the settings anew before the last one. The event kit takes its settings
    as the launch begins; the fresh ones the last launch fetches count from the next launch on."""
    last = len(record["launches"]) - 1
    return any(KIT_SETTINGS.search(d["path"])
               and ("['analytics', " in d["what"] or any(path[:1] == ["analytics"] for path in d.get("changed", [])))
               and not any(r["host"] == "settings.example.test" and delivered(r) and met <= r["launch"] < last
                           for r in record["requests"])
               for met, d in damages(record, 0, last))


def renewed_since(record, first, last):
    """The install of the measurement client may have begun anew from launch `first` to `last`: a file that holds
    its app instance ID was damaged there in a way that renews an identity."""
    return any(renews(d, met, "measurement app instance id", last) for met, d in damages(record, first, last))


def holder_damaged(record, first, last):
    """A file that holds the measurement app instance ID was damaged from launch `first` to `last`."""
    holds = IDENTITY_FILES["measurement app instance id"]
    return any(holds.search(d["path"]) for _, d in damages(record, first, last))


# ---- The checks ---------------------------------------------------------------------------------------------------

def check_launch(record, number):
    """Status, clock, memory and sanitizer of one launch."""
    launch = record["launches"][number]
    found = []
    status, crash = launch["status"], launch["crash"]
    if status == "memory":
        pass  # stopped at its memory bound: the memory check says so
    elif status == "timeout":
        found.append(("status", f"launch {number} did not end within its time (hang); the last lines: "
                                + launch.get("last_lines", "")))
    elif launch.get("killed"):
        if status != -signal.SIGKILL:
            found.append(("status", f"launch {number} was killed {launch['killed']} and ended with {status}"))
    elif crash is None:
        if status != 0:
            found.append(("status", f"launch {number} ended with status {status}, not 0"))
    else:
        # A sanitizer build reports a bad memory access after the crash reporter and ends with 1 or SIGABRT
        # (AddressSanitizer) or 66 (ThreadSanitizer).
        allowed = {-CRASHES[crash], -signal.SIGABRT, 1, 66}
        if status not in allowed or not launch.get("told"):
            found.append(("status", f"launch {number} was told to 'crash {crash}' and ended with status "
                                    f"{status}" + ("" if launch.get("told") else " before the command")))
    # The launch's clock started where the plan set it (console lines show the device's clock; it only moves on
    # from there): a build that ran on the real clock would leave the clock set back untried.
    clock = launch.get("clock", [])
    if clock and abs(min(device - real for real, device in clock) - clock_offset(launch)) > CLOCK_START_SLACK:
        started = min(device - real for real, device in clock)
        found.append(("clock", f"launch {number}: the device's clock started {started:.0f} s from the real "
                               f"one, not {clock_offset(launch)} s"))
    if launch.get("peak_kib", 0) > MEMORY_KIB:
        found.append(("memory", f"launch {number} used {launch['peak_kib'] // 1024} MiB at its peak"
                                + (", and was stopped there" if status == "memory" else "")))
    if launch.get("sanitizer") and not launch.get("sanitizer_after_crash"):
        found.append(("sanitizer", f"launch {number}: " + launch["sanitizer"]))
    return found


def check_damage(record, number):
    """A damaged file is read as far as it is sound or set aside with a line naming it: after the launch that met
    it, a file set aside, removed (unless a client consumes it by uploading it) or still no regular file is named
    in the launch's output."""
    launch = record["launches"][number]
    if launch.get("killed"):
        return []
    found = []
    for damage in launch.get("damaged", []):
        if named(damage, number, number):
            continue
        what = f"{damage['path']} ({damage['what']})"
        if damage.get("aside"):
            found.append(("damage", f"launch {number}: {what} was set aside without a line naming it"))
        elif not damage.get("present", True) and not CONSUMED.search(damage["path"]):
            found.append(("damage", f"launch {number}: {what} was removed without a line naming it"))
    return found


def check_damage_left(record):
    """A folder, FIFO or symlink put where a state file belongs and still there when the seed ends was neither
    set aside nor named by any launch since: its client cannot read or write that file for good."""
    last = len(record["launches"]) - 1
    return [("damage", f"launch {met}: {d['path']} ({d['what']}) is still there when the seed ends, and no line "
                       "names it")
            for met, d in damages(record)
            # a backup copy (.previous) is read only when its file is damaged
            if d["damage"] in PLACE and d.get("left") and not d["path"].endswith(".previous")
            and not named(d, met, last)]


def check_decode(record):
    """Every measurement, log, event and crash-report upload decodes."""
    found = []
    if record.get("decoder_failed") is not None:
        found.append(("decode", "devserver-decode failed: " + record["decoder_failed"]))
    for request in record["requests"]:
        upload = request.get("upload")
        if upload and not upload["ok"]:
            found.append(("decode", f"{upload['kind']} upload {request['seq']} does not decode: "
                                    f"{upload.get('problem', '')}"))
    return found


def check_reports(record):
    """Each crash reaches the report service once, under its own report id (a copy after a kill is for the
    duplicate check; a report whose files were damaged may be lost, with a line naming them). Its files may be
    damaged before any launch up to the first one after the crash that was not killed (the one sure to have read
    the report): a crash record removed as damaged leaves the report no crash to send."""
    launches, requests = record["launches"], record["requests"]
    crashes = sum(1 for l in launches if l["crash"] and not l.get("killed"))  # not stopped at a bound first
    lost = sum(1 for number, l in enumerate(launches) if l["crash"] and crash_files_damaged(record, number))
    # With --flaky-server only the reports that reached the service count (the others are sent again).
    killed = any(l.get("killed") for l in launches)
    ids = [report_id(r) or "" for r in requests if upload_of(r).get("kind") == "report" and not shed(r)]
    # A report whose upload was shed is sent again from its package file (<boundary>.multipartmime): that file
    # damaged after the upload, and named by a launch since, was the report's only copy.
    shed_reports = {}
    for r in requests:
        if upload_of(r).get("kind") == "report" and shed(r):
            shed_reports.setdefault(report_id(r) or "", []).append((r["launch"], boundary_of(r)))
    lost += sum(1 for report, uploads in shed_reports.items() if report not in ids and package_lost(record, uploads))
    if not crashes - lost <= len(set(ids)) <= crashes or (len(set(ids)) != len(ids) and not killed):
        return [("reports", f"{crashes} crashes, {len(ids)} report uploads ({len(set(ids))} report ids)"
                 + (f", {lost} with damaged files" if lost else ""))]
    return []


def check_first_open(record):
    """One first open per install: another only where the measurement state was damaged and the launch says so. A
    first open that comes again at the same time is the same one, sent again: only after a kill fell between the
    two (the launch died before it knew the back end had the bundle: at least once) or after the copy before it
    met a failure. It is sent under the app instance ID of every later upload of its install."""
    launches, requests = record["launches"], record["requests"]
    found = []
    firsts, sent, last_copy = [], {}, {}
    install = None  # (app instance ID of the last first open, the launch that made it)
    made = -1  # the launch that made the last first open
    for request in requests:
        upload = upload_of(request)
        if upload.get("kind") != "measurement":
            continue
        number = request["launch"]
        instances = upload.get("first_open_instances", [])
        for i, at in enumerate(upload.get("first_opens", [])):
            if at not in sent:
                sent[at] = number
                firsts.append(number)
                # A launch killed before it sent its first open leaves it to a later one: the install's identity
                # may have been renewed from the launch that made it on.
                made = made_in(launches, at / 1000, made + 1, number)
                install = (instances[i] if i < len(instances) else None, made)
            elif not killed_between(record, last_copy[at][0], number) and not unsure(last_copy[at][1]):
                found.append(("first-open", f"launch {number}: the first open of launch {sent[at]} sent again "
                                            "with no kill between"))
            last_copy[at] = (number, request)
        if install and install[0]:
            for other in upload.get("app_instance_ids", []):
                if other != install[0] and not renewed_since(record, install[1], number) and \
                        not (altered_in_place(install[0], other) and holder_damaged(record, install[1], number)):
                    found.append(("first-open", f"launch {number}: measurement upload {request['seq']} is under "
                                                f"app instance ID {other}, its install's first open (launch "
                                                f"{install[1]}) under {install[0]}"))
                    install = None
                    break
    if (not firsts and not first_open_dropped(record) and not first_open_aged_out(record)) or \
            any(not measurement_state_damaged(record, n) for n in firsts[1:]):
        found.append(("first-open", f"{len(firsts)} first opens (_f) for one install (in launches "
                                    f"{', '.join(map(str, firsts)) or 'none'})"))
    return found


def check_rate(record):
    """No host receives more than a handful of requests per second of the launch's device time (real time plus
    the time it skipped)."""
    found = []
    for number, launch in enumerate(record["launches"]):
        per_host = {}
        for r in record["requests"]:
            if r["launch"] == number:
                per_host[r["host"]] = per_host.get(r["host"], 0) + 1
        device_seconds = launch["seconds"] + launch["waited"]
        for host, n in sorted(per_host.items()):
            if n > RATE_SLACK + RATE * device_seconds:
                found.append(("rate", f"launch {number}: {n} requests to {host} in {device_seconds:.0f} s of "
                                      "device time"))
    return found


def check_opens(record):
    """Every tapped notification is reported opened once; a notification only received is not. An open that
    devserver shed is not one the service took; one shed each time it was sent is lost (the push client
    re-attempts a few times, in memory only)."""
    prefix = "/api/v1/notifications/"
    opened, lost_opens = {}, set()
    for r in record["requests"]:
        if r["host"] == "push.example.test" and r["method"] == "PUT" and prefix in r["path"]:
            nid = r["path"].split(prefix, 1)[1]
            if shed(r):
                lost_opens.add(nid)
                opened.setdefault(nid, 0)
            else:
                opened[nid] = opened.get(nid, 0) + 1
    # A launch killed mid-way may not have played its taps, or may have been killed before their opens were sent
    # or known to be sent: its taps are reported at most twice.
    launches = record["launches"]
    tapped = [n for l in launches for n in l["tapped"]]
    in_killed = {n for l in launches if l.get("killed") for n in l["tapped"]}
    found = []
    for nid in tapped:
        if opened.get(nid, 0) == 0 and nid in lost_opens:
            continue
        if (opened.get(nid, 0) != 1 and nid not in in_killed) or opened.get(nid, 0) > 2:
            found.append(("opens", f"notification {nid} tapped, reported opened {opened.get(nid, 0)} times"))
    for nid in sorted(set(opened) - set(tapped)):
        found.append(("opens", f"notification {nid} reported opened {opened[nid]} times, never tapped"))
    return found


def held(sightings):
    """For one identity value's sightings ([first, last] launches that may have made each): (by, since, earliest):
    the launch by which the client surely held it (the earliest of the sightings' last launches), the launch
    from which on it surely held it still (the latest of their first ones), and the earliest launch it may
    have been held in."""
    return (min(last for first, last, _ in sightings), max(first for first, last, _ in sightings),
            min(first for first, last, _ in sightings))


def change_window(old, new):
    """The launches whose damage may have changed the identity from a value held as `old` says to one held as
    `new` says (both from held()): after the old one was last surely held, up to when the new one surely was."""
    return range(min(old[1] + 1, new[0]), new[0] + 1)


def check_identities(record):
    """A client keeps its identity from launch to launch: it takes a new one only where a file that holds it was
    damaged in a way that renews it (renews), or changed in place (altered_in_place). A kill alone excuses
    nothing: whatever was sent under the old identity was made after the identity was stored, or the client
    split its own records.

    Each identity a request carries is placed at the launches that may have made it, not at the one that sent
    it: a log request or a bundle made before the damage may be sent after the new identity. The values follow
    each other in the order they were surely held, and the damage that excuses a change was met between where
    the old value was last surely held and the new one first: in either order where the records leave it open.
    A value that comes again after the next one is a late record of it, which the window of that change
    covers."""
    launches = record["launches"]
    found = []
    seen = {}  # client -> value -> [(first, last, request)] in the order sent
    for request in record["requests"]:
        for client, value, first, last in request.get("identities", []):
            if not value:
                found.append(("identity", f"launch {request['launch']}: the {client} is empty in "
                                          f"{request['method']} {request['host']}{request['path']}"))
                continue
            seen.setdefault(client, {}).setdefault(value, []).append((first, last, request))
    for client, values in seen.items():
        order = sorted(values, key=lambda v: (held(values[v])[0], values[v][0][2]["seq"]))
        for before, value in zip(order, order[1:]):
            old, new = held(values[before]), held(values[value])
            number = next(r["launch"] for first, last, r in values[value] if last == new[0])
            windows = [change_window(old, new)] + ([change_window(new, old)] if new[2] <= old[0] else [])
            holders = [(met, d) for window in windows for met, d in damages(record, window.start, window.stop - 1)
                       if IDENTITY_FILES[client].search(d["path"])]
            if any(renews(d, met, client, max(number, met)) for met, d in holders) or \
                    (holders and altered_in_place(before, value)):
                continue
            unnamed = sorted({d["path"] for _, d in holders})
            killed = [met for met in range(old[1], new[0]) if launches[met].get("killed")]
            found.append(("identity", f"launch {number}: the {client} changed from {before} (launch {old[1]}) to "
                                      f"{value}" + (f" with {', '.join(unnamed)} damaged but no line naming it"
                                                    if unnamed else " with no file that holds it damaged")
                                      + (f" (launch {', '.join(map(str, killed))} killed)" if killed else "")))
    return found


def check_duplicates(record):
    """Events (by event id) and crash reports (by report id) reach their back ends once; a second copy only after
    a launch was killed between the two, or after the copy before it met a failure (both carry ids, so the back
    end can drop the copy: at least once)."""
    found = []
    last = {}
    for request in record["requests"]:
        number = request["launch"]
        keys = [("event", e) for e in request.get("event_ids", [])]
        if report_id(request):
            keys.append(("crash report", report_id(request)))
        for key in keys:
            if key in last:
                before, earlier = last[key]
                if not killed_between(record, before, number) and not unsure(earlier) and \
                        not package_note_damaged(record, number, key):
                    found.append(("duplicate", f"launch {number}: {key[0]} {key[1]} uploaded again (first in "
                                               f"launch {before})"))
            last[key] = (number, request)
    return found


def check_stopped(record):
    """No client stops uploading for good: each kind of upload the first launch made comes in the last (settle)
    launch as well, and reaches its back end (with --flaky-server the back end is sound again by then)."""
    launches, requests = record["launches"], record["requests"]
    last = launches[-1]
    if not last.get("settle") or last.get("status") != 0:
        return []  # a last launch that did not end normally is the status check's

    def kinds(sent, taken):
        return {kind for kind, (host, method) in UPLOADS.items()
                for r in requests if sent(r["launch"]) and r["host"] == host and r["method"] == method and taken(r)}
    expected = kinds(lambda n: n < len(launches) - 1, lambda r: True)
    made = kinds(lambda n: n == len(launches) - 1, lambda r: not shed(r))
    if event_settings_changed(record):
        made.add("events")
    return [("stopped", f"no {kind} upload in the last launch (an earlier launch made one)")
            for kind in sorted(expected - made)]


def check_silent(record):
    """Every client sends something in a seed (a crash reporter only when there was a crash to report), unless its
    own files were damaged past repair and a launch said so in a line naming one."""
    launches = record["launches"]
    expected = dict(CLIENTS)
    if any(l["crash"] and not l.get("killed") for l in launches[:-1]):
        expected["crash reporter"] = CRASH_REPORTER
    if not any(l.get("status") == 0 for l in launches):
        return []  # no launch ran its course: the status check says why
    hosts = {r["host"] for r in record["requests"]}
    return [("silent", f"the {client} sent nothing in the whole seed ({', '.join(its_hosts)})")
            for client, (its_hosts, its_files) in sorted(expected.items())
            if not hosts & set(its_hosts)
            and not any(its_files.search(d["path"]) and named(d, met, len(launches) - 1) for met, d in damages(record))]


def retry_after(request):
    """The Retry-After a failed answer carried as a number of seconds (None without one, 0 for one that is no
    number: a date)."""
    m = re.search(r"Retry-After: (.*)$", fault_of(request))
    if not m:
        return None
    try:
        value = float(m.group(1))
        return value if math.isfinite(value) else 1e300
    except ValueError:
        return 0.0


def retryable(request):
    """Whether the kit host's response classification retries the answer: none (a dropped connection), 408, 420,
    429 or 5xx."""
    status = request.get("status")
    return status is None or status in (408, 420, 429) or 500 <= status <= 599


def kit_base(request):
    """The kit host's and event kit's base delay for a failed answer: its Retry-After when that is a number of at
    least 2, else 2."""
    value = retry_after(request)
    return max(value if value is not None and value >= 0 else 2.0, 2.0)


def crash_delay(request):
    """The crash reporter's restart delay: the Retry-After in seconds, 2 without one or for a negative one."""
    value = retry_after(request)
    return 2.0 if value is None or value < 0 else value


def push_chain(request):
    """The push requests that the client sends once unless it re-attempts them (a notification's open), by what
    makes them the same request. Others it sends again on its own (unsent focus time with the next one, a session
    or a player at the next start), the same bytes at any time."""
    path = request["path"]
    if request["host"] == "push.example.test" and request["method"] == "PUT" and \
            re.search(r"/api/v1/notifications/[^/]+$", path):
        return (request["method"], path, request.get("query", ""), request.get("body", ""))
    return None


def check_measurement_backoff(record):
    """No measurement upload comes within 43,200 s of a 503 or 429 to one (by the upload times its bundles carry),
    until an upload or a configuration fetch succeeds. The back-off is stored and outlives the launch: compared
    across launches where the later launch's clock started less than a back-off behind the failure's (each
    launch starts from the real clock, or behind it where the clock was set back), since the client then counts
    from the stamp. A stamp a whole back-off or more ahead of the launch's clock counts from when a launch first
    met it, which is no back-off to measure by its clock. The stamp is the answer's time, which may come up to
    MEASUREMENT_ANSWER_SLACK after the upload's own."""
    launches = record["launches"]
    found = []
    backoffs = []
    for request in record["requests"]:
        if request["host"] == "measurement.example.test" and request["method"] == "GET" and not shed(request) \
                and request.get("status") in (200, 204, 304, 404):
            backoffs = []  # a configuration fetched ends the back-off as well
            continue
        upload = upload_of(request)
        if upload.get("kind") != "measurement" or "upload_ms" not in upload:
            continue
        number = request["launch"]
        sent = upload["upload_ms"] / 1000
        for backoff in list(backoffs):
            at, status, failed_in = backoff
            started = launches[number].get("began_at", 0) + clock_offset(launches[number])
            comparable = failed_in == number or started > at + MEASUREMENT_ANSWER_SLACK - MEASUREMENT_BACKOFF
            if comparable and not died(launches[failed_in]) and sent < at + MEASUREMENT_BACKOFF - 1 \
                    and not backoff_lost(record, failed_in, number):
                found.append(("backoff", f"launch {number}: measurement upload {request['seq']} sent "
                                         f"{sent - at:.0f} s after a {status} answered the upload of launch "
                                         f"{failed_in} (its back-off is {MEASUREMENT_BACKOFF} s)"))
                backoffs.remove(backoff)  # one finding for each back-off
        if request.get("status") in (429, 503):
            backoffs = [(sent, request["status"], number)]  # the client keeps one stamp: the last failure's
        elif delivered(request):
            backoffs = []  # a successful upload ends the back-off
    return found


def retry_key(request):
    """What makes a request the same one sent again by its client, with the client's name first; None for a
    request no back-off is checked on."""
    host, headers = request["host"], request.get("headers", {})
    if host in ("settings.example.test", "api.example.test"):
        return ("kit host", request["method"], host, request["path"], request.get("query", ""))
    if host == "events.example.test" and request["method"] == "POST":
        # A retry sends the first request again, with the time it was packaged.
        return ("event kit", headers.get("content-type", ""),
                headers.get("x-vuzidorazav-api-client-packaged-timestamp", ""))
    if host == "reports.example.test" and request["method"] == "POST":
        return ("crash reporter", headers.get("content-type", ""))
    key = push_chain(request)
    return ("push client",) + key if key else None


def check_backoff(record):
    """No client sends an upload again sooner than its back-off allows after a failed answer: the measurement
    client (check_measurement_backoff); the kit host's requests and the event kit's and crash reporter's uploads
    by the answer's Retry-After (the event kit's growing with each retry of a package, never under 2 s for the kit
    host and the event kit); the push client 30 s after a 5xx or no answer, never after another failure. The time
    between a failure and its retry is the most the device's clock may have moved on between them (device_gap):
    a retry is faulted only when it surely came too soon."""
    found = check_measurement_backoff(record)
    for number, launch in enumerate(record["launches"]):
        chains = {}  # (client, key) -> failed requests of the chain so far, in order
        by_name = {}  # event kit package -> its failed uploads in this launch (its retry timer outlives a chain)
        for request in (r for r in record["requests"] if r["launch"] == number):
            key = retry_key(request)
            if key is None:
                continue
            failed = chains.get(key, [])
            if failed and fault_of(failed[-1]) == "drop" and failed[-1].get("on_connection", 1) > 1:
                # A connection kept alive that closes without an answer may have the transport send the request
                # once more on a new one at once: the same attempt, not the client's retry. Or the client met the
                # drop and made the package's timer with it: its value stays among the event kit's candidates.
                failed = failed[:-1]
            if failed:
                previous = failed[-1]
                if key[0] == "kit host":
                    least = JITTER * kit_base(previous)
                elif key[0] == "event kit":
                    # The package's timer keeps the first retry value it was made with: the least of them here.
                    least = JITTER * min(kit_base(r) for r in by_name[key[1]]) ** len(failed)
                elif key[0] == "crash reporter":
                    least = crash_delay(previous)
                else:
                    least = PUSH_REATTEMPT
                gap = device_gap(launch, previous.get("time", 0), request.get("time", 0))
                least = min(least, RETRY_CAP)
                host = request["host"]
                if key[0] == "push client" and ((previous.get("status") or 500) < 500 or len(failed) >= 3):
                    # A 4xx is final, and a request goes out three times at the most.
                    found.append(("backoff", f"launch {number}: the push client sent {request['method']} "
                                             f"{host}{request['path']} again after it was answered "
                                             f"{fault_of(previous) or previous.get('status')} (request "
                                             f"{previous['seq']}, {len(failed)} failed sends before)"))
                elif gap is not None and gap < least:
                    found.append(("backoff", f"launch {number}: the {key[0]} sent {request['method']} "
                                             f"{host}{request['path']} again at most {gap:.1f} s after it was "
                                             f"answered {fault_of(previous) or previous.get('status')} "
                                             f"(request {previous['seq']}); its back-off is {least:.1f} s"))
            if shed(request) and (key[0] == "push client" or retryable(request)):
                chains[key] = failed + [request]
                if key[0] == "event kit":
                    by_name.setdefault(key[1], []).append(request)
            else:
                chains.pop(key, None)
    return found


def check_delivered(record):
    """With --flaky-server, everything reaches its back end once the server is sound again: every event, every
    first open and every crash report that any upload carried is delivered (answered with success) in the end.
    The event kit may give a package up once its retries are spent (as while the device is offline), saying so
    in a line: "Failed to upload '<package>'". A package file (<boundary>.multipartmime, of the event kit or the
    crash reporter) damaged after an upload carried it, and named by a launch since, was the only copy of what
    it carried. A first open may give way to another, delivered after a damage of the measurement database that
    a launch named: the install began anew."""
    launches = record["launches"]
    if not record.get("flaky") or not launches[-1].get("settle") or launches[-1].get("status") != 0:
        return []
    given_up = {name for launch in launches for name in launch.get("given_up", [])}
    pending = {}  # what an upload carried -> the first request that carried it and did not deliver it, or None
    carried = {}  # -> (launch, boundary) of each request that carried it
    delivered_in = {}  # -> the launches whose requests delivered it
    for request in record["requests"]:
        upload = upload_of(request)
        boundary = boundary_of(request)
        keys = [("event", e) for e in request.get("event_ids", []) if boundary not in given_up]
        keys += [("first open", at) for at in upload.get("first_opens", [])]
        if report_id(request):
            keys.append(("crash report", report_id(request)))
        for key in keys:
            carried.setdefault(key, []).append((request["launch"], boundary))
            if delivered(request):
                pending[key] = None
                delivered_in.setdefault(key, []).append(request["launch"])
            elif key not in pending:
                pending[key] = request["seq"]
    found = []
    for (kind, name), seq in sorted(pending.items(), key=lambda item: str(item[0])):
        if seq is None or package_lost(record, carried[(kind, name)]):
            continue
        if kind == "first open" and first_open_renewed(record, carried[(kind, name)][0][0], name, delivered_in):
            continue
        found.append(("delivered", f"{kind} {name} (first sent in request {seq}) never reached its back end, not "
                                   "even once the server was sound again"))
    return found


def run(record):
    """Every check on a seed's record, in the order they are reported: each launch's own, then the seed's."""
    found = []
    for number in range(len(record["launches"])):
        found += check_launch(record, number) + check_damage(record, number)
    for check in (check_damage_left, check_decode, check_reports, check_first_open, check_rate, check_opens,
                  check_identities, check_duplicates, check_stopped, check_silent, check_backoff, check_delivered):
        found += check(record)
    return found
