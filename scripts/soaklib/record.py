"""The record of one seed: what each launch did, named and sent. Built once from the seed's folder when its last
launch has ended (the launches' plans and what they did, their output, devserver's request log and what
devserver-decode read in it), saved beside them as record.json, and read by every check: a check never looks at
the folder, so a record saved from a seed is enough to judge it again.

A launch: its plan (script lines, crash, tapped notifications, kill, clock set back, home link, the seconds its
script waits) and what it did: its status, when it began and how long it ran, the device's clock as its console
lines showed it and the commands it showed among them, its peak memory, whether it was killed and when, the
requests it sent (log_end: the request log's length when it ended), whether it came to its crash command, its
first sanitizer line, its last lines, the event packages it gave up, and the damages met before it (each with the lines that name it in this or a later
launch, whether a copy was set aside and whether a file was still there after the launch that met it, and
whether something that is no regular file was still in its place when the seed ended).
A request: what devserver logged of it (the body only as far as the checks read it: event ids, the push client's
bodies), the launch that sent it, what devserver-decode read in it, and each identity it carries with the
launches that may have PREPARED it: a log request or an event bundle made in one launch may be sent launches
later, and carries the identity the client held when it was made."""

import base64
import json
import os
import re
import sqlite3
import zlib

from soaklib.damage import PLACE, set_aside_copies

SANITIZER_MARKS = ("Sanitizer", "runtime error:")
UUID = rb"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"
# The headers the checks read; the others are left out of the record.
KEPT_HEADERS = ("content-type", "x-vuzidorazav-installation-id", "x-vuzidorazav-api-client-packaged-timestamp")
# How far a device time may stand outside the span a launch's start and length give it (time.time() and the
# monotonic clock read a moment apart).
SPAN_SLACK = 0.05
# The longest line of a launch's output the record keeps.
LINE = 300


def note_damage_met(launch, folder):
    """Notes, right after the launch that met them, what became of its damaged files: a copy set aside since the
    damage (one of an earlier launch's damage may stand there still), and whether anything is still at the path."""
    for damaged in launch.get("damaged", []):
        path = os.path.join(folder, damaged["path"])
        damaged["aside"] = bool(set_aside_copies(path) - set(damaged.get("aside_before", [])))
        damaged["present"] = os.path.lexists(path)


def launch_output(folder, number):
    text = ""
    for stream in ("err", "out"):
        try:
            with open(os.path.join(folder, f"launch-{number}.{stream}"), encoding="utf-8", errors="replace") as f:
                text += f.read()
        except OSError:
            pass
    return text


def names_file(output, folder, rel):
    """The line of `output` that names the file (by its path or its file name), or None."""
    for needle in (os.path.join(folder, rel), rel, os.path.basename(rel)):
        at = output.find(needle)
        if at >= 0:
            start = output.rfind("\n", 0, at) + 1
            end = output.find("\n", at)
            return output[start:end if end >= 0 else len(output)]
    return None


def what_was_said(launch, err, output):
    """The launch's own lines as the checks read them."""
    crash = launch.get("crash")
    told = err.find(f"[device] > crash {crash}") if crash else -1
    marks = [err.find(m) for m in SANITIZER_MARKS if err.find(m) >= 0]
    first = min(marks) if marks else -1
    said = {"told": told >= 0, "last_lines": " | ".join(err.strip().splitlines()[-2:])[:LINE],
            "given_up": re.findall(r"\[Zuvidir\] Failed to upload '([^']+)'", output)}
    if first >= 0:
        start = err.rfind("\n", 0, first) + 1
        said["sanitizer"] = err[start:start + 200].splitlines()[0]
        said["sanitizer_after_crash"] = 0 <= told < first
    return said


def device_span(launch):
    """The device times (seconds since 1970) a launch may have run at: from where its clock started to where its
    console lines, or its length and all the waits of its script, take it at the most."""
    start = launch.get("began_at", 0) - launch.get("clock_back", 0)
    end = start + launch.get("seconds", 0) + launch.get("waited", 0)
    return start, max([end] + [device for _, device in launch.get("clock", [])])


def prepared_by(launches, made, sent):
    """[first, last]: the launches up to `sent` (the one that sent it) that may have made a record stamped with the
    device time `made` (seconds), or all of them up to `sent` where the time is unknown or fits none."""
    fits = [number for number, launch in enumerate(launches[:sent + 1])
            if made is not None and device_span(launch)[0] - SPAN_SLACK <= made <= device_span(launch)[1] + SPAN_SLACK]
    return [min(fits), max(fits)] if fits else [0, sent]


def body_of(request):
    if "body_base64" in request:
        return base64.b64decode(request["body_base64"])
    return request.get("body", "").encode()


def gunzip_first(data):
    at = data.find(b"\x1f\x8b")
    if at < 0:
        return b""
    try:
        return zlib.decompressobj(47).decompress(data[at:], 64 * 1024 * 1024)
    except zlib.error:
        return b""


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]  # IndexError past the end
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80 or shift > 63:
            return value, at


def fields(data):
    """(field number, value) of each field of a protocol-buffer message, as far as it reads: an int for a varint,
    bytes for a length-delimited field; the others are passed over."""
    at = 0
    try:
        while at < len(data):
            key, at = varint(data, at)
            kind = key & 7
            if kind == 0:
                value, at = varint(data, at)
            elif kind == 2:
                size, at = varint(data, at)
                value, at = data[at:at + size], at + size
                if at > len(data):
                    return
            elif kind in (1, 5):
                value, at = None, at + (8 if kind == 1 else 4)
            else:
                return
            yield key >> 3, value
    except IndexError:
        return


def log_events(body):
    """(event time in ms or None, the event's bytes) of each event of a log request: its events, and the records
    of the log files it carries (a varint length, then an event)."""
    found = []
    for number, value in fields(body):
        if number == 3 and isinstance(value, bytes):
            found.append(value)
        elif number == 5 and isinstance(value, bytes):
            at = 0
            try:
                while at < len(value):
                    size, at = varint(value, at)
                    found.append(value[at:at + size])
                    at += size
            except IndexError:
                pass
    return [(next((v for n, v in fields(event) if n == 1 and isinstance(v, int)), None), event) for event in found]


def core_install_ids(body):
    """(install id, event time in ms or None) of each event of a log request that names the core's install id."""
    plain = gunzip_first(body)
    found = []
    for made, event in log_events(plain):
        found += [(m.decode(), made) for m in re.findall(rb"r\$(" + UUID + rb")", event)]
    if not found:  # no event reads: the id as the body holds it, made at a time unknown
        found = [(m.decode(), None) for m in re.findall(rb"r\$(" + UUID + rb")", plain)]
    return found


def identities(request, upload, launches, sent):
    """[client, identity, first, last] for each identity a request carries, with the launches that may have made
    it: the one that sent it where the client puts the identity it holds as it sends, any launch up to it for
    measurement bundles (events wait in the database for launches), and those whose device time spans the event's
    time for log events."""
    exact = [sent, sent]
    found = []
    install = request.get("headers", {}).get("x-vuzidorazav-installation-id")
    if install:
        found.append(["kit host installation id", install] + exact)
    if request["host"] == "push.example.test":
        m = re.search(r"/players/([^/]+)", request["path"]) or re.search(r"player_id=([^&]*)", request.get("query", ""))
        if m:
            found.append(["push player id", m.group(1)] + exact)
    if request["host"] == "measurement.example.test":
        m = re.search(r"app_instance_id=([^&]+)", request.get("query", ""))
        if m:
            found.append(["measurement app instance id", m.group(1)] + exact)
        for instance in (upload or {}).get("app_instance_ids", []):
            found.append(["measurement app instance id", instance, 0, sent])
    if request["host"] == "logs.example.test" and request["method"] == "POST":
        for install, made in core_install_ids(body_of(request)):
            found.append(["core install id", install] + prepared_by(launches, made and made / 1000, sent))
    if request["host"] == "iid.example.test" and request["path"] == "/iid/register":
        m = re.search(rb"(?:^|&)appid=([^&]*)", body_of(request))
        if m:
            found.append(["instance-ID identity", m.group(1).decode(errors="replace")] + exact)
    return found


def event_ids(request):
    """The event ids of an event upload."""
    if request["host"] != "events.example.test" or request["method"] != "POST":
        return []
    return re.findall(r'"eventId":"([^"]+)"', gunzip_first(body_of(request)).decode(errors="replace"))


def first_open_stored(folder):
    """The install's first open as the measurement database stores its time (the "_fot" attribute, in ms), or
    None."""
    path = os.path.join(folder, "home", "Library", "Application Support", "Razoza", "Measurement",
                        "razoza-app-measurement.sql")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            row = db.execute("SELECT value FROM user_attributes WHERE name = '_fot'").fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return None
    return row[0] if row and isinstance(row[0], (int, float)) else None


def read_requests(folder, decode):
    """devserver's request log, and what `decode` (given the log as a file) read in it: (requests, uploads by
    seq, the decoder's error text or None)."""
    path = os.path.join(folder, "requests.log")
    if not os.path.exists(path):
        return [], {}, None
    with open(path, encoding="utf-8") as f:
        requests = [json.loads(line) for line in f if line.strip()]
    if not requests:
        return [], {}, None
    with open(path, "rb") as log:
        stdout, error = decode(log)
    uploads = {}
    for line in stdout.decode().splitlines():
        upload = json.loads(line)
        uploads[upload["seq"]] = upload
    return requests, uploads, error


def build(launches, folder, decode, flaky=False):
    """The record of a seed whose launches ran in `folder`."""
    outputs = [launch_output(folder, number) for number in range(len(launches))]
    made = {"flaky": flaky, "launches": [], "requests": []}
    for number, launch in enumerate(launches):
        try:
            with open(os.path.join(folder, f"launch-{number}.err"), encoding="utf-8", errors="replace") as f:
                err = f.read()
        except OSError:
            err = ""
        entry = {k: v for k, v in launch.items() if k != "lines"}
        entry.update(what_was_said(launch, err, outputs[number]))
        entry["damaged"] = []
        for damaged in launch.get("damaged", []):
            damaged = dict(damaged)
            rel, path = damaged["path"], os.path.join(folder, damaged["path"])
            damaged["named"] = [[later, line[:LINE]] for later in range(number, len(launches))
                                for line in [names_file(outputs[later], folder, rel)] if line is not None]
            damaged["left"] = damaged["damage"] in PLACE and os.path.lexists(path) and \
                not (os.path.isfile(path) and not os.path.islink(path))
            entry["damaged"].append(damaged)
        made["launches"].append(entry)
    requests, uploads, error = read_requests(folder, decode)
    made["decoder_failed"] = error[:200] if error is not None else None
    sent = 0
    for index, request in enumerate(requests):
        while sent < len(launches) - 1 and index >= launches[sent]["log_end"]:
            sent += 1
        upload = uploads.get(request.get("seq"))
        slim = {k: request[k] for k in ("seq", "host", "method", "path", "query", "status", "fault", "time",
                                         "on_connection") if k in request}
        slim["launch"] = sent
        slim["headers"] = {k: v for k, v in request.get("headers", {}).items() if k in KEPT_HEADERS}
        if request["host"] == "push.example.test":
            slim["body"] = request.get("body", "")
        ids = event_ids(request)
        if ids:
            slim["event_ids"] = ids
        carried = identities(request, upload, launches, sent)
        if carried:
            slim["identities"] = carried
        if upload is not None:
            slim["upload"] = {k: v for k, v in upload.items() if k != "seq"}
        made["requests"].append(slim)
    made["first_open_stored_ms"] = first_open_stored(folder)
    return made


def save(made, path):
    """Writes the record atomically: a seed's folder may be read while the soak still runs."""
    with open(path + ".part", "w") as f:
        json.dump(made, f, indent=1)
    os.replace(path + ".part", path)


def load(path):
    with open(path) as f:
        return json.load(f)
